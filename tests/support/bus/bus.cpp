/*
 * Builds the system's own bus client against a test broker: OptionsFor supplies the port and web
 * password, and ReplyBus adds one subscribing client with no handler, then polls its single topic
 * until it reports up before returning the bus.
 */
#include "tests/support/bus/bus.h"
#include "tests/support/wait.h"

#include <chrono>
#include <thread>

namespace tests::support::bus {

namespace lib = adapter::lib::mqtt;

lib::Options OptionsFor(const mqtt::Endpoint& e) {
  lib::Options o;
  o.port = e.port;
  o.password = e.web_password;
  return o;
}

std::unique_ptr<lib::Bus> ReplyBus(const mqtt::Endpoint& e, const std::string& filter,
                                   const std::string& client_id) {
  auto bus = std::make_unique<lib::Bus>(OptionsFor(e));
  lib::Config cfg;
  cfg.Broker = e.host;
  cfg.SubscribeTopics = {std::make_shared<lib::Topic>(filter)};
  bus->RegisterSubscribeHandler(client_id, 1, nullptr, cfg);
  if (!WaitUntil([&] { return cfg.SubscribeTopics[0]->state == lib::kStateUp; })) return nullptr;
  return bus;
}

}  // namespace tests::support::bus
