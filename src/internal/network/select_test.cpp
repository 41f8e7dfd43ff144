/*
 * Table test of `Select`. Each case gives a `NAME` and `VERSION_ID` and expects either the chosen
 * back end's name or the failure message, covering case folding, first-word splitting, dotless and
 * empty versions, and refused systems.
 */
#include "internal/network/select.h"

#include <gtest/gtest.h>

namespace internal::network {
namespace {

TEST(SelectTest, BackEndByOSRelease) {
  struct Case {
    std::string name, version;
    std::string backend;  // the back end's name, or the refusal
  };
  const Case cases[] = {
      {"Ubuntu", "22.04", "netplan"},
      {"Ubuntu", "16.04", "networking"},
      {"UBUNTU", "22.04", "netplan"},
      {"Kylin Linux Advanced Server", "V10", "nm"},
      {"Anolis OS", "8.6", "nm"},
      {"Anolis OS", "", "nm"},
      {"Ubuntu", "20.04", "un support ubuntu version:20.04"},
      {"Ubuntu", "24.04", "un support ubuntu version:24.04"},
      {"Ubuntu", "22", "netplan"},
      {"Ubuntu-Server", "22.04",
       "un support system name:Ubuntu-Server ver:22.04 name:ubuntu-server"},
      {"Debian GNU/Linux", "12", "un support system name:Debian GNU/Linux ver:12 name:debian"},
      {"", "", "un support system name: ver: name:"},
  };
  for (const auto& c : cases) {
    auto s = Select({.name = c.name, .version_id = c.version});
    // A failure's message carries the raw `NAME`, the version and the lower-cased first word. For
    // example, `"Debian GNU/Linux"` 12 gives `"name:Debian GNU/Linux ver:12 name:debian"`.
    EXPECT_EQ(s ? s->name : s.error().Message(), c.backend) << c.name << " " << c.version;
  }
}

}  // namespace
}  // namespace internal::network
