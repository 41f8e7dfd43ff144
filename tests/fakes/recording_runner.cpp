/*
 * Implements the scripted runner. Once and Always append scripts under the mutex. Run records each
 * command and wakes WaitForCalls, then picks a reply by matching the command's Line() against the
 * script prefixes. Calls and Lines return copies taken under the same lock, so a test may read
 * them while another thread runs commands.
 */
#include "tests/fakes/recording_runner.h"

namespace tests::fakes {

std::string RecordingRunner::Call::Line() const {
  // A shell command is shown as the line it runs, so scripts and Lines() match what the shell
  // sees: {"/bin/sh", "-c", "reboot"} gives "reboot". Only exactly three arguments in that shape
  // qualify.
  if (argv.size() == 3 && argv[0] == "/bin/sh" && argv[1] == "-c") return argv[2];
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

void RecordingRunner::Once(std::string prefix, Reply reply) {
  std::lock_guard lock(mu_);
  scripts_.push_back({std::move(prefix), std::move(reply), true});
}

void RecordingRunner::Always(std::string prefix, Reply reply) {
  std::lock_guard lock(mu_);
  scripts_.push_back({std::move(prefix), std::move(reply), false});
}

RecordingRunner::Reply RecordingRunner::Exited(int code, std::string out, std::string err) {
  platform::process::Exit exit;
  exit.code = code;
  exit.out = std::move(out);
  exit.err = std::move(err);
  return exit;
}

std::vector<RecordingRunner::Call> RecordingRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> RecordingRunner::Lines() const {
  std::vector<std::string> lines;
  for (const auto& c : Calls()) lines.push_back(c.Line());
  return lines;
}

bool RecordingRunner::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return called_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

RecordingRunner::Reply RecordingRunner::Run(const platform::process::Command& command) {
  Call call{command.argv, command.env, command.input};
  // The line is computed before call is moved into calls_, and outside the lock.
  const std::string line = call.Line();
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  // Waiters re-check the count once this lock is released.
  called_.notify_all();
  Script* chosen = nullptr;
  // Unused once replies first, then the standing ones.
  for (bool once : {true, false}) {
    for (auto& s : scripts_) {
      // Within each pass the first script in insertion order wins, so an earlier, shorter prefix
      // beats a later, longer one. For example, Once("netplan") added before Once("netplan get")
      // answers "netplan get".
      if (s.once == once && !s.used && line.starts_with(s.prefix)) {
        chosen = &s;
        break;
      }
    }
    if (chosen != nullptr) break;
  }
  // No script matched: a zero exit with empty output.
  if (chosen == nullptr) return Exited(0);
  // Only once scripts are used up; Always scripts keep answering with the same copied reply.
  if (chosen->once) chosen->used = true;
  return chosen->reply;
}

}  // namespace tests::fakes
