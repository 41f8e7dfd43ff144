// Holds idle keep-alive connections open, then times fresh requests on new
// connections: a server whose threads all wait on idle peers answers late.
//
//   web_idle_probe PORT IDLE METHOD PATH [TOKEN [BODY]]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/api/testing.h"

namespace {

std::string request(const std::string& method, const std::string& path, const std::string& token,
                    const std::string& body) {
  std::string raw = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) raw += "Token: " + token + "\r\n";
  if (method == "POST") {
    raw +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return raw + "\r\n" + (method == "POST" ? body : "");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s PORT IDLE METHOD PATH [TOKEN [BODY]]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int idle = std::atoi(argv[2]);
  const std::string raw =
      request(argv[3], argv[4], argc > 5 ? argv[5] : "", argc > 6 ? argv[6] : "{}");

  std::vector<std::unique_ptr<tools::api::testing::Connection>> held;
  for (int i = 0; i < idle; ++i) {
    auto c = std::make_unique<tools::api::testing::Connection>(port);
    if (c->Send(raw).status != 200) {
      std::fprintf(stderr, "idle connection %d: no 200 reply\n", i);
      return 1;
    }
    held.push_back(std::move(c));
  }
  // Let them go idle: each still holds a server thread until its keep-alive ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  std::vector<double> ms;
  for (int i = 0; i < 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    tools::api::testing::Connection fresh(port);
    int status = fresh.Send(raw).status;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    if (status != 200) {
      std::fprintf(stderr, "fresh request %d: status %d\n", i, status);
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("RESULT idle=%d fresh_requests=%zu p50_ms=%.2f max_ms=%.2f\n", idle, ms.size(),
              ms[ms.size() / 2], ms.back());
  return 0;
}
