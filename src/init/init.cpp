/*
 * Reads the configuration through a loader in a fixed order: search directories, required mapping
 * sections, the read itself, the watch, then environment overrides. Init runs this on the global
 * loader.
 */
#include "init/init.h"

#include "platform/log/log.h"

namespace init {

platform::Error loadConfig(platform::config::Loader& loader, std::vector<std::string> dirs) {
  for (auto& dir : dirs) loader.AddConfigPath(std::move(dir));
  loader.RequireMappings(
      {"mysql", "redis", "mqtt", "ftp", "ftp_server", "project", "recorder", "netdisk"});
  if (platform::Error err = loader.Read()) {
    platform::log::Errorf("{}", err);
    return err;
  }
  if (platform::Error err = loader.Watch()) platform::log::Fatalf("{}", err);
  loader.AutomaticEnv();
  return {};
}

platform::Error loadConfig(std::vector<std::string> dirs) {
  return loadConfig(platform::config::Global(), std::move(dirs));
}

void Init() {
  // loadConfig() here uses the default directories given in its declaration.
  if (platform::Error err = loadConfig()) platform::log::Panicf("load config error: {}", err);
}

}  // namespace init
