// What every MQTT client of the process shares: the MQTT library's own log
// output and topic-filter matching (the bounded queue of incoming messages
// is in queue.h, bus bodies as log lines show them in log_body.h). No MQTT
// library type appears here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::mqtt {

// Routes the MQTT library's errors into the process log. The library has
// one such hook per process: it is installed once and shared, never
// replaced. Safe to call from any thread, any number of times.
void InstallLibraryLog();

// Whether a subscription filter ("+" one level, "#" the rest) takes topic.
// Wildcards at the start never take topics that begin with "$".
bool TopicMatches(std::string_view filter, std::string_view topic);

// The bounds of a client's queue of incoming messages (InboundQueue in
// queue.h): far above what a school's bus carries in normal work.
struct QueueLimits {
  size_t messages = 10000;
  size_t bytes = size_t{64} << 20;
};

}  // namespace platform::mqtt
