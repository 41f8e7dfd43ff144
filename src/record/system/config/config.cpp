/*
 * Builds a Conf with its four strings set, newlines stripped from the banner, and every other
 * field left at its default.
 */
#include "record/system/config/config.h"

#include <algorithm>

namespace record::system::config {

Conf New(std::string name, std::string banner, std::string pid_file, std::string conf_file) {
  Conf c;
  c.name_ = std::move(name);
  std::erase(banner, '\n');
  c.banner_ = std::move(banner);
  c.pid_file_ = std::move(pid_file);
  c.conf_file_ = std::move(conf_file);
  return c;
}

}  // namespace record::system::config
