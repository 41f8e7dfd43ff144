// LD_PRELOAD for load generators (wrk): every TCP connection to a loopback
// address leaves from one of SPREAD_ADDRESSES (default 200) source addresses
// 127.0.1.1, 127.0.1.2, ..., as a school's many clients would. The web
// server takes at most 64 connections from one address, so 256 connections
// from 127.0.0.1 alone would measure its cap, not its speed.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/socket.h>

static atomic_uint next_source;

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real_connect)(int, const struct sockaddr*, socklen_t);
  if (real_connect == NULL) real_connect = dlsym(RTLD_NEXT, "connect");
  if (addr != NULL && addr->sa_family == AF_INET) {
    const struct sockaddr_in* to = (const struct sockaddr_in*)addr;
    if ((ntohl(to->sin_addr.s_addr) >> 24) == 127) {
      const char* n = getenv("SPREAD_ADDRESSES");
      unsigned count = n != NULL && atoi(n) > 0 ? (unsigned)atoi(n) : 200;
      unsigned i = atomic_fetch_add(&next_source, 1) % count;
      struct sockaddr_in from = {0};
      from.sin_family = AF_INET;
      // 127.0.1.1 onwards: 127.0.0.x stays for the tests' own clients.
      from.sin_addr.s_addr = htonl((127u << 24) + ((1u + i / 250) << 8) + 1u + i % 250);
      bind(fd, (const struct sockaddr*)&from, sizeof from);
    }
  }
  return real_connect(fd, addr, len);
}
