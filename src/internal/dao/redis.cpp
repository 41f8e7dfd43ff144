// Sessions, netdisk tokens, share records and device status in Redis, and
// the tasks queued for them.
#include <charconv>
#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/model/model_json.h"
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
// The platform token is refreshed this long before it expires.
constexpr auto kRefreshAhead = 300s;

Error errorOf(const Result<tq::TaskInfo>& r) { return r ? Error() : r.error(); }

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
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
  return dump(nlohmann::ordered_json{{"refresh_token", p.RefreshToken}, {"user_id", p.UserID}});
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
  options.delay = std::chrono::seconds(session.Expire) -
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch()) -
                  kRefreshAhead;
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

Error Dao::SetBaiduToken(int64_t user_id, const tools::netdisk::Oauth2Response& token) {
  const std::string value = tools::netdisk::ToJSON(token);
  const auto lifetime = std::chrono::milliseconds(std::chrono::seconds(token.ExpiresIn));
  auto done = rdb_->TxPipelined([&](platform::redis::Pipeline& pipe) -> Error {
    // Queued first: a token stored without its refresh would silently die.
    tq::EnqueueOptions options;
    options.group = "baidu:refresh_token";
    options.max_retry = 5;
    options.delay = lifetime;
    RefreshTokenPayload payload{token.RefreshToken, user_id};
    auto queued =
        queue_->Enqueue({std::string(constants::kTaskBaiduRefreshToken), ToJSON(payload)}, options);
    if (!queued) return queued.error();
    pipe.Set(constants::GetBaiduToken(user_id), value,
             lifetime.count() > 0 ? lifetime : std::chrono::milliseconds(0));
    return {};
  });
  return done ? Error() : done.error();
}

Result<tools::netdisk::Oauth2Response> Dao::GetBaiduToken(int64_t user_id) {
  auto value = rdb_->Get(constants::GetBaiduToken(user_id));
  if (!value) return Fail(value.error());
  tools::netdisk::Oauth2Response token;
  if (Error err = tools::netdisk::FromJSON(*value, &token)) return Fail(err);
  return token;
}

Error Dao::DelBaiduToken(int64_t user_id) {
  auto done = rdb_->Del(constants::GetBaiduToken(user_id));
  return done ? Error() : done.error();
}

// ---------------------------------------------------------------- share records

Error Dao::SaveShareRecord(std::string_view key, const model::ShareDatum& datum) {
  return rdb_->Set(key, dump(nlohmann::ordered_json(datum)), kShareLifetime);
}

Result<std::optional<model::ShareDatum>> Dao::GetShareRecord(std::string_view key) {
  auto reply = rdb_->Eval(getShareScript(), {std::string(key)}, {});
  if (!reply) return Fail(reply.error());
  if (reply->IsNil()) return std::optional<model::ShareDatum>();
  auto value = reply->String();
  if (!value) return Fail(value.error());
  model::ShareDatum datum;
  if (Error err = model::FromJSON(*value, &datum)) return Fail(Error::Wrap("share record: ", err));
  return std::optional<model::ShareDatum>(std::move(datum));
}

Error Dao::CreateUploadTask(const model::ShareDatum& datum) {
  tq::EnqueueOptions options;
  options.delay = 1s;
  options.max_retry = 1;
  options.group = "netdisk:upload";
  return errorOf(queue_->Enqueue(
      {std::string(constants::kTaskBaiduUploadFile), dump(nlohmann::ordered_json(datum))},
      options));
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
