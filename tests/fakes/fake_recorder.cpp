#include "tests/fakes/fake_recorder.h"

namespace tests::fakes {

Reply FakeRecorder::Envelope(int64_t result, const std::string& err_msg,
                             const std::optional<nlohmann::json>& data) {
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
       nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
       if (body.is_object() && body.value("userName", "") == username_md5 &&
           body.value("password", "") == password_md5 && body.value("md5Flag", 0) == 1) {
         return Envelope(1, "", nlohmann::json{{"token", token}, {"deviceID", device_id}});
       }
       return Envelope(-1, "login failed");
     }));
}

}  // namespace tests::fakes
