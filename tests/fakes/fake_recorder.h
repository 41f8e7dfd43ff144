// FakeRecorder: a classroom recorder's "/sdk" API for tests, on HttpFake.
//
// Replies are scripted per path as envelopes {"result", "errMsg", "data"}; every request is
// recorded. A device IP written "127.0.0.1:PORT" (Address()) reaches a fake on a test port;
// where the code under test fixes port 80 (discovery), construct it on 127.0.N.M and port 80.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/fakes/http_fake.h"

namespace tests::fakes {

class FakeRecorder : public HttpFake {
 public:
  using HttpFake::HttpFake;

  // {"result":result,"errMsg":err_msg}, plus "data" when given.
  static Reply Envelope(int64_t result, const std::string& err_msg = "",
                        const std::optional<nlohmann::json>& data = std::nullopt);

  // Every request for path gets the envelope.
  void Answer(const std::string& path, int64_t result, const std::string& err_msg = "",
              const std::optional<nlohmann::json>& data = std::nullopt);

  // "/sdk/LoginSystem" hands out token to the login given as MD5 hex ("md5Flag" 1) and
  // answers anything else with result -1.
  void AcceptLogin(const std::string& username_md5, const std::string& password_md5,
                   const std::string& token, const std::string& device_id = "");

  // Keeps its logins as a recorder does: every login with the given credentials hands out a
  // token of its own, and Reboot forgets them all (the recorder restarted).
  void KeepLogins(const std::string& username_md5, const std::string& password_md5);
  // Every request for path that carries a token handed out since the last Reboot (query key
  // "token" or the JSON body's "token") gets the envelope; any other gets result -50
  // ("token unknown") until a new login.
  void AnswerLoggedIn(const std::string& path, int64_t result, const std::string& err_msg = "",
                      const std::optional<nlohmann::json>& data = std::nullopt);
  void Reboot();
  // Logins that succeeded so far.
  int Logins() const;

 private:
  struct Sessions;
  std::shared_ptr<Sessions> sessions_;
};

}  // namespace tests::fakes
