// RecordingRunner: a command runner that starts nothing. It records each
// command (argv, environment changes, standard input) and answers from a
// script, for the host commands a test must never run for real (reboot,
// systemctl, netplan apply, ...).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace tests::fakes {

class RecordingRunner : public platform::process::Runner {
 public:
  struct Call {
    std::vector<std::string> argv{};
    std::vector<std::string> env{};
    std::string input{};
    // The line of a "/bin/sh -c" command; otherwise argv joined by blanks.
    std::string Line() const;
  };
  using Reply = platform::Result<platform::process::Exit>;

  // Replies for commands whose Line() starts with prefix ("" matches all).
  // Once replies are used up in the order given, before any Always reply of
  // the same prefix; the first script that matches answers. A command no
  // script matches exits 0 with no output.
  void Once(std::string prefix, Reply reply);
  void Always(std::string prefix, Reply reply);

  // An exit with status code and the given output.
  static Reply Exited(int code, std::string out = "", std::string err = "");

  std::vector<Call> Calls() const;
  std::vector<std::string> Lines() const;
  // Waits until at least n commands have run; false after timeout.
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  Reply Run(const platform::process::Command& command) override;

 private:
  struct Script {
    std::string prefix;
    Reply reply;
    bool once;
    bool used = false;
  };
  mutable std::mutex mu_;  // guards scripts_ and calls_
  mutable std::condition_variable called_;
  std::vector<Script> scripts_;  // guarded by mu_
  std::vector<Call> calls_;      // guarded by mu_
};

}  // namespace tests::fakes
