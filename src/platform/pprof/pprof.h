// Serve: the profiling listener, in the layout that google-pprof expects.
//
// Every page lives under /debug/pprof/; any other path answers 404.
//   /debug/pprof/                  the list of pages
//   /debug/pprof/cmdline           the command line, arguments separated by NUL
//   /debug/pprof/profile?seconds=N a CPU profile taken over N seconds
//   /debug/pprof/symbol            names for code addresses (google-pprof's symbol protocol)
//   /debug/pprof/trace             the threads of the process, their state and where they wait
//
// profile: N is a whole number of at least 1, cut to 60; without it the profile takes 30 seconds;
// any other value answers 400. The CPU profiler is one per process, so a profile asked for while
// another runs answers 409 at once instead of waiting.
//
// symbol: names come from the dynamic symbol table, so linking this library exports the program's
// own functions (-rdynamic) to make them nameable too.
//
// The pages show the inside of the process: callers bind to loopback only.
#pragma once

#include <stop_token>
#include <string>

#include "platform/error.h"

namespace platform::pprof {

// Blocks serving host:port. An address that cannot be bound is returned at once, as
// "listen tcp 127.0.0.1:6060: bind: address already in use"; otherwise it returns only when the
// listener fails.
Error Serve(const std::string& host, int port);

// The same, and returns an empty Error soon after stop is requested: a running profile is cut
// short (its request answers 503) rather than holding the shutdown for up to a minute.
Error Serve(const std::string& host, int port, std::stop_token stop);

}  // namespace platform::pprof
