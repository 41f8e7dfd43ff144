/*
 * Runs private broker processes and plain MQTT clients for tests. Broker creates the accounts in a
 * temporary directory with the broker's command-line tools, writes a config, starts the server and
 * polls its port until it accepts. With dynamic security it then grants both accounts every topic
 * through a role. Peer wraps the MQTT library's async client: its callback appends each delivery
 * to a list under a mutex and wakes waiters. Every network call waits at most 10 s and turns
 * library exceptions into platform errors.
 */
#include "tests/support/mqtt/mqtt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <mqtt/async_client.h>

#include "tests/support/port.h"

namespace tests::support::mqtt {

namespace {

std::string Env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

sockaddr_in Address(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

int FreePortOf(const std::string& host) {
  const int port = FreePort(host);
  // FreePort reports failure as 0; throwing keeps a broker from being configured with port 0.
  if (port == 0) throw std::runtime_error("no free port on " + host);
  return port;
}

bool Accepts(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Address(host, port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

platform::Error Wait(const ::mqtt::token_ptr& tok) {
  try {
    // A false from wait_for means the deadline passed, while a failed operation throws; both
    // become errors.
    if (!tok->wait_for(std::chrono::seconds(10))) return platform::Error("time out");
  } catch (const ::mqtt::exception& e) {
    return platform::Error(e.what());
  }
  return {};
}

}  // namespace

Endpoint SharedBroker() {
  return {Env("QUARN_MQTT_HOST", "127.0.0.1"), std::stoi(Env("QUARN_MQTT_PORT", "8883")),
          Env("QUARN_MQTT_WEB_PASSWORD", kPassword), Env("QUARN_MQTT_SSO_PASSWORD", kPassword)};
}

std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  // The pid plus a per-process counter: prefix "peer" in pid 4321 gives "peer4321x1", then
  // "peer4321x2".
  return prefix + std::to_string(::getpid()) + "x" + std::to_string(++counter);
}

Broker::Broker(std::string host, int port, Auth auth)
    : dir_("quarn_broker_"),
      host_(std::move(host)),
      port_(port == 0 ? FreePortOf(host_) : port),
      auth_(auth) {
  const std::string dir = dir_.path().string();
  // With a password file, "-c" creates the file holding "web" and then "sso" is added. With
  // dynamic security, only the plugin's admin is set up here; the clients are created over the
  // running broker afterwards.
  const std::string cmd = auth_ == Auth::kPasswordFile
                              ? "mosquitto_passwd -b -c '" + dir + "/passwd' web " + kPassword +
                                    " && mosquitto_passwd -b '" + dir + "/passwd' sso " + kPassword
                              : "mosquitto_ctrl dynsec init '" + dir + "/dynsec.json' admin " +
                                    kPassword + " >/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("broker accounts: " + cmd);
  Start();
  if (auth_ == Auth::kDynamicSecurity) {
    // Everything allowed through a role, so that a role of higher priority can
    // take a topic away again.
    for (const char* c :
         {"createClient web -p quarn_test", "createClient sso -p quarn_test", "createRole all",
          "addRoleACL all subscribePattern '#' allow", "addRoleACL all publishClientSend '#' allow",
          "addClientRole web all", "addClientRole sso all"}) {
      // A throw here skips ~Broker, but proc_ is still destroyed, and the Process destructor kills
      // and reaps the running broker.
      if (platform::Error err = Dynsec(c)) throw std::runtime_error(err.Message());
    }
  }
}

Broker::~Broker() { Stop(); }

void Broker::writeConfig() {
  std::ofstream conf(dir_.path() / "mosquitto.conf");
  conf << "user root\n"
       << "listener " << port_ << " " << host_ << "\n"
       << "allow_anonymous false\n"
       << "persistence false\n";
  if (auth_ == Auth::kPasswordFile) {
    conf << "password_file " << (dir_.path() / "passwd").string() << "\n";
  } else {
    conf << "plugin /usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so\n"
         << "plugin_opt_config_file " << (dir_.path() / "dynsec.json").string() << "\n";
  }
}

platform::Error Broker::Dynsec(const std::string& command) {
  // The command goes through the shell unquoted, so wildcard patterns must carry their own quotes.
  const std::string cmd = "mosquitto_ctrl -h " + host_ + " -p " + std::to_string(port_) +
                          " -u admin -P " + kPassword + " dynsec " + command + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return platform::Error("mosquitto_ctrl failed: " + command);
  return {};
}

void Broker::Start() {
  if (proc_) return;
  writeConfig();
  // The port can stay taken for a moment after a stop.
  for (int attempt = 0; attempt < 50 && !proc_; ++attempt) {
    auto p = std::make_unique<Process>(
        std::vector<std::string>{"/usr/sbin/mosquitto", "-c",
                                 (dir_.path() / "mosquitto.conf").string()},
        std::vector<std::string>{}, dir_.path());
    for (int i = 0; i < 200; ++i) {
      if (Accepts(host_, port_)) {
        proc_ = std::move(p);
        return;
      }
      // A zero deadline only checks whether the child has exited; if it has, it is dropped and a
      // new one is launched.
      if (p->Wait(std::chrono::milliseconds(0))) break;  // exited: try again
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("mosquitto did not start on " + host_ + ":" + std::to_string(port_));
}

void Broker::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  // Escalates to SIGKILL after 10 s, then waits up to 5 s more; proc_ is reset either way.
  if (!proc_->Wait(std::chrono::seconds(10))) proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(5));
  proc_.reset();
}

Peer::Peer(const std::string& host, int port, const std::string& user, const std::string& password,
           const std::string& client_id)
    : cli_(std::make_unique<::mqtt::async_client>(
          "tcp://" + host + ":" + std::to_string(port), client_id,
          ::mqtt::create_options(MQTTVERSION_3_1_1), nullptr)),
      user_(user),
      password_(password) {
  // This runs on the library's thread. The handler is copied under the lock and called after the
  // lock is released, so it may call OnMessage, All or Clear without deadlocking.
  cli_->set_message_callback([this](::mqtt::const_message_ptr m) {
    Received r{m->get_topic(), m->get_payload_str(), m->is_retained()};
    std::function<void(const Received&)> fn;
    {
      std::lock_guard lk(mu_);
      got_.push_back(r);
      fn = on_message_;
    }
    cv_.notify_all();
    if (fn) fn(r);
  });
}

Peer::~Peer() { Close(); }

void Peer::Close() {
  // Callbacks are disabled first so the message lambda, which captures this, cannot run during or
  // after destruction.
  cli_->disable_callbacks();
  try {
    if (cli_->is_connected()) cli_->disconnect()->wait_for(std::chrono::seconds(2));
  } catch (const ::mqtt::exception&) {
  }
}

platform::Error Peer::Connect() {
  ::mqtt::connect_options o;
  o.set_mqtt_version(MQTTVERSION_3_1_1);
  // With a clean session the broker keeps no subscriptions across reconnects, so a reconnected
  // peer must subscribe again.
  o.set_clean_session(true);
  o.set_user_name(user_);
  o.set_password(password_);
  o.set_connect_timeout(std::chrono::seconds(5));
  try {
    return Wait(cli_->connect(o));
  } catch (const ::mqtt::exception& e) {
    return platform::Error(e.what());
  }
}

bool Peer::IsConnected() const { return cli_->is_connected(); }

platform::Error Peer::Subscribe(const std::string& filter) {
  try {
    return Wait(cli_->subscribe(filter, 1));
  } catch (const ::mqtt::exception& e) {
    return platform::Error(e.what());
  }
}

platform::Error Peer::Publish(const std::string& topic, const std::string& body, bool retained) {
  try {
    return Wait(cli_->publish(topic, body.data(), body.size(), 1, retained));
  } catch (const ::mqtt::exception& e) {
    return platform::Error(e.what());
  }
}

std::optional<Received> Peer::WaitFor(std::function<bool(const Received&)> match,
                                      std::chrono::milliseconds deadline) {
  std::unique_lock lk(mu_);
  std::optional<Received> found;
  // Every wake rescans the whole list from the start, so a match that arrived before the call is
  // found at once; Clear is the way to ignore older messages.
  cv_.wait_for(lk, deadline, [&] {
    for (const auto& r : got_) {
      if (match(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<Received> Peer::WaitForTopic(const std::string& topic,
                                           std::chrono::milliseconds deadline) {
  return WaitFor([&](const Received& r) { return r.topic == topic; }, deadline);
}

std::vector<Received> Peer::All() const {
  std::lock_guard lk(mu_);
  return got_;
}

void Peer::Clear() {
  std::lock_guard lk(mu_);
  got_.clear();
}

void Peer::OnMessage(std::function<void(const Received&)> fn) {
  std::lock_guard lk(mu_);
  on_message_ = std::move(fn);
}

}  // namespace tests::support::mqtt
