#pragma once

#include <string>

namespace record::system::app {

// A service the runner prepares and starts; it is never stopped.
class Service {
 public:
  virtual ~Service() = default;
  // Prepare; false stops start-up.
  virtual bool Init() = 0;
  // Display name used in the runner's log lines.
  virtual std::string Name() = 0;
  // Serve; runs in a thread of its own and may block for ever or return at once.
  virtual void Run() = 0;
};

}  // namespace record::system::app
