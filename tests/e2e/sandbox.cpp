#include "tests/e2e/sandbox.h"

#include <fstream>

namespace tests::e2e {

namespace fs = std::filesystem;

Sandbox::Sandbox() : dir_("tolvane_e2e_") {
  etc_ = dir_.path() / "etc";
  run_ = dir_.path() / "run";
  fs::create_directories(etc_);
  fs::create_directories(run_);
  // The mount point itself must exist on the host.
  fs::create_directories("/etc/quarn");
}

void Sandbox::WriteConfig(const std::string& relative, const std::string& content) const {
  fs::path p = etc_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

std::unique_ptr<support::Process> Sandbox::Start(std::vector<std::string> args,
                                                 std::vector<std::string> env) const {
  std::vector<std::string> argv = {
      "unshare",
      "-m",
      "--propagation",
      "private",
      "/bin/sh",
      "-c",
      "mount --bind \"$1\" /etc/quarn && mount --bind \"$2\" /run && shift 2 && exec \"$@\"",
      "sh",
      etc_.string(),
      run_.string(),
      TOLVANE_BIN};
  for (auto& a : args) argv.push_back(std::move(a));
  return std::make_unique<support::Process>(std::move(argv), std::move(env), dir_.path());
}

std::string MinimalConfig() { return "project:\n  env: test\nftp:\n  path: /tmp\n"; }

}  // namespace tests::e2e
