#include "platform/taskqueue/internal.h"

#include <charconv>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "platform/random/random.h"
#include "platform/text.h"

namespace platform::taskqueue::internal {

namespace {

// Times come from the caller's clock (ARGV), not from TIME: scripts stay
// deterministic, which older servers need to replicate them.

// Moves due entries of a zset to the pending list; tasks deleted meanwhile
// are dropped. Returns how many moved.
constexpr std::string_view kForwardFn = R"lua(
local function forward(from, pending, now, prefix)
  local ids = redis.call('ZRANGEBYSCORE', from, '-inf', now, 'LIMIT', 0, 100)
  local moved = 0
  for _, id in ipairs(ids) do
    redis.call('ZREM', from, id)
    local key = prefix .. id
    if redis.call('EXISTS', key) == 1 then
      redis.call('HSET', key, 'state', 'pending')
      redis.call('LPUSH', pending, id)
      moved = moved + 1
    end
  end
  return moved
end
local function wake(notify)
  redis.call('LPUSH', notify, '1')
  redis.call('LTRIM', notify, 0, 9)
end
)lua";

// Drops archived tasks past their retention, and the oldest beyond the cap.
constexpr std::string_view kTrimFn = R"lua(
local function drop(archived, ids, prefix)
  for _, id in ipairs(ids) do
    redis.call('ZREM', archived, id)
    redis.call('DEL', prefix .. id)
  end
end
local function trim(archived, cutoff, max, prefix)
  drop(archived, redis.call('ZRANGEBYSCORE', archived, '-inf', '(' .. cutoff, 'LIMIT', 0, 100),
       prefix)
  local extra = redis.call('ZCARD', archived) - tonumber(max)
  if extra > 0 then
    drop(archived, redis.call('ZRANGE', archived, 0, math.min(extra, 100) - 1), prefix)
  end
end
)lua";

// KEYS: task, pending list or scheduled zset, notify.
// ARGV: id, type, payload, queue, max_retry, group, timeout, process_at, now, state.
constexpr std::string_view kEnqueue = R"lua(
if redis.call('EXISTS', KEYS[1]) == 1 then return 0 end
redis.call('HMSET', KEYS[1], 'type', ARGV[2], 'payload', ARGV[3], 'queue', ARGV[4],
           'max_retry', ARGV[5], 'retried', 0, 'group', ARGV[6], 'timeout', ARGV[7],
           'process_at', ARGV[8], 'enqueued_at', ARGV[9], 'state', ARGV[10])
if ARGV[10] == 'pending' then
  redis.call('LPUSH', KEYS[2], ARGV[1])
  wake(KEYS[3])
else
  redis.call('ZADD', KEYS[2], ARGV[8], ARGV[1])
end
return 1
)lua";

// Takes tasks for a server: first forwards the due scheduled and retrying
// tasks of every queue, then pops up to want ids, queue after queue, each
// leased as active until expiry. The queues' keys start at KEYS[first]:
// pending, active, scheduled, retry of each queue, in the order to serve.
// Appends per task: id type payload max_retry retried timeout queue lease;
// returns how many it took. Lease tokens are base .. ':' .. n, so one call's
// leases differ from each other and from every other call's.
constexpr std::string_view kTakeFn = R"lua(
local function take(first, now, expiry, want, prefix, base, out)
  local queues = (#KEYS - first + 1) / 4
  for q = 0, queues - 1 do
    local k = first + 4 * q
    forward(KEYS[k + 2], KEYS[k], now, prefix)
    forward(KEYS[k + 3], KEYS[k], now, prefix)
  end
  local got = 0
  for q = 0, queues - 1 do
    local pending, active = KEYS[first + 4 * q], KEYS[first + 4 * q + 1]
    while got < want do
      local id = redis.call('RPOP', pending)
      if not id then break end
      local key = prefix .. id
      local f = redis.call('HMGET', key, 'type', 'payload', 'max_retry', 'retried', 'timeout',
                           'queue')
      if f[1] then
        got = got + 1
        local lease = base .. ':' .. got
        redis.call('HMSET', key, 'state', 'active', 'lease', lease)
        redis.call('ZADD', active, expiry, id)
        for _, v in ipairs({id, f[1], f[2], f[3], f[4], f[5], f[6], lease}) do
          table.insert(out, v)
        end
      end
    end
  end
  return got
end
)lua";

// KEYS: pending, active, scheduled, retry of each queue, in the order to serve.
// ARGV: now, lease expiry, most tasks to take, task key prefix, lease token base.
// Returns {next due or -1, then the tasks as take gives them}. The next due
// time is only looked up when no task was taken, so an idle server knows how
// long it may sleep.
constexpr std::string_view kDequeue = R"lua(
local out = {'0'}
if take(1, ARGV[1], ARGV[2], tonumber(ARGV[3]), ARGV[4], ARGV[5], out) == 0 then
  local soonest = -1
  for k = 1, #KEYS, 4 do
    for _, z in ipairs({KEYS[k + 2], KEYS[k + 3]}) do
      local first = redis.call('ZRANGE', z, 0, 0, 'WITHSCORES')
      if first[2] then
        local at = tonumber(first[2])
        if soonest < 0 or at < soonest then soonest = at end
      end
    end
  end
  out[1] = string.format('%d', soonest)
end
return out
)lua";

// The runs that succeeded since the last look, and more tasks, in one round
// trip. KEYS: task and active key of each finished run, then the queues'
// keys as for kDequeue. ARGV: how many runs finished, the id and lease of
// each, then now, lease expiry, most tasks to take, task key prefix, lease
// token base.
// Returns {one character per finished run, '1' when its end counted (it
// still held its lease) else '0'; then the tasks as take gives them}.
constexpr std::string_view kDoneAndTake = R"lua(
local n = tonumber(ARGV[1])
local counted = {}
for i = 1, n do
  counted[i] = tostring(done(KEYS[2 * i - 1], KEYS[2 * i], ARGV[2 * i], ARGV[2 * i + 1]))
end
local out = {table.concat(counted)}
local a = 2 * n + 2
take(2 * n + 1, ARGV[a], ARGV[a + 1], tonumber(ARGV[a + 2]), ARGV[a + 3], ARGV[a + 4], out)
return out
)lua";

// A run's end counts only while it still holds its lease: a server that lost
// it (its task was taken back and may run elsewhere) changes nothing.
constexpr std::string_view kLeaseCheck = R"lua(
if redis.call('HGET', KEYS[1], 'lease') ~= ARGV[2] then return 0 end
)lua";

// The end of a run that succeeded: the task goes, if the run still held its
// lease. Returns 1 when it counted, else 0.
constexpr std::string_view kDoneFn = R"lua(
local function done(task, active, id, lease)
  if redis.call('HGET', task, 'lease') ~= lease then return 0 end
  redis.call('ZREM', active, id)
  redis.call('DEL', task)
  return 1
end
)lua";

// KEYS: task, active. ARGV: id, lease.
constexpr std::string_view kDone = R"lua(
return done(KEYS[1], KEYS[2], ARGV[1], ARGV[2])
)lua";

// KEYS: task, active, retry, notify. ARGV: id, lease, due, error, now.
// Idle servers are woken so they can time their next look by the new due time.
constexpr std::string_view kRetry = R"lua(
redis.call('ZREM', KEYS[2], ARGV[1])
redis.call('HINCRBY', KEYS[1], 'retried', 1)
redis.call('HMSET', KEYS[1], 'state', 'retry', 'process_at', ARGV[3], 'error', ARGV[4],
           'failed_at', ARGV[5])
redis.call('HDEL', KEYS[1], 'lease')
redis.call('ZADD', KEYS[3], ARGV[3], ARGV[1])
wake(KEYS[4])
return 1
)lua";

// KEYS: task, active, archived. ARGV: id, lease, error, now, cutoff, max, prefix.
// Returns 1 once archived, 2 when this run archived it already (a try again after a reply
// that was lost), so that the owner still hears of it; 0 when the run had lost its lease.
constexpr std::string_view kArchive = R"lua(
local lease = redis.call('HGET', KEYS[1], 'lease')
if lease ~= ARGV[2] then
  if not lease and redis.call('HGET', KEYS[1], 'archived_by') == ARGV[2] then return 2 end
  return 0
end
redis.call('ZREM', KEYS[2], ARGV[1])
redis.call('HMSET', KEYS[1], 'state', 'archived', 'process_at', ARGV[4], 'error', ARGV[3],
           'failed_at', ARGV[4], 'archived_by', ARGV[2])
redis.call('HDEL', KEYS[1], 'lease')
redis.call('ZADD', KEYS[3], ARGV[4], ARGV[1])
trim(KEYS[3], ARGV[5], ARGV[6], ARGV[7])
return 1
)lua";

// KEYS: task, active. ARGV: id, lease, new expiry.
constexpr std::string_view kRenew = R"lua(
redis.call('ZADD', KEYS[2], ARGV[3], ARGV[1])
return 1
)lua";

// KEYS: task, active, pending, notify. ARGV: id, lease.
// Back to the taking end of its queue: it was already waiting its turn once.
constexpr std::string_view kRequeue = R"lua(
redis.call('ZREM', KEYS[2], ARGV[1])
redis.call('HSET', KEYS[1], 'state', 'pending')
redis.call('HDEL', KEYS[1], 'lease')
redis.call('RPUSH', KEYS[3], ARGV[1])
wake(KEYS[4])
return 1
)lua";

// KEYS: active, retry, archived of each queue, then notify.
// ARGV: now, task key prefix, archive cutoff, archive cap, error.
// A lease that ran out means the run's server is gone: that counts as a
// failed run, retried at once while retries remain, else archived.
// Returns {retried count, then per archived task: id type retried payload}.
constexpr std::string_view kRecover = R"lua(
local now, prefix = ARGV[1], ARGV[2]
local out = {0}
local queues = (#KEYS - 1) / 3
for q = 0, queues - 1 do
  local active, retry, archived = KEYS[3 * q + 1], KEYS[3 * q + 2], KEYS[3 * q + 3]
  local ids = redis.call('ZRANGEBYSCORE', active, '-inf', now, 'LIMIT', 0, 100)
  for _, id in ipairs(ids) do
    redis.call('ZREM', active, id)
    local key = prefix .. id
    local f = redis.call('HMGET', key, 'max_retry', 'retried', 'type', 'payload')
    if f[1] then
      redis.call('HDEL', key, 'lease')
      if tonumber(f[2]) < tonumber(f[1]) then
        redis.call('HINCRBY', key, 'retried', 1)
        redis.call('HMSET', key, 'state', 'retry', 'process_at', now, 'error', ARGV[5],
                   'failed_at', now)
        redis.call('ZADD', retry, now, id)
        out[1] = out[1] + 1
      else
        redis.call('HMSET', key, 'state', 'archived', 'process_at', now, 'error', ARGV[5],
                   'failed_at', now)
        redis.call('ZADD', archived, now, id)
        trim(archived, ARGV[3], ARGV[4], prefix)
        table.insert(out, id)
        table.insert(out, f[3])
        table.insert(out, f[2])
        table.insert(out, f[4])
      end
    end
  end
end
if out[1] > 0 then wake(KEYS[#KEYS]) end
return out
)lua";

// KEYS: scheduled, retry, pending of each queue, then notify. ARGV: now, prefix.
constexpr std::string_view kForward = R"lua(
local moved = 0
local queues = (#KEYS - 1) / 3
for q = 0, queues - 1 do
  moved = moved + forward(KEYS[3 * q + 1], KEYS[3 * q + 3], ARGV[1], ARGV[2])
  moved = moved + forward(KEYS[3 * q + 2], KEYS[3 * q + 3], ARGV[1], ARGV[2])
end
if moved > 0 then wake(KEYS[#KEYS]) end
return moved
)lua";

// KEYS: task, then pending, active, scheduled, retry, archived of its queue.
// ARGV: id. Returns 1 when the task was there.
constexpr std::string_view kDelete = R"lua(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
redis.call('LREM', KEYS[2], 0, ARGV[1])
for k = 3, 6 do redis.call('ZREM', KEYS[k], ARGV[1]) end
redis.call('DEL', KEYS[1])
return 1
)lua";

const redis::Script& Make(std::initializer_list<std::string_view> parts) {
  std::string source;
  for (auto p : parts) source += p;
  return *new redis::Script(std::move(source));
}

}  // namespace

const redis::Script& EnqueueScript() {
  static const redis::Script& s = Make({kForwardFn, kEnqueue});
  return s;
}
const redis::Script& DequeueScript() {
  static const redis::Script& s = Make({kForwardFn, kTakeFn, kDequeue});
  return s;
}
const redis::Script& DoneAndTakeScript() {
  static const redis::Script& s = Make({kForwardFn, kTakeFn, kDoneFn, kDoneAndTake});
  return s;
}
const redis::Script& DoneScript() {
  static const redis::Script& s = Make({kDoneFn, kDone});
  return s;
}
const redis::Script& RetryScript() {
  static const redis::Script& s = Make({kForwardFn, kLeaseCheck, kRetry});
  return s;
}
const redis::Script& ArchiveScript() {
  static const redis::Script& s = Make({kTrimFn, kArchive});
  return s;
}
const redis::Script& RenewScript() {
  static const redis::Script& s = Make({kLeaseCheck, kRenew});
  return s;
}
const redis::Script& RequeueScript() {
  static const redis::Script& s = Make({kForwardFn, kLeaseCheck, kRequeue});
  return s;
}
const redis::Script& RecoverScript() {
  static const redis::Script& s = Make({kForwardFn, kTrimFn, kRecover});
  return s;
}
const redis::Script& ForwardScript() {
  static const redis::Script& s = Make({kForwardFn, kForward});
  return s;
}

const redis::Script& DeleteScript() {
  static const redis::Script& s = Make({kDelete});
  return s;
}

int64_t ToMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Clock::time_point FromMillis(int64_t ms) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(ms)));
}

std::string NowMillisText() { return std::to_string(ToMillis(Clock::now())); }

int64_t ParseInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::string NewID() {
  unsigned char b[16];
  if (random::Fill(b, sizeof b)) {
    for (auto& c : b) c = static_cast<unsigned char>(random::Generator()());
  }
  b[6] = (b[6] & 0x0f) | 0x40;  // version 4
  b[8] = (b[8] & 0x3f) | 0x80;  // variant 1
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

std::string NewToken() { return fmt::format("{:016x}", random::Generator()()); }

std::string ClipError(std::string_view text) {
  if (text.size() <= kMaxErrorBytes) return std::string(text);
  size_t end = 0;
  while (end < text.size()) {
    size_t n = Utf8Length(text.substr(end));
    if (n == 0) n = 1;  // a stray byte is kept as one
    if (end + n > kMaxErrorBytes) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

std::optional<TaskState> ParseState(std::string_view name) {
  for (auto s : {TaskState::kPending, TaskState::kActive, TaskState::kScheduled, TaskState::kRetry,
                 TaskState::kArchived}) {
    if (TaskStateName(s) == name) return s;
  }
  return std::nullopt;
}

}  // namespace platform::taskqueue::internal
