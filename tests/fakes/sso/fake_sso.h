// A stand-in for the platform's sign-on application: a bus client on
// "/sso/input/#" that answers logins, token refreshes and index-address
// requests with scripted replies, on the "res" prefix each request names.
//
// Replies are chosen by the login's user name or the refresh's token; by
// default the names "empty", "silent", "malformed" and "nologin" get those
// replies and every other name a good login. Its JSON is written by nlohmann, not by the
// code under test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "tests/support/mqtt/mqtt.h"

namespace tests::fakes::sso {

enum class Reply {
  kGood,         // a token, an expiry and a user record
  kNoLoginName,  // a good login whose user record has no "login_name"
  kEmptyToken,   // "token" empty, "ret" 1
  kSilent,       // no reply at all
  kMalformed,    // a body that is not JSON
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 8883;
  std::string user = "sso";
  std::string password = "quarn_test";
  std::string index_url = "http://127.0.0.1:28888/sso/index";
  // Only requests whose "res" is one of these are answered (others may come
  // from other tests on a shared broker); empty answers every request.
  std::vector<std::string> reply_prefixes;
  std::chrono::milliseconds reconnect_interval{500};
};

// The options for the endpoint's sso account.
Options OptionsFor(const support::mqtt::Endpoint& e);

struct Request {
  std::string topic;
  std::string body;
};

class FakeSSO {
 public:
  explicit FakeSSO(Options options);
  ~FakeSSO();
  FakeSSO(const FakeSSO&) = delete;
  FakeSSO& operator=(const FakeSSO&) = delete;

  // Connects and subscribes; the fake answers from then on. A lost link
  // (the broker restarted) is made again and subscribed again, as the
  // server does with its own, every reconnect_interval.
  platform::Error Start();

  // The reply for a login by this user name or a refresh of this token.
  void Script(const std::string& name, Reply reply);
  void SetIndexReply(Reply reply);
  // The lifetime ("expire") of the tokens good logins and refreshes hand out
  // from now on; 7200 s at first.
  void SetLifetime(std::chrono::seconds lifetime);

  // Requests received so far, in order (also those it did not answer).
  std::vector<Request> Requests() const;
  std::optional<Request> WaitForRequest(
      std::function<bool(const Request&)> match,
      std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  void serve();
  void keepLink();
  void answer(const Request& req);

  Options options_;
  support::mqtt::Peer peer_;
  mutable std::mutex mu_;  // guards script_, index_reply_, lifetime_ and seen_
  mutable std::condition_variable cv_;
  std::map<std::string, Reply> script_;
  Reply index_reply_ = Reply::kGood;
  std::chrono::seconds lifetime_{7200};
  std::vector<Request> seen_;
  std::deque<Request> pending_;
  bool stop_ = false;
  bool started_ = false;
  int issued_ = 0;
  std::thread worker_, link_;
};

}  // namespace tests::fakes::sso
