// The framework's MQTT middleware: a process-wide registry of up to 32 MQTT
// clients. Each client has a generated id, a will, a hello message published
// on every connection, subscriptions that are renewed after failures and
// reconnections, and one message handler, run for one message at a time in
// arrival order. Messages wait for it in a bounded queue: past the bound the
// newest are dropped, with a warning saying how many.
//
// The runner makes a client named "default" when its settings carry these
// settings; this server gives none and joins the bus through the adapter's
// own client instead. Both share the MQTT library's one log hook.
//
// Clients are never removed. A client keeps trying its first connection
// every ConnectRetryInterval; after that the library reconnects it.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace record::system::middleware::mqtt {

// The framework's result code: 0 success.
using RetCode = int32_t;

struct Message {
  std::string Topic;
  std::string Body;
  bool Retained = false;
};

// A subscription: the filter, and 1 once subscribed (0 otherwise).
struct Topic {
  std::string Filter;
  uint8_t State = 0;
};

using MsgHandler = std::function<RetCode(const Message& message, const std::any& opaque)>;

struct TLSConfig {
  // PEM file of the trusted roots. A TLS broker (ssl://, mqtts://, tls://,
  // tcps://, wss://) needs one: its certificate chain and host name are
  // verified against it.
  std::string CAFile;
};

// The connection options every client starts from.
struct ClientOptions {
  std::vector<std::string> Brokers{"tcp://127.0.0.1:8883"};
  std::string ClientID;  // the generated id
  // The deployment's broker account; no password is built in.
  std::string Username = "web";
  std::string Password;
  TLSConfig TLS;  // used only for TLS broker addresses
  bool CleanSession = true;
  std::chrono::seconds KeepAlive{60};
  std::chrono::seconds ConnectTimeout{2};
  std::chrono::milliseconds ConnectRetryInterval{3000};
  bool AutoReconnect = true;
  std::chrono::seconds MaxReconnectInterval{60};
  std::optional<Message> Will;  // QoS 1
};

// Rewrites a client's options before it connects.
using OptsSetHandler = std::function<ClientOptions(ClientOptions)>;

// The framework MQTT settings of the runner. The runner hands on only
// Handler, SetOpts, Will, Hello and Subs: brokers, account and TLS come from
// the client defaults or from SetOpts.
struct Config {
  std::vector<std::string> Brokers;
  std::string Username;
  std::string Password;
  TLSConfig TlsConfig;
  std::optional<Message> Will;
  std::optional<Message> Hello;
  std::vector<Topic> Subs;
  MsgHandler Handler;
  OptsSetHandler SetOpts;
};

class Client {
 public:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // name, "_" and 8 characters of A to Z and 0 to 9.
  const std::string& ID() const;
  const std::string& Name() const;
  // The broker addresses joined by "; ".
  std::string Broker() const;
  bool Connected() const;
  // Unix seconds of the last connection.
  int64_t ConnectedAt() const;
  // The subscriptions as they stand.
  std::vector<Topic> Subscriptions() const;

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes, registers and starts connecting a client. On failure logs
// "[MIDDLEWARE-MQTT] create new client <name> failed, <why>" and returns
// null: "client name is empty", "he client has reached the max 32", a TLS
// broker without a CA, a CA file without a certificate.
Client* NewClient(std::string_view name, MsgHandler handler, OptsSetHandler set_opts,
                  std::optional<Message> will, std::optional<Message> hello,
                  std::vector<Topic> subscriptions);

// The first client made in this process, or null.
Client* DefaultClient();

}  // namespace record::system::middleware::mqtt
