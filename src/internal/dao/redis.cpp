// Sessions, netdisk tokens, share records and device status in Redis, and
// the tasks queued for them.
#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/model/model_json.h"
#include "tools/codes/md5.h"
#include "tools/json/json.h"

namespace internal::dao {

namespace tq = platform::taskqueue;
using namespace std::chrono_literals;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

constexpr auto kSessionLifetime = 1h;
constexpr auto kShareLifetime = 2h;
constexpr auto kDeviceStatusLifetime = 1h;
// The platform token is refreshed this long before it expires...
constexpr auto kRefreshAhead = 300s;
// ...but no sooner than this.
constexpr auto kRefreshAtLeast = 30s;

Error errorOf(const Result<tq::TaskInfo>& r) { return r ? Error() : r.error(); }

// The 1 or 0 a compare-and-write script answers, as whether it wrote.
Result<bool> scriptFlag(const Result<platform::redis::Reply>& reply) {
  if (!reply) return Fail(reply.error());
  auto n = reply->Int();
  if (!n) return Fail(n.error());
  return *n == 1;
}

// Reads and, for a final state, deletes in one step: a write between the
// two would otherwise be lost without anyone having read it.
const platform::redis::Script& getShareScript() {
  static const auto* const kScript = new platform::redis::Script(R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return false end
local ok, d = pcall(cjson.decode, v)
if ok and type(d) == 'table' and (d.status == 3 or d.status == 4) then
  redis.call('DEL', KEYS[1])
end
return v
)lua");
  return *kScript;
}

}  // namespace

std::string ToJSON(const RefreshTokenPayload& p) {
  return tools::json::Dump(
      nlohmann::ordered_json{{"refresh_token", p.RefreshToken}, {"user_id", p.UserID}});
}

Error FromJSON(std::string_view text, RefreshTokenPayload* p) {
  constexpr tools::json::Options kOptions{.wording = tools::json::Wording::kWeb, .max_depth = 16};
  nlohmann::json j;
  Error err = tools::json::Parse(text, &j, kOptions);
  if (!err && !j.is_object()) err = Error("refresh token payload is no JSON object");
  if (!err) {
    err = tools::json::ReadObject(j, "", kOptions, [&](tools::json::ObjectReader& r) {
      r.Read("refresh_token", &p->RefreshToken).Read("user_id", &p->UserID);
    });
  }
  return err ? Error::Wrap("refresh token payload: ", err) : Error();
}

Result<tq::TaskInfo> Dao::Enqueue(const tq::Task& task, const tq::EnqueueOptions& options) {
  return queue_->Enqueue(task, options);
}

// ---------------------------------------------------------------- sessions

std::chrono::milliseconds PlatformRefreshDelay(std::chrono::seconds lifetime) {
  // Bounded first: the lifetime is whatever the sign-on reply said.
  const std::chrono::milliseconds life =
      std::clamp(lifetime, 0s, std::chrono::seconds(std::chrono::years(100)));
  return std::max<std::chrono::milliseconds>({life - kRefreshAhead, life / 2, kRefreshAtLeast});
}

Result<std::string> Dao::GetUserByToken(std::string_view token) {
  return rdb_->Get(constants::GetUserToken(token));
}

Error Dao::SetUserToken(const Session& session) {
  auto stored = storeSession(session, false);
  return stored ? Error() : stored.error();
}

Result<bool> Dao::RenewUserToken(const Session& session) {
  if (session.Token.empty()) return Fail("renew user token: no session token");
  return storeSession(session, true);
}

Result<bool> Dao::storeSession(const Session& session, bool existing_only) {
  if (session.Token.empty()) return Fail("set user token: no session token");
  const std::string key = constants::GetUserToken(session.Token);
  if (existing_only) {
    // XX: a logout between reading the session and this write must stay a logout.
    const std::string ttl = std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(kSessionLifetime).count());
    auto reply = rdb_->Do({"SET", key, session.User, "PX", ttl, "XX"});
    if (!reply) return Fail(reply.error());
    if (reply->IsNil()) return false;
  } else if (Error err = rdb_->Set(key, session.User, kSessionLifetime)) {
    return Fail(err);
  }
  tq::EnqueueOptions options;
  options.delay = PlatformRefreshDelay(session.Lifetime);
  options.max_retry = 1;
  options.group = "default";
  auto queued =
      queue_->Enqueue({std::string(constants::kTaskBasicRefreshToken), session.Refresh}, options);
  if (!queued) return Fail(queued.error());
  return true;
}

Error Dao::AddTokenExpiredTime(std::string_view token) {
  auto done = rdb_->Expire(constants::GetUserToken(token), kSessionLifetime);
  return done ? Error() : done.error();
}

Error Dao::DelUserToken(std::string_view token) {
  auto done = rdb_->Del(constants::GetUserToken(token));
  return done ? Error() : done.error();
}

// ---------------------------------------------------------------- netdisk tokens

namespace {

std::chrono::milliseconds tokenLifetime(const tools::netdisk::Oauth2Response& token) {
  return std::chrono::seconds(token.ExpiresIn);
}

// The current refresh token is kept as a digest: it is only ever compared.
std::string refreshDigest(std::string_view refresh_token) {
  return tools::codes::Sha256(refresh_token);
}

// Queues the token's refresh, due when the token expires, and files it under the user's
// refresh tasks (ids of tasks that have ended are dropped there); the task's id.
Result<std::string> queueBaiduRefresh(platform::redis::Pool& rdb, tq::Client& queue,
                                      int64_t user_id,
                                      const tools::netdisk::Oauth2Response& token) {
  tq::EnqueueOptions options;
  options.group = "baidu:refresh_token";
  options.max_retry = 5;
  options.delay = tokenLifetime(token);
  RefreshTokenPayload payload{token.RefreshToken, user_id};
  auto queued =
      queue.Enqueue({std::string(constants::kTaskBaiduRefreshToken), ToJSON(payload)}, options);
  if (!queued) return Fail(queued.error());
  const std::string index = constants::GetBaiduRefreshTasks(user_id);
  if (auto members = rdb.Do({"SMEMBERS", index}); members) {
    for (const auto& m : members->elements) {
      auto info = queue.GetTaskInfo(m.str);
      if (!info && info.error().Is(tq::ErrTaskNotFound())) (void)rdb.Do({"SREM", index, m.str});
    }
  }
  if (auto filed = rdb.Do({"SADD", index, queued->id}); !filed) {
    // Unfiled, an unbind could not find it: it goes, and the token is not stored.
    (void)queue.Delete(queued->id);
    return Fail(filed.error());
  }
  return queued->id;
}

// A queued refresh whose token is not kept after all.
void dropBaiduRefresh(platform::redis::Pool& rdb, tq::Client& queue, int64_t user_id,
                      const std::string& id) {
  if (auto gone = queue.Delete(id); gone) {
    (void)rdb.Do({"SREM", constants::GetBaiduRefreshTasks(user_id), id});
  }
}

// The compare and the store of a refresh in one step: an unbind between the two would
// otherwise be undone.
const platform::redis::Script& refreshScript() {
  static const auto* const kScript = new platform::redis::Script(R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[2], ARGV[3], 'PX', ARGV[4])
redis.call('SET', KEYS[1], ARGV[2])
return 1
)lua");
  return *kScript;
}

}  // namespace

Error Dao::SetBaiduToken(int64_t user_id, const tools::netdisk::Oauth2Response& token) {
  if (Error err = tools::netdisk::CheckToken(token)) return err;
  const std::string value = tools::netdisk::ToJSON(token);
  std::string queued;
  auto done = rdb_->TxPipelined([&](platform::redis::Pipeline& pipe) -> Error {
    // Queued first: a token stored without its refresh would silently die.
    auto id = queueBaiduRefresh(*rdb_, *queue_, user_id, token);
    if (!id) return id.error();
    queued = *id;
    pipe.Set(constants::GetBaiduToken(user_id), value, tokenLifetime(token));
    pipe.Set(constants::GetBaiduRefresh(user_id), refreshDigest(token.RefreshToken),
             std::chrono::milliseconds(0));
    return {};
  });
  if (!done && !queued.empty()) dropBaiduRefresh(*rdb_, *queue_, user_id, queued);
  return done ? Error() : done.error();
}

Result<bool> Dao::IsCurrentBaiduRefresh(int64_t user_id, std::string_view refresh_token) {
  auto current = rdb_->Get(constants::GetBaiduRefresh(user_id));
  if (!current) {
    if (current.error().Is(platform::redis::ErrNil())) return false;
    return Fail(current.error());
  }
  return *current == refreshDigest(refresh_token);
}

Result<bool> Dao::RefreshBaiduToken(int64_t user_id, std::string_view used,
                                    const tools::netdisk::Oauth2Response& token) {
  if (Error err = tools::netdisk::CheckToken(token)) return Fail(err);
  // Queued first, as a bind does; should the compare below fail (an unbind in between), the
  // queued refresh goes again: it must not keep the new token.
  auto queued = queueBaiduRefresh(*rdb_, *queue_, user_id, token);
  if (!queued) return Fail(queued.error());
  auto stored = scriptFlag(rdb_->Eval(
      refreshScript(), {constants::GetBaiduRefresh(user_id), constants::GetBaiduToken(user_id)},
      {refreshDigest(used), refreshDigest(token.RefreshToken), tools::netdisk::ToJSON(token),
       std::to_string(tokenLifetime(token).count())}));
  if (!stored || !*stored) dropBaiduRefresh(*rdb_, *queue_, user_id, *queued);
  return stored;
}

Result<tools::netdisk::Oauth2Response> Dao::GetBaiduToken(int64_t user_id) {
  auto value = rdb_->Get(constants::GetBaiduToken(user_id));
  if (!value) return Fail(value.error());
  tools::netdisk::Oauth2Response token;
  if (Error err = tools::netdisk::FromJSON(*value, &token)) return Fail(err);
  return token;
}

Error Dao::DelBaiduToken(int64_t user_id) {
  // The current refresh token first: a refresh running now then drops what it queues.
  auto done =
      rdb_->Do({"DEL", constants::GetBaiduToken(user_id), constants::GetBaiduRefresh(user_id)});
  if (!done) return done.error();
  const std::string index = constants::GetBaiduRefreshTasks(user_id);
  auto members = rdb_->Do({"SMEMBERS", index});
  if (!members) return members.error();
  for (const auto& m : members->elements) {
    auto gone = queue_->Delete(m.str);
    if (!gone) return gone.error();
    auto unfiled = rdb_->Do({"SREM", index, m.str});
    if (!unfiled) return unfiled.error();
  }
  return {};
}

// ---------------------------------------------------------------- share records

namespace {

// Renews the record's lifetime only while its job is still uploading: a record already
// finished or failed must not come back.
const platform::redis::Script& keepShareScript() {
  static const auto* const kScript = new platform::redis::Script(R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return 0 end
local ok, d = pcall(cjson.decode, v)
if ok and type(d) == 'table' and d.status == 2 then
  redis.call('PEXPIRE', KEYS[1], ARGV[1])
  return 1
end
return 0
)lua");
  return *kScript;
}

// Replaces the record only while its job has not ended, and only the same share's (ARGV[3]
// its share id, empty for a record of an earlier version).
const platform::redis::Script& updateShareScript() {
  static const auto* const kScript = new platform::redis::Script(R"lua(
local v = redis.call('GET', KEYS[1])
if not v then return 0 end
local ok, d = pcall(cjson.decode, v)
if not ok or type(d) ~= 'table' then return 0 end
local id = d.share_id
if type(id) ~= 'string' then id = '' end
if id == ARGV[3] and (d.status == 1 or d.status == 2) then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  return 1
end
return 0
)lua");
  return *kScript;
}

const platform::redis::Script& renewLockScript() {
  static const auto* const kScript = new platform::redis::Script(R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('PEXPIRE', KEYS[1], ARGV[2])
return 1
)lua");
  return *kScript;
}

const platform::redis::Script& unlockScript() {
  static const auto* const kScript = new platform::redis::Script(R"lua(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
return redis.call('DEL', KEYS[1])
)lua");
  return *kScript;
}

std::string millis(std::chrono::milliseconds d) { return std::to_string(d.count()); }

// SET NX with a lifetime: false, and nothing written, when the key exists.
Result<bool> setIfAbsent(platform::redis::Pool& rdb, std::string_view key, std::string_view value,
                         std::chrono::milliseconds ttl) {
  auto reply = rdb.Do({"SET", key, value, "PX", millis(ttl), "NX"});
  if (!reply) return Fail(reply.error());
  return !reply->IsNil();
}

}  // namespace

Error Dao::SaveShareRecord(std::string_view key, const model::ShareDatum& datum) {
  return rdb_->Set(key, model::ToJSON(datum), kShareLifetime);
}

Result<bool> Dao::SaveShareRecordIfAbsent(std::string_view key, const model::ShareDatum& datum) {
  return setIfAbsent(*rdb_, key, model::ToJSON(datum),
                     std::chrono::duration_cast<std::chrono::milliseconds>(kShareLifetime));
}

Result<bool> Dao::KeepShareRecord(std::string_view key) {
  return scriptFlag(
      rdb_->Eval(keepShareScript(), {std::string(key)},
                 {millis(std::chrono::duration_cast<std::chrono::milliseconds>(kShareLifetime))}));
}

Result<bool> Dao::UpdateShareRecord(std::string_view key, const model::ShareDatum& datum) {
  return scriptFlag(
      rdb_->Eval(updateShareScript(), {std::string(key)},
                 {model::ToJSON(datum),
                  millis(std::chrono::duration_cast<std::chrono::milliseconds>(kShareLifetime)),
                  datum.ShareID}));
}

Result<std::optional<model::ShareDatum>> Dao::GetShareRecord(std::string_view key) {
  auto reply = rdb_->Eval(getShareScript(), {std::string(key)}, {});
  if (!reply) return Fail(reply.error());
  if (reply->IsNil()) return std::optional<model::ShareDatum>();
  auto value = reply->String();
  if (!value) return Fail(value.error());
  model::ShareDatum datum;
  if (Error err = model::FromJSON(*value, &datum)) return Fail(err);
  return std::optional<model::ShareDatum>(std::move(datum));
}

Error Dao::CreateUploadTask(const model::ShareDatum& datum,
                            std::optional<std::chrono::milliseconds> timeout) {
  tq::EnqueueOptions options;
  options.delay = 1s;
  options.max_retry = 1;
  options.group = "netdisk:upload";
  options.timeout = timeout;
  return errorOf(queue_->Enqueue(
      {std::string(constants::kTaskBaiduUploadFile), model::ToJSON(datum)}, options));
}

// ---------------------------------------------------------------- leases

Result<bool> Dao::TryLock(std::string_view key, std::string_view owner,
                          std::chrono::milliseconds lease) {
  return setIfAbsent(*rdb_, key, owner, lease);
}

Result<bool> Dao::RenewLock(std::string_view key, std::string_view owner,
                            std::chrono::milliseconds lease) {
  return scriptFlag(
      rdb_->Eval(renewLockScript(), {std::string(key)}, {std::string(owner), millis(lease)}));
}

Error Dao::Unlock(std::string_view key, std::string_view owner) {
  auto done = rdb_->Eval(unlockScript(), {std::string(key)}, {std::string(owner)});
  return done ? Error() : done.error();
}

// ---------------------------------------------------------------- device status

Error Dao::UpdateDeviceState(int64_t id, int status) {
  return rdb_->Set(constants::DeviceStatusKey(id), std::to_string(status), kDeviceStatusLifetime);
}

Error Dao::UpdateDeviceStates(const std::vector<std::pair<int64_t, int>>& states) {
  platform::redis::Pipeline p;
  for (const auto& [id, status] : states) {
    p.Set(constants::DeviceStatusKey(id), std::to_string(status), kDeviceStatusLifetime);
  }
  auto replies = rdb_->Pipelined(p);
  if (!replies) return replies.error();
  for (const auto& r : *replies) {
    if (r.type == platform::redis::Reply::Type::kError) return Error(r.str);
  }
  return {};
}

namespace {

// A stored status; -1 for anything else.
int parseState(const Result<std::string>& value) {
  if (!value) return -1;
  int status = -1;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), status);
  if (ec != std::errc() || end != value->data() + value->size()) return -1;
  return status;
}

}  // namespace

int Dao::GetDeviceState(int64_t id) {
  return parseState(rdb_->Get(constants::DeviceStatusKey(id)));
}

std::vector<int> Dao::GetDeviceStates(const std::vector<int64_t>& ids) {
  std::vector<int> out(ids.size(), -1);
  if (ids.empty()) return out;
  std::vector<std::string> args;
  args.reserve(ids.size() + 1);
  args.emplace_back("MGET");
  for (int64_t id : ids) args.push_back(constants::DeviceStatusKey(id));
  auto r = rdb_->Do(args);
  if (!r || r->elements.size() != ids.size()) return out;
  for (size_t i = 0; i < ids.size(); ++i) out[i] = parseState(r->elements[i].String());
  return out;
}

}  // namespace internal::dao
