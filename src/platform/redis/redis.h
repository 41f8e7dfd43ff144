// A thread-safe Redis client: a pool of connections over hiredis.
//
// Every command is sent in argument-vector form, so keys and values are
// binary-safe and never parsed as command text. A connection that fails on
// the wire is closed and a fresh one is made on next use; an idle connection
// the server has closed (a restart, CLIENT KILL, an idle time-out) is noticed
// before it is used. Replies are plain values (Reply), so hiredis stays out of
// the callers' headers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace platform::redis {

struct Options {
  // "host:port"; empty is port 6379 on the local host, a bare host uses 6379.
  std::string address;
  // Empty sends no AUTH.
  std::string password;
  // Selected on every new connection when not 0.
  int db = 0;
  std::chrono::milliseconds connect_timeout{5000};
  // Bounds each reply; blocking commands get their own extra wait (DoBlocking).
  std::chrono::milliseconds command_timeout{3000};
  // Most connections open at once; 0 is ten per processor. A caller that
  // finds all of them busy waits up to command_timeout plus a second.
  int pool_size = 0;
};

// The error for a nil reply where a value was expected; its text is
// "redis: nil". Match it with Error::Is.
const Error& ErrNil();

struct Reply {
  enum class Type { kNil, kString, kStatus, kInteger, kArray, kError };

  Type type = Type::kNil;
  // The bytes of a string, the text of a status or of an error.
  std::string str;
  int64_t integer = 0;
  std::vector<Reply> elements;

  bool IsNil() const { return type == Type::kNil; }
  // A string or status; nil is ErrNil(), an error reply its own text.
  Result<std::string> String() const;
  // An integer, or a string holding one (as scripts and GET give them).
  Result<int64_t> Int() const;
};

// Commands queued for one MULTI/EXEC round trip (Pool::TxPipelined).
class Pipeline {
 public:
  void Do(std::initializer_list<std::string_view> args);
  void Do(std::vector<std::string> args);
  // ttl 0 keeps the value without expiry.
  void Set(std::string_view key, std::string_view value, std::chrono::milliseconds ttl);
  void Del(std::string_view key);
  void Expire(std::string_view key, std::chrono::milliseconds ttl);

  const std::vector<std::vector<std::string>>& Commands() const { return commands_; }

 private:
  std::vector<std::vector<std::string>> commands_;
};

// A Lua script run by its SHA-1 digest, sent in full only when the server
// does not know it yet (after a restart or SCRIPT FLUSH).
class Script {
 public:
  explicit Script(std::string source);
  const std::string& Source() const { return source_; }
  // Lower-case hex SHA-1 of the source.
  const std::string& Hash() const { return hash_; }

 private:
  std::string source_;
  std::string hash_;
};

class Pool {
 public:
  // Connects lazily: a bad address or password shows on first use.
  explicit Pool(Options options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // One command. An error reply is returned as an Error with the server's
  // text ("ERR ...", "WRONGTYPE ..."); a nil reply is a Reply, not an error.
  Result<Reply> Do(std::initializer_list<std::string_view> args);
  Result<Reply> Do(const std::vector<std::string>& args);
  // For commands that wait on the server (BLPOP and the like): the reply may
  // take up to block longer than the command time-out.
  Result<Reply> DoBlocking(std::chrono::milliseconds block, const std::vector<std::string>& args);

  // "PONG" from the server.
  Result<std::string> Ping();
  // ErrNil() when the key does not exist.
  Result<std::string> Get(std::string_view key);
  // ttl 0 keeps the value without expiry.
  Error Set(std::string_view key, std::string_view value,
            std::chrono::milliseconds ttl = std::chrono::milliseconds(0));
  // The number of keys removed.
  Result<int64_t> Del(std::string_view key);
  // False when the key does not exist.
  Result<bool> Expire(std::string_view key, std::chrono::milliseconds ttl);
  // Remaining lifetime; nullopt for a key without expiry, ErrNil() for a missing key.
  Result<std::optional<std::chrono::milliseconds>> TTL(std::string_view key);

  // EVALSHA, falling back to EVAL when the server lacks the script.
  Result<Reply> Eval(const Script& script, const std::vector<std::string>& keys,
                     const std::vector<std::string>& args);

  // Sends the queued commands in one round trip, without a transaction: each
  // runs on its own, and one that fails leaves the others done. The result
  // holds one reply per command, error replies among them; only a failure on
  // the wire fails the whole call.
  Result<std::vector<Reply>> Pipelined(const Pipeline& pipeline);

  // Runs prepare, then sends MULTI, the queued commands and EXEC in one
  // round trip. When prepare fails nothing is sent and its error is returned.
  // The result holds one reply per queued command; a command that failed
  // inside the transaction makes the result that command's error.
  Result<std::vector<Reply>> TxPipelined(const std::function<Error(Pipeline&)>& prepare);

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::redis
