/*
 * Scripts a recorder's /sdk replies as result/errMsg/data envelopes on HttpFake's per-path
 * handlers. Answer and AcceptLogin install fixed or credential-checking handlers. KeepLogins and
 * AnswerLoggedIn share one Sessions object, so the tokens that logins hand out are the ones later
 * requests must carry. Reboot clears those tokens and bumps the boot count written into new ones.
 * Reboot and Logins dereference sessions_, which only KeepLogins or AnswerLoggedIn create, so one
 * of those must run first.
 */
#include "tests/fakes/fake_recorder.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

namespace tests::fakes {

Reply FakeRecorder::Envelope(int64_t result, const std::string& err_msg,
                             const std::optional<nlohmann::json>& data) {
  // The ordered variant keeps insertion order, so bodies read result, errMsg, then data.
  nlohmann::ordered_json j;
  j["result"] = result;
  j["errMsg"] = err_msg;
  if (data) j["data"] = *data;
  Reply reply;
  reply.body = j.dump();
  return reply;
}

void FakeRecorder::Answer(const std::string& path, int64_t result, const std::string& err_msg,
                          const std::optional<nlohmann::json>& data) {
  On(path, Envelope(result, err_msg, data));
}

void FakeRecorder::AcceptLogin(const std::string& username_md5, const std::string& password_md5,
                               const std::string& token, const std::string& device_id) {
  On("/sdk/LoginSystem", Handler([=](const RecordedRequest& req) {
       // With exceptions off, a body that is not JSON parses to a non-object and falls through to
       // the -1 envelope.
       nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
       if (body.is_object() && body.value("userName", "") == username_md5 &&
           body.value("password", "") == password_md5 && body.value("md5Flag", 0) == 1) {
         return Envelope(1, "", nlohmann::json{{"token", token}, {"deviceID", device_id}});
       }
       return Envelope(-1, "login failed");
     }));
}

struct FakeRecorder::Sessions {
  std::mutex mu;  // guards tokens, boot and logins
  std::set<std::string> tokens;
  int boot = 0;
  int logins = 0;
};

void FakeRecorder::KeepLogins(const std::string& username_md5, const std::string& password_md5) {
  if (!sessions_) sessions_ = std::make_shared<Sessions>();
  // The handler holds its own reference to the Sessions, shared with every AnswerLoggedIn handler
  // on this fake.
  On("/sdk/LoginSystem", Handler([=, s = sessions_](const RecordedRequest& req) {
       nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
       if (!body.is_object() || body.value("userName", "") != username_md5 ||
           body.value("password", "") != password_md5 || body.value("md5Flag", 0) != 1) {
         return Envelope(-1, "login failed");
       }
       std::lock_guard lock(s->mu);
       // logins never resets, so tokens differ across boots too; the third login after one Reboot
       // gets "boot1-login3".
       std::string token = fmt::format("boot{}-login{}", s->boot, ++s->logins);
       s->tokens.insert(token);
       return Envelope(1, "", nlohmann::json{{"token", token}, {"deviceID", ""}});
     }));
}

void FakeRecorder::AnswerLoggedIn(const std::string& path, int64_t result,
                                  const std::string& err_msg,
                                  const std::optional<nlohmann::json>& data) {
  if (!sessions_) sessions_ = std::make_shared<Sessions>();
  Reply answer = Envelope(result, err_msg, data);
  On(path, Handler([answer, s = sessions_](const RecordedRequest& req) {
       std::string token;
       // A query token wins over a body token. With neither, the empty string is looked up, and no
       // login ever hands that out.
       if (auto it = req.query.find("token"); it != req.query.end()) {
         token = it->second;
       } else if (nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
                  body.is_object() && body.contains("token") && body["token"].is_string()) {
         token = body["token"];
       }
       std::lock_guard lock(s->mu);
       return s->tokens.contains(token) ? answer : Envelope(-50, "token unknown");
     }));
}

void FakeRecorder::Reboot() {
  std::lock_guard lock(sessions_->mu);
  sessions_->tokens.clear();
  ++sessions_->boot;
}

int FakeRecorder::Logins() const {
  std::lock_guard lock(sessions_->mu);
  return sessions_->logins;
}

}  // namespace tests::fakes
