// The system's own bus client (adapter::lib::mqtt::Bus) on a test broker.
#pragma once

#include <memory>
#include <string>

#include "adapter/lib/mqtt/mqtt.h"
#include "tests/support/mqtt/mqtt.h"

namespace tests::support::bus {

// Bus options for the endpoint's port and web account.
adapter::lib::mqtt::Options OptionsFor(const mqtt::Endpoint& e);

// A bus on the endpoint with one client, client_id + "_0", subscribed to
// filter and without a handler: a requester that only takes replies. Null
// when the subscription is not up within 10 s.
std::unique_ptr<adapter::lib::mqtt::Bus> ReplyBus(
    const mqtt::Endpoint& e, const std::string& filter,
    const std::string& client_id = mqtt::UniqueName("bus"));

}  // namespace tests::support::bus
