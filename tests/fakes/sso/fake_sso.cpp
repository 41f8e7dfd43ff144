/*
 * Runs the fake sign-on peer on three threads. The MQTT message callback only records and queues
 * each request; serve() drains the queue in order through answer(), which builds and publishes the
 * reply. keepLink() reconnects and resubscribes once Start has succeeded. One mutex and one
 * condition variable cover the script, the queue, the seen list and the stop flag, and they wake
 * serve, keepLink and WaitForRequest alike. Nothing arrives until Start connects and subscribes.
 */
#include "tests/fakes/sso/fake_sso.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace tests::fakes::sso {

namespace {

using ojson = nlohmann::ordered_json;

// "/sso/input/<id>/<primitive>": the id and primitive, or empty texts.
std::pair<std::string, std::string> IdAndPrimitive(const std::string& topic) {
  const std::string prefix = "/sso/input/";
  // rfind at 0 is a prefix test. "/sso/input/abc/LoginReq" gives {"abc", "LoginReq"}, and
  // "/sso/input/a/b/c" gives {"a", "b/c"}.
  if (topic.rfind(prefix, 0) != 0) return {};
  const std::string rest = topic.substr(prefix.size());
  const size_t slash = rest.find('/');
  // With no slash after the id, both texts are empty, and answer() drops the request.
  if (slash == std::string::npos) return {};
  return {rest.substr(0, slash), rest.substr(slash + 1)};
}

}  // namespace

// Only host, port and password come from the endpoint; user and the rest keep the Options
// defaults.
Options OptionsFor(const support::mqtt::Endpoint& e) {
  Options o;
  o.host = e.host;
  o.port = e.port;
  o.password = e.sso_password;
  return o;
}

FakeSSO::FakeSSO(Options options)
    : options_(std::move(options)),
      peer_(options_.host, options_.port, options_.user, options_.password,
            support::mqtt::UniqueName("fake-sso")) {
  // These four names or tokens get the matching failure reply; Script() may overwrite them.
  script_ = {{"empty", Reply::kEmptyToken},
             {"silent", Reply::kSilent},
             {"malformed", Reply::kMalformed},
             {"nologin", Reply::kNoLoginName}};
  // The library's callback only queues; the worker answers.
  peer_.OnMessage([this](const support::mqtt::Received& r) {
    {
      std::lock_guard lk(mu_);
      seen_.push_back({r.topic, r.payload});
      // seen_ keeps every request for Requests() and WaitForRequest, and pending_ is drained by
      // serve().
      pending_.push_back({r.topic, r.payload});
    }
    // notify_all, because serve, keepLink and WaitForRequest all wait on cv_.
    cv_.notify_all();
  });
  worker_ = std::thread([this] { serve(); });
  link_ = std::thread([this] { keepLink(); });
}

FakeSSO::~FakeSSO() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  // link_ is joined before Close so keepLink cannot reconnect the peer after it is closed. worker_
  // leaves on stop_ after its current answer.
  link_.join();
  peer_.Close();
  worker_.join();
}

platform::Error FakeSSO::Start() {
  // On failure started_ stays false, so keepLink never retries a peer that did not start.
  if (platform::Error err = peer_.Connect()) return err;
  if (platform::Error err = peer_.Subscribe("/sso/input/#")) return err;
  std::lock_guard lk(mu_);
  started_ = true;
  return {};
}

// On a thread of its own: the MQTT library's callbacks must not wait for a connect.
void FakeSSO::keepLink() {
  std::unique_lock lk(mu_);
  for (;;) {
    // Wakes every reconnect_interval, or at once on stop; a wake for a queued message only re-runs
    // the checks.
    cv_.wait_for(lk, options_.reconnect_interval, [&] { return stop_; });
    if (stop_) return;
    if (!started_ || peer_.IsConnected()) continue;
    // mu_ is dropped across Connect and Subscribe, which may block, so the message callback can
    // still queue under it.
    lk.unlock();
    // The session is clean: a new link has no subscription until this one.
    if (!peer_.Connect()) (void)peer_.Subscribe("/sso/input/#");
    lk.lock();
  }
}

void FakeSSO::Script(const std::string& name, Reply reply) {
  std::lock_guard lk(mu_);
  script_[name] = reply;
}

void FakeSSO::SetIndexReply(Reply reply) {
  std::lock_guard lk(mu_);
  index_reply_ = reply;
}

void FakeSSO::SetLifetime(std::chrono::seconds lifetime) {
  std::lock_guard lk(mu_);
  lifetime_ = lifetime;
}

std::vector<Request> FakeSSO::Requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

std::optional<Request> FakeSSO::WaitForRequest(std::function<bool(const Request&)> match,
                                               std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mu_);
  std::optional<Request> found;
  // Each wake-up rescans all of seen_, so a request that arrived before the call matches at once.
  // It yields the first match, or nullopt at the deadline.
  cv_.wait_for(lk, deadline, [&] {
    for (const auto& r : seen_) {
      if (match(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

void FakeSSO::serve() {
  for (;;) {
    Request req;
    {
      std::unique_lock lk(mu_);
      // Requests are answered one at a time in arrival order; stop_ ends the loop even with
      // requests still queued.
      cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
      if (stop_) return;
      req = std::move(pending_.front());
      pending_.pop_front();
    }
    // answer runs without mu_ and locks only to read the script and the counters.
    answer(req);
  }
}

void FakeSSO::answer(const Request& req) {
  const auto [id, primitive] = IdAndPrimitive(req.topic);
  // Parsing throws nothing: a body that is not JSON yields a discarded value, which is not an
  // object, so the request goes unanswered.
  const auto body = ojson::parse(req.body, nullptr, false);
  if (id.empty() || !body.is_object()) return;
  const std::string res = body.value("res", "");
  // With reply_prefixes set, a request whose res is not listed is dropped: a res of "/other/res/"
  // is dropped when only "/record/res/" is listed.
  if (!options_.reply_prefixes.empty() &&
      std::find(options_.reply_prefixes.begin(), options_.reply_prefixes.end(), res) ==
          options_.reply_prefixes.end()) {
    return;
  }

  std::string reply_primitive;
  Reply reply = Reply::kGood;
  std::string name;
  int64_t lifetime = 0;
  {
    std::lock_guard lk(mu_);
    // A login is scripted by its "user" field and a refresh by its "token"; both answer with
    // LoginRsp. Any other primitive gets no reply and is not counted.
    if (primitive == "LoginReq" || primitive == "RefreshByTokenReq") {
      reply_primitive = "LoginRsp";
      name = body.value(primitive == "LoginReq" ? "user" : "token", "");
      if (auto it = script_.find(name); it != script_.end()) reply = it->second;
    } else if (primitive == "PrimitiveGetSSOIndexUrlReq") {
      reply_primitive = "PrimitiveGetSSOIndexUrlResp";
      reply = index_reply_;
    } else {
      return;
    }
    // issued_ counts every answered request, failure replies included, so a good login that is the
    // third answered request gets "sso-token-3".
    ++issued_;
    // The lifetime is copied under the lock for use after it is released.
    lifetime = lifetime_.count();
  }

  std::string out;
  switch (reply) {
    // Silent requests are still counted, but nothing is published.
    case Reply::kSilent:
      return;
    case Reply::kMalformed:
      out = "<html>not json";
      break;
    case Reply::kEmptyToken:
      // ret 1 with empty fields, in the shape of the primitive that was asked.
      out = reply_primitive == "LoginRsp"
                ? ojson{{"ret", 1}, {"token", ""}, {"expire", 0}, {"datetime", ""}}.dump()
                : ojson{{"ret", 1}, {"index_url", ""}}.dump();
      break;
    case Reply::kGood:
    case Reply::kNoLoginName:
      if (reply_primitive == "LoginRsp") {
        // A refresh carries no user name, so its user record is named "admin".
        const std::string login = primitive == "LoginReq" ? name : "admin";
        ojson user_reply{{"ret", 0},
                         {"token", "sso-token-" + std::to_string(issued_)},
                         {"expire", lifetime},
                         {"datetime", "2024-09-29 15:06:50"},
                         {"user",
                          {{"id", 7},
                           {"privilege_list", "9001,9008"},
                           {"priority", 1},
                           {"ic_card", nullptr},
                           {"phone", "13800000000"},
                           {"name", "Teacher " + login},
                           {"login_name", login},
                           {"sn", "T0007"},
                           {"type", 1}}}};
        // This is the only difference between kNoLoginName and kGood.
        if (reply == Reply::kNoLoginName) user_reply["user"].erase("login_name");
        out = user_reply.dump();
      } else {
        // Index requests get the configured index_url.
        out = ojson{{"ret", 0}, {"index_url", options_.index_url}}.dump();
      }
      break;
  }
  // A reply that does not go out shows as the caller's own time-out.
  (void)peer_.Publish(res + id + "/" + reply_primitive, out);
}

}  // namespace tests::fakes::sso
