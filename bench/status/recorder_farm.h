// Many fake recorders at little cost: child processes, each serving a few
// thousand loopback addresses from one epoll loop. The test fakes take a thread
// per recorder and per connection, which 10,000 recorders cannot afford on
// a shared machine; this one answers only what a status pass asks.
//
// Every request gets {"result":1,"errMsg":"","data":{...}} with a token (the
// login) and "recordStatus" = the port's index % 3 (the status read), so a
// status stored under the wrong device shows. A silent farm accepts and
// reads but never answers: its recorders time out.
//
// Start farms before any thread: they are forked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class RecorderFarm {
 public:
  // n recorders on addresses 127.<net>.x.y, one port for all in a child,
  // in children of at most per_child recorders each.
  RecorderFarm(int n, int net, bool silent, int per_child = 4000);
  // Ends the children.
  ~RecorderFarm();
  RecorderFarm(const RecorderFarm&) = delete;
  RecorderFarm& operator=(const RecorderFarm&) = delete;

  // Recorder i's address, "HOST:PORT".
  const std::string& Address(int i) const { return addresses_[i]; }
  int size() const { return static_cast<int>(addresses_.size()); }
  // The status recorder i reports.
  static int Status(int i) { return i % 3; }

 private:
  std::vector<std::string> addresses_;
  std::vector<pid_t> children_;
};

}  // namespace bench
