// What every MQTT client of the process shares: the MQTT library's own log
// output, topic-filter matching and the masking of message bodies in log
// lines. No MQTT library type appears here.
#pragma once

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

// A body as log lines show it: a JSON body with every "pwd", "password" and
// "token" member masked, anything else by its length only. Login requests
// carry passwords and replies carry tokens.
std::string LogBody(std::string_view body);

}  // namespace platform::mqtt
