// Loopback ports for tests.
#pragma once

namespace tests::support {

// A port of 127.0.0.1 that nothing listened on a moment ago (0 when none
// could be had): where a server of the test's own listens, or where nothing
// does.
int FreeLoopbackPort();

}  // namespace tests::support
