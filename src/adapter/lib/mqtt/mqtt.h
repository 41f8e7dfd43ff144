// The bus client service: joins the process to the platform's MQTT broker.
//
// A Bus keeps a registry of bus clients, one outgoing queue shared by all of
// them and a table of sequence ids for synchronous requests. Each client is
// connected (retried every 5 s until the first connection succeeds, then
// reconnected by the MQTT library with a back-off), subscribes its topics and
// publishes its hello messages on every connection, and leaves its will with
// the broker. Incoming messages go, in arrival order, either to the request
// waiting for them (replies, direction "res") or to the client's handler,
// which runs one message at a time on a thread of the client's own. They wait
// in bounded queues: a peer that publishes faster than the handler runs loses
// its newest messages, never the process its memory.
//
// The process has one Bus (Default); tests make their own. Handlers must not
// make synchronous requests: they would wait on their own client's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/lib/system/utils/utils.h"
#include "adapter/lib/topic/topic.h"
#include "platform/error.h"
#include "platform/mqtt/mqtt.h"

namespace adapter::lib::mqtt {

using RetCode = system::utils::RetCode;

// One outgoing message; always published at QoS 1.
struct Message {
  std::string Topic;
  std::string Body;
  bool Retained = false;
};

using mqttState = uint8_t;
inline constexpr mqttState kStateNotTried = 0;
inline constexpr mqttState kStateUp = 1;
inline constexpr mqttState kStateDown = 2;

// One subscription. The record is shared between the caller's Config and the
// client, so the caller can watch its state.
struct Topic {
  explicit Topic(std::string filter) : Filter(std::move(filter)) {}
  const std::string Filter;
  std::atomic<mqttState> state{kStateNotTried};
};

struct Config {
  // Not used: every client logs in with the Bus's account.
  std::string userName;
  std::string password;
  // Only the last will counts.
  std::vector<Message> Wills;
  std::vector<Message> Hello;
  std::vector<std::shared_ptr<Topic>> SubscribeTopics;
  // Host name or address, without scheme or port.
  std::string Broker;
};

// A reply handed to the request waiting for it.
struct ResMsg {
  std::string Primitive;
  std::string Msg;
};

using MqMsgHandler = std::function<RetCode(const topic::Value& value, std::string_view payload)>;

struct Options {
  std::string user_name = "web";
  std::string password;
  int port = 8883;
  std::chrono::milliseconds request_timeout = std::chrono::seconds(3);
  std::chrono::milliseconds connect_retry = std::chrono::seconds(5);
  std::chrono::milliseconds subscribe_repair = std::chrono::seconds(5);
  size_t queue_capacity = 20480;
  int sequence_ids = 512;
  // Each client's incoming messages waiting for its router, and again for
  // its handler; past the bounds the newest is dropped.
  platform::mqtt::QueueLimits incoming;
};

class Bus {
 public:
  explicit Bus(Options options = {});
  // Stops every client's threads and disconnects it. Waiting requests fail
  // with "response payload chan is closed".
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // The account of clients registered from now on.
  void SetAccount(std::string user_name, std::string password);

  // Creates and connects count clients with the ids name + "_" + index; only
  // client 0 gets the wills, hellos and subscriptions. An id already
  // registered is skipped. Always 0; a client that cannot connect keeps
  // trying on a thread of its own.
  RetCode RegisterSubscribeHandler(std::string_view name, int count, MqMsgHandler handler,
                                   const Config& config);

  // Queues a message for whichever connected client takes it first: 0, -2
  // for an empty topic, -1 for a topic that cannot be published or when the
  // queue stays full for about 1 s.
  RetCode PublishMessage(Message msg);

  // Publishes body on value's topic with a free sequence id as its ID and
  // waits for the reply on that id whose primitive is reply_primitive.
  // Fails with "topic is nil", "seq id has empty" (every id waiting),
  // "wait response payload time out" or "response payload chan is closed".
  platform::Result<ResMsg> SendSyncRequestMessage(topic::Value* value, std::string body,
                                                  std::string_view reply_primitive);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's bus; never destroyed.
Bus& Default();

// The same operations on Default().
RetCode RegisterSubscribeHandler(std::string_view name, int count, MqMsgHandler handler,
                                 const Config& config);
RetCode PublishMessage(Message msg);
platform::Result<ResMsg> SendSyncRequestMessage(topic::Value* value, std::string body,
                                                std::string_view reply_primitive);

// Why a topic cannot be published: empty, a wildcard or NUL in it, not UTF-8,
// or longer than MQTT allows. No error when it can.
platform::Error CheckTopicName(std::string_view topic);

}  // namespace adapter::lib::mqtt
