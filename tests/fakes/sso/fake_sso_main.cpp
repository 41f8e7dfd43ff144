// fake_sso: the fake sign-on application, for trying the server without the
// platform. Logs in to the broker as "sso" and answers until killed.
//
//   fake_sso [-host 127.0.0.1] [-port 8883] [-password quarn_test] [-index URL] [-res PREFIX]
//
// -res (repeatable) answers only requests whose reply prefix is one of these, such as
// "/record/res/" for the server alone on a broker that other tests share.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/fakes/sso/fake_sso.h"

int main(int argc, char** argv) {
  tests::fakes::sso::Options o;
  if (const char* p = std::getenv("QUARN_MQTT_SSO_PASSWORD"); p != nullptr && *p) o.password = p;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-host") {
      o.host = value;
    } else if (flag == "-port") {
      o.port = std::atoi(value.c_str());
    } else if (flag == "-password") {
      o.password = value;
    } else if (flag == "-index") {
      o.index_url = value;
    } else if (flag == "-res") {
      o.reply_prefixes.push_back(value);
    } else {
      std::fprintf(stderr, "unknown flag %s\n", flag.c_str());
      return 2;
    }
  }
  tests::fakes::sso::FakeSSO fake(o);
  if (platform::Error err = fake.Start()) {
    std::fprintf(stderr, "fake_sso: %s\n", err.Message().c_str());
    return 1;
  }
  std::fprintf(stderr,
               "fake_sso: answering on %s:%d; users \"empty\", \"silent\" and \"malformed\" get "
               "those replies, every other user a good login\n",
               o.host.c_str(), o.port);
  for (;;) ::pause();
}
