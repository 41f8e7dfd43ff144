// Fixed host resources (the server's ports 28888 and 28889, 127.0.0.N:80)
// are shared by every test run on the machine, also by runs of other
// checkouts: a test that takes them holds this lock for its whole process.
#pragma once

namespace tests::support {

// Blocks until the machine-wide lock is taken; registered as a gtest
// environment, so listing the tests takes no lock.
void HoldHostLockForTheProcess();

}  // namespace tests::support
