// fake_netdisk: the fake Baidu Netdisk open API, for trying the sharing without the netdisk.
// Serves all three hosts on one address until killed; any authorisation code binds once.
//
//   fake_netdisk [-host 127.0.0.1] [-port 8090] [-app-key K] [-secret-key S]
//                [-cert FILE -key FILE] [-expires-in SECONDS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "tests/fakes/netdisk/fake_netdisk.h"

int main(int argc, char** argv) {
  namespace nd = tests::fakes::netdisk;
  nd::Options o;
  o.port = 8090;
  o.accept_any_code = true;
  o.record_bodies_up_to = 1;  // nothing of the uploads stays in memory
  std::string cert, key;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-host") {
      o.host = value;
    } else if (flag == "-port") {
      o.port = static_cast<uint16_t>(std::atoi(value.c_str()));
    } else if (flag == "-app-key") {
      o.app_key = value;
    } else if (flag == "-secret-key") {
      o.secret_key = value;
    } else if (flag == "-cert") {
      cert = value;
    } else if (flag == "-key") {
      key = value;
    } else if (flag == "-expires-in") {
      o.expires_in = std::atoll(value.c_str());
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  if (!cert.empty() || !key.empty()) o.tls = tests::fakes::TlsFiles{cert, key};
  try {
    nd::FakeNetdisk fake(o);
    std::fprintf(stderr,
                 "fake_netdisk: answering on %s (app key \"%s\", secret key \"%s\"); any "
                 "authorisation code binds once\n",
                 fake.BaseURL().c_str(), o.app_key.c_str(), o.secret_key.c_str());
    for (;;) ::pause();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake_netdisk: %s\n", e.what());
    return 1;
  }
}
