// Brokers and bus peers for tests.
//
// Broker runs a mosquitto of the test's own on 127.0.0.x and a free port,
// with the accounts "web" and "sso" (password kPassword), so a test can stop
// it, start it again or change its ACL without touching the shared broker of
// scripts/test-services (SharedBroker).
//
// Peer is a plain MQTT client that collects every message it receives.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tests/support/process.h"

namespace mqtt {
class async_client;
}

namespace tests::support::mqtt {

inline constexpr const char* kPassword = "quarn_test";

struct Endpoint {
  std::string host;
  int port = 0;
  std::string web_password;
  std::string sso_password;
};

// The broker of scripts/test-services, from QUARN_MQTT_* or its defaults.
Endpoint SharedBroker();

// A name no other test process uses at the same time ("t" + pid + counter):
// for client ids and topic prefixes on the shared broker.
std::string UniqueName(const std::string& prefix = "t");

class Broker {
 public:
  enum class Auth {
    kPasswordFile,
    // mosquitto's dynamic-security plugin, whose ACLs can refuse a
    // subscription (a plain ACL file only filters deliveries).
    kDynamicSecurity,
  };

  // port 0 picks a free one.
  explicit Broker(std::string host = "127.0.0.1", int port = 0, Auth auth = Auth::kPasswordFile);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  Endpoint endpoint() const { return {host_, port_, kPassword, kPassword}; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }

  // Stops it (SIGTERM) and waits until it is gone.
  void Stop();
  // Starts it again on the same address; waits until it accepts connections.
  void Start();
  // One "mosquitto_ctrl dynsec" command (kDynamicSecurity only), run as the
  // plugin's admin through a shell, so quote wildcards. Both accounts hold the
  // role "all" (every topic); a role added with a higher priority overrides
  // it: "addClientRole web deny 10".
  platform::Error Dynsec(const std::string& command);

 private:
  void writeConfig();

  TempDir dir_;
  std::string host_;
  int port_;
  Auth auth_;
  std::unique_ptr<Process> proc_;
};

struct Received {
  std::string topic;
  std::string payload;
  bool retained = false;
};

class Peer {
 public:
  Peer(const std::string& host, int port, const std::string& user, const std::string& password,
       const std::string& client_id = UniqueName("peer"));
  // The web account of an endpoint.
  explicit Peer(const Endpoint& e) : Peer(e.host, e.port, "web", e.web_password) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Also again after the link was lost (its subscriptions are gone then).
  platform::Error Connect();
  bool IsConnected() const;
  // Stops the callbacks and disconnects; the destructor does it too.
  void Close();
  platform::Error Subscribe(const std::string& filter);
  platform::Error Publish(const std::string& topic, const std::string& body, bool retained = false);

  // The first message received (since construction) that matches, waiting
  // until the deadline for it.
  std::optional<Received> WaitFor(std::function<bool(const Received&)> match,
                                  std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::optional<Received> WaitForTopic(
      const std::string& topic, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  std::vector<Received> All() const;
  void Clear();
  // Called on the library's thread for each message, after it is stored.
  void OnMessage(std::function<void(const Received&)> fn);

 private:
  std::unique_ptr<::mqtt::async_client> cli_;
  std::string user_, password_;
  mutable std::mutex mu_;  // guards got_ and on_message_
  std::condition_variable cv_;
  std::vector<Received> got_;
  std::function<void(const Received&)> on_message_;
};

}  // namespace tests::support::mqtt
