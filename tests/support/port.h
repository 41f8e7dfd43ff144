// Loopback ports for tests.
#pragma once

#include <string>

namespace tests::support {

// A port of host (a loopback address) that nothing listened on a moment ago
// (0 when none could be had): where a server of the test's own listens, or
// where nothing does.
int FreePort(const std::string& host = "127.0.0.1");

}  // namespace tests::support
