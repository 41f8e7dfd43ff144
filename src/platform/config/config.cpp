/*
 * Loads a YAML configuration file into a tree of lower-cased keys, publishes that tree atomically,
 * and answers typed lookups in which overrides and then environment variables come before file
 * values. Read picks config.yaml from the first registered directory that holds it, and Parse
 * turns yaml-cpp nodes into Node trees bounded in file size, depth and node count. Watch starts a
 * detached thread that reloads the file when it is closed after writing or moved into its
 * directory, and keeps the tree in force when a new file is refused. Section keeps a shared_ptr to
 * its root, so a subtree stays valid after a reload replaces the tree. Decode fills typed fields
 * using loose conversions between text, numbers and booleans, and Generation rises after each
 * successful store.
 */
#include "platform/config/config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/file/file.h"
#include "platform/inotify/inotify.h"
#include "platform/log/log.h"
#include "platform/text.h"

namespace platform::config {

class Node {
 public:
  // kNull covers both an absent value and a key written with nothing after it.
  enum class Kind { kNull, kScalar, kMap, kList };

  // Keys are lower-cased; a mapping's keys are sorted, children match them.
  const Node* Find(std::string_view key) const {
    // Binary search, so keys must be sorted; Convert builds them from a std::map, which keeps them
    // in order.
    auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it == keys.end() || *it != key) return nullptr;
    // keys and children are parallel vectors, so the key's position is also its child's index.
    return &children[static_cast<size_t>(it - keys.begin())];
  }

  Kind kind = Kind::kNull;
  // Set only for scalars.
  std::string text;
  // Filled only for mappings, with one entry per child.
  std::vector<std::string> keys;
  // Holds the items of a list or the values of a mapping.
  std::vector<Node> children;
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFileName = "config.yaml";
// yaml-cpp resolves an alias inside its own anchor into a cycle, and aliases
// can multiply a small file; both must fail instead of exhausting the stack
// or memory.
constexpr int kMaxDepth = 200;
// 1,048,576 nodes at most, counted across the whole document.
constexpr size_t kMaxNodes = 1 << 20;
// Far beyond any real configuration; a runaway file is refused unread.
constexpr size_t kMaxFileSize = 16 << 20;
// How long a writer caught midway has to finish before the file counts as refused.
constexpr auto kSettle = std::chrono::milliseconds(300);

// Text returns a reference, so the fallback needs static storage rather than a temporary.
const std::string kEmpty;

// ASCII only and independent of locale, so environment variable names map the same way everywhere.
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// key is lower-cased already; "" is the node itself.
const Node* Lookup(const Node* node, std::string_view key) {
  // Walks a dotted path one part at a time; "db.host" finds "db" in the node, then "host" in that
  // child.
  if (key.empty()) return node;
  while (node != nullptr) {
    size_t dot = key.find('.');
    // A scalar or list partway along the path ends the walk with nothing found.
    if (node->kind != Node::Kind::kMap) return nullptr;
    node = node->Find(key.substr(0, dot));
    if (dot == std::string_view::npos) return node;
    key.remove_prefix(dot + 1);
  }
  return nullptr;
}

// ---- Loose conversion between text, numbers and booleans.

enum class Bad { kSyntax, kRange };

// Decimal or exponent notation, and YAML's .inf and .nan.
std::expected<double, Bad> ParseFloat(std::string_view s) {
  // Case-insensitive, so ".Inf" and ".NAN" are accepted too.
  if (platform::EqualFoldASCII(s, ".inf") || platform::EqualFoldASCII(s, "+.inf"))
    return std::numeric_limits<double>::infinity();
  if (platform::EqualFoldASCII(s, "-.inf")) return -std::numeric_limits<double>::infinity();
  if (platform::EqualFoldASCII(s, ".nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars does not accept a leading '+', so it is stripped here, while a '-' is left for
  // from_chars to read.
  std::string_view body = !s.empty() && s.front() == '+' ? s.substr(1) : s;
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // The whole text must be consumed, so "12abc" is a syntax error rather than 12.
  if (body.empty() || end != body.data() + body.size()) return std::unexpected(Bad::kSyntax);
  // A value such as "1e400" reaches this line as a range error, not as infinity.
  if (ec == std::errc::result_out_of_range) return std::unexpected(Bad::kRange);
  if (ec != std::errc()) return std::unexpected(Bad::kSyntax);
  return d;
}

template <class T>
std::expected<T, Bad> ToInteger(std::string_view s) {
  // Empty text counts as 0, and "true" and "false" count as 1 and 0.
  if (s.empty()) return T{0};
  if (platform::EqualFoldASCII(s, "true")) return T{1};
  if (platform::EqualFoldASCII(s, "false")) return T{0};
  std::string_view body = s;
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // "0x1F" gives 31 and "0o17" gives 15; a bare "0x" is too short to count as a prefix and fails
  // later as a syntax error.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    base = 16;
    body.remove_prefix(2);
  } else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) {
    base = 8;
    body.remove_prefix(2);
  }
  uint64_t mag = 0;
  // Any second sign fails here, because from_chars does not accept a sign when reading an unsigned
  // value.
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), mag, base);
  if (end == body.data() + body.size() && !body.empty()) {
    // The magnitude alone went past uint64_t.
    if (ec == std::errc::result_out_of_range) return std::unexpected(Bad::kRange);
    constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<T>::max());
    if (!negative) {
      if (mag > kMax) return std::unexpected(Bad::kRange);
      return static_cast<T>(mag);
    }
    if constexpr (std::is_unsigned_v<T>) {
      // Only "-0" passes for an unsigned type.
      if (mag != 0) return std::unexpected(Bad::kRange);
      return T{0};
    } else {
      // A negative value may reach magnitude max+1; for int64_t that is 2^63.
      if (mag > kMax + 1) return std::unexpected(Bad::kRange);
      // Negating 2^63 directly would overflow, so for mag 9223372036854775808 this computes
      // -(9223372036854775807) - 1, which is INT64_MIN.
      return static_cast<T>(-static_cast<int64_t>(mag - 1) - 1);
    }
  }
  // Hex or octal text with stray characters gets no float fallback.
  if (base != 10) return std::unexpected(Bad::kSyntax);
  // "3306.0" or "1e3" still name a whole number.
  auto f = ParseFloat(s);
  // Only finite whole values pass: "3306.0" gives 3306, while "3306.5" and ".inf" are syntax
  // errors.
  if (!f || !std::isfinite(*f) || std::trunc(*f) != *f) return std::unexpected(Bad::kSyntax);
  // Bounds as doubles: max+1 is a power of two, so exact.
  const double hi = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  // min is 0 or a negative power of two, so lo is exact too; 2147483648.0 is refused for int32_t.
  if (*f >= hi || *f < lo) return std::unexpected(Bad::kRange);
  return static_cast<T>(*f);
}

std::expected<double, Bad> ToFloat(std::string_view s) {
  // Empty text counts as 0.0.
  if (s.empty()) return 0.0;
  auto f = ParseFloat(s);
  // An out-of-range float such as "1e400" is reported as it is and is not retried as an integer.
  if (f || f.error() == Bad::kRange) return f;
  // Hexadecimal and boolean text.
  auto i = ToInteger<int64_t>(s);
  if (!i) return std::unexpected(i.error());
  return static_cast<double>(*i);
}

std::expected<bool, Bad> ToBool(std::string_view s) {
  // Empty text counts as false; the word lists below are matched without regard to case.
  if (s.empty()) return false;
  for (std::string_view yes : {"true", "yes", "on"}) {
    if (platform::EqualFoldASCII(s, yes)) return true;
  }
  for (std::string_view no : {"false", "no", "off"}) {
    if (platform::EqualFoldASCII(s, no)) return false;
  }
  // Any other number is true unless zero: "2" and "1.0" give true, and "0x0" gives false.
  auto i = ToInteger<int64_t>(s);
  if (!i) return std::unexpected(i.error());
  return *i != 0;
}

// These names appear only in error messages; double is reported as "float".
template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, double>) return "float";
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, std::vector<std::string>>) return "list";
}

// The article is included so the result reads straight into a message.
std::string_view KindName(Node::Kind kind) {
  switch (kind) {
    case Node::Kind::kMap:
      return "a mapping";
    case Node::Kind::kList:
      return "a list";
    case Node::Kind::kScalar:
      return "a scalar";
    case Node::Kind::kNull:
      break;
  }
  return "nothing";
}

template <class T>
Error Fill(std::string_view key, const Node& node, T* out) {
  // For example: cannot parse 'port' as uint16: "70000" is out of range.
  auto fail = [&](std::string_view why) {
    return Error(fmt::format("cannot parse '{}' as {}: {}", key, TypeName<T>(), why));
  };
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // A single scalar is taken as a one-item list.
    if (node.kind == Node::Kind::kScalar) {
      *out = {node.text};
      return {};
    }
    if (node.kind != Node::Kind::kList) return fail(fmt::format("got {}", KindName(node.kind)));
    for (size_t i = 0; i < node.children.size(); ++i) {
      const Node& item = node.children[i];
      // Null items are kept, each as its empty text.
      if (item.kind == Node::Kind::kMap || item.kind == Node::Kind::kList) {
        return fail(fmt::format("item {} is {}", i, KindName(item.kind)));
      }
      // This appends, so it relies on Decode having cleared the target first.
      out->push_back(item.text);
    }
    return {};
  } else {
    // Every type other than a list needs a scalar; a mapping or list gives a "got ..." message.
    if (node.kind != Node::Kind::kScalar) return fail(fmt::format("got {}", KindName(node.kind)));
    if constexpr (std::is_same_v<T, std::string>) {
      *out = node.text;
      return {};
    } else {
      std::expected<T, Bad> v;
      if constexpr (std::is_same_v<T, bool>) {
        v = ToBool(node.text);
      } else if constexpr (std::is_same_v<T, double>) {
        v = ToFloat(node.text);
      } else {
        v = ToInteger<T>(node.text);
      }
      if (!v) {
        // The offending text is quoted, and range errors say so.
        return fail(v.error() == Bad::kRange ? fmt::format("\"{}\" is out of range", node.text)
                                             : fmt::format("\"{}\"", node.text));
      }
      *out = *v;
      return {};
    }
  }
}

// ---- Reading the file.

Error Convert(const YAML::Node& in, Node& out, int depth, size_t& budget) {
  // Depth is counted from the document root, and each list or mapping level adds one.
  if (depth > kMaxDepth) return Error("nested too deeply (an alias inside its own anchor?)");
  // budget is shared by reference across the whole recursion, so every node in the document uses
  // up one unit.
  if (budget == 0) return Error("too many nodes (aliases expanding?)");
  --budget;
  switch (in.Type()) {
    case YAML::NodeType::Scalar:
      out.kind = Node::Kind::kScalar;
      out.text = in.Scalar();
      return {};
    case YAML::NodeType::Sequence:
      out.kind = Node::Kind::kList;
      out.children.reserve(in.size());
      for (const auto& item : in) {
        Node child;
        // The first error stops the conversion, and the partly built tree is discarded by the
        // caller.
        if (Error err = Convert(item, child, depth + 1, budget)) return err;
        out.children.push_back(std::move(child));
      }
      return {};
    case YAML::NodeType::Map: {
      // A later key wins over an earlier one that differs only in case.
      std::map<std::string, Node, std::less<>> members;
      for (const auto& kv : in) {
        if (!kv.first.IsScalar()) {
          // The yaml-cpp mark is zero-based, so one is added for the line number people see.
          return Error(fmt::format("line {}: a key must be a scalar", kv.first.Mark().line + 1));
        }
        Node child;
        if (Error err = Convert(kv.second, child, depth + 1, budget)) return err;
        members.insert_or_assign(ToLowerASCII(kv.first.Scalar()), std::move(child));
      }
      out.kind = Node::Kind::kMap;
      out.keys.reserve(members.size());
      out.children.reserve(members.size());
      // Splits the sorted map into the parallel keys and children vectors.
      for (auto& [k, v] : members) {
        out.keys.push_back(k);
        out.children.push_back(std::move(v));
      }
      return {};
    }
    // Null and Undefined both become kNull.
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      break;
  }
  out.kind = Node::Kind::kNull;
  return {};
}

// fingerprint, when set, is given a digest of what was read, so that a refused file can be
// told from the one refused before.
Result<std::shared_ptr<const Node>> Parse(const std::string& path,
                                          const std::vector<std::string>& sections,
                                          size_t* fingerprint) {
  // Files larger than kMaxFileSize are refused without being read.
  auto text = file::ReadFile(path, kMaxFileSize);
  if (fingerprint != nullptr) {
    *fingerprint = std::hash<std::string>{}(text ? *text : text.error().Message());
  }
  if (!text) return Fail(Error::Wrap("read config file: ", text.error()));
  auto root = std::make_shared<Node>();
  try {
    // YAML::Load throws on malformed text; the catch below turns that into a failed Result.
    YAML::Node doc = YAML::Load(*text);
    // A writer that truncates first leaves an empty file for a moment.
    if (doc.IsNull()) return Fail(fmt::format("config file {} is empty", path));
    // Scalars or lists at the top level are refused before conversion.
    if (!doc.IsMap())
      return Fail(fmt::format("config file {}: the top level is not a mapping", path));
    size_t budget = kMaxNodes;
    if (Error err = Convert(doc, *root, 0, budget)) {
      return Fail(fmt::format("parse config file {}: {}", path, err));
    }
    // Every key below a section written as a scalar or a list would read as empty.
    for (const std::string& section : sections) {
      // Sections are dotted paths; an absent or null section passes, and only a scalar or list
      // there is refused.
      const Node* n = Lookup(root.get(), ToLowerASCII(section));
      if (n != nullptr && (n->kind == Node::Kind::kScalar || n->kind == Node::Kind::kList)) {
        return Fail(fmt::format("config file {}: {} is {}, not a mapping", path, section,
                                KindName(n->kind)));
      }
    }
  } catch (const std::exception& e) {
    return Fail(fmt::format("parse config file {}: {}", path, e.what()));
  }
  // The tree becomes const once it is complete.
  return std::shared_ptr<const Node>(std::move(root));
}

std::string NormalDir(std::string dir) {
  std::error_code ec;
  // Returns the input unchanged if it cannot be made absolute.
  fs::path p = fs::absolute(dir, ec);
  if (ec) return dir;
  p = p.lexically_normal();
  // Drops a trailing slash so "/etc/app/" and "/etc/app" compare equal; the root "/" has no
  // relative part and is kept.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.string();
}

}  // namespace

// ---- Section

bool Section::IsMap() const { return node_ != nullptr && node_->kind == Node::Kind::kMap; }
bool Section::IsList() const { return node_ != nullptr && node_->kind == Node::Kind::kList; }

// A mapping, a list or an absent node all read as empty text.
const std::string& Section::Text() const {
  return node_ != nullptr && node_->kind == Node::Kind::kScalar ? node_->text : kEmpty;
}

// The keys come back lower-cased.
std::vector<std::string> Section::Keys() const {
  return IsMap() ? node_->keys : std::vector<std::string>{};
}

std::vector<Section> Section::Items() const {
  std::vector<Section> items;
  if (!IsList()) return items;
  // Each item shares root_, so it outlives a reload just as its parent does.
  for (const Node& child : node_->children) items.push_back(Section(root_, &child));
  return items;
}

// An absent key gives an empty Section; an empty key gives this section itself.
Section Section::Get(std::string_view key) const {
  const Node* n = Lookup(node_, ToLowerASCII(key));
  return n == nullptr ? Section() : Section(root_, n);
}

Error Section::Decode(std::initializer_list<Field> fields) const {
  for (const Field& f : fields) {
    // Every target is reset first, so absent keys end at their defaults and lists do not keep
    // earlier items.
    std::visit([](auto* p) { *p = {}; }, f.target);
  }
  // Absent or written as "section:" with nothing under it.
  if (node_ == nullptr || node_->kind == Node::Kind::kNull) return {};
  // A scalar or list cannot be decoded field by field.
  if (node_->kind != Node::Kind::kMap) {
    return Error(fmt::format("cannot decode {} as a record", KindName(node_->kind)));
  }
  for (const Field& f : fields) {
    const Node* n = Lookup(node_, ToLowerASCII(f.key));
    // Absent or null fields keep the default set above.
    if (n == nullptr || n->kind == Node::Kind::kNull) continue;
    Error err = std::visit([&](auto* p) { return Fill(f.key, *n, p); }, f.target);
    // Stops at the first bad field; fields before it are already filled, and those after it keep
    // their defaults.
    if (err) return err;
  }
  return {};
}

// ---- Loader

struct Loader::State {
  // Readers load their own reference, so a reload never frees a tree that is still in use.
  std::atomic<std::shared_ptr<const Node>> tree;
  // Rises by one after each successful load.
  std::atomic<uint64_t> generation{0};
  std::atomic<bool> automatic_env{false};

  std::mutex mu;  // guards dirs, file, sections and watcher
  std::vector<std::string> dirs;
  std::string file;
  std::vector<std::string> sections;
  // Set only once the watch thread has started; the destructor closes it.
  std::shared_ptr<inotify::Watcher> watcher;

  mutable std::shared_mutex overrides_mu;  // guards overrides
  // Keys are lower-cased, matching the keys in the tree.
  std::map<std::string, std::string, std::less<>> overrides;

  // Serializes whole loads, so the tree published last is the file read last.
  std::mutex load_mu;  // guards nothing but the order of loads

  // On failure the tree and the generation are left as they were.
  Error Load(const std::string& path, size_t* fingerprint = nullptr) {
    std::lock_guard lock(load_mu);
    std::vector<std::string> required;
    {
      std::lock_guard guard(mu);
      // Copies the sections so the slow parse runs without holding mu.
      required = sections;
    }
    auto parsed = Parse(path, required, fingerprint);
    if (!parsed) return parsed.error();
    tree.store(std::move(*parsed));
    // After the store: whoever sees the new count reads the new values.
    generation.fetch_add(1);
    return {};
  }

  // Lookup order is overrides, then the environment if enabled, then the file tree.
  std::optional<std::string> Find(std::string_view key) const {
    const std::string lower = ToLowerASCII(key);
    {
      std::shared_lock lock(overrides_mu);
      if (auto it = overrides.find(lower); it != overrides.end()) return it->second;
    }
    if (automatic_env.load()) {
      std::string name(key);
      // Only the letters are upper-cased, so "db.host" becomes the variable name "DB.HOST".
      std::ranges::transform(name, name.begin(), Upper);
      const char* v = std::getenv(name.c_str());
      // An empty variable counts as unset and falls through to the file.
      if (v != nullptr && *v != '\0') return v;
    }
    // Holds the root for the whole lookup, even if a reload happens meanwhile.
    auto root = tree.load();
    const Node* n = Lookup(root.get(), lower);
    if (n == nullptr) return std::nullopt;
    // A mapping or list found at the key reads as an empty string, not as absent.
    return n->kind == Node::Kind::kScalar ? n->text : std::string();
  }

  // Runs in the watch thread; owns a reference so the loader may go first.
  static void WatchLoop(std::shared_ptr<State> state, std::shared_ptr<inotify::Watcher> watcher,
                        int wd, std::string file);
};

void Loader::State::WatchLoop(std::shared_ptr<State> state,
                              std::shared_ptr<inotify::Watcher> watcher, int wd, std::string file) {
  const fs::path path(file);
  const std::string dir = path.parent_path().string();
  const std::string name = path.filename().string();
  // The refused file last warned of: an editor that saves one edit in several writes, or
  // touches the file again, is told of it once.
  std::optional<size_t> warned;
  for (;;) {
    auto events = watcher->Read();
    if (!events) {
      // A closed watcher is how the destructor stops this loop, so that exit is quiet.
      if (!events.error().Is(inotify::ErrClosed())) {
        log::Warnf("config watch on {} ended: {}", dir, events.error());
      }
      return;
    }
    bool changed = false;
    bool gone = false;
    for (const auto& e : *events) {
      // Lost events may have included ours.
      if (e.IsOverflow()) changed = true;
      // Only events for the watched directory count.
      if (e.wd != wd) continue;
      // The watch was removed, for example because the directory was deleted.
      if (e.IsIgnored()) gone = true;
      // Covers both writing in place and renaming a temporary file over the config file.
      if (e.name == name && (e.IsCloseWrite() || e.IsMovedTo())) changed = true;
    }
    if (changed) {
      size_t fingerprint = 0;
      Error err = state->Load(file, &fingerprint);
      if (err) {
        // Maybe a writer caught midway (truncated, not yet written): it gets a moment to
        // finish before its edit counts as refused.
        std::this_thread::sleep_for(kSettle);
        // The fingerprint now describes the second attempt, which is the one judged below.
        err = state->Load(file, &fingerprint);
      }
      if (!err) {
        // After a success, a later refusal of the same content is warned of again.
        warned.reset();
      } else if (warned != fingerprint) {
        warned = fingerprint;
        log::Warnf("config edit refused, the values in force stay: {}", err);
      }
    }
    // Checked after the reload, so a last change seen in the same batch is still applied.
    if (gone) {
      log::Warnf("config watch on {} ended: the directory is gone", dir);
      return;
    }
  }
}

Loader::Loader() : state_(std::make_shared<State>()) {}

Loader::~Loader() {
  // Closing the watcher ends the thread's Read; the thread holds its own references to State and
  // the watcher.
  std::lock_guard lock(state_->mu);
  if (state_->watcher) state_->watcher->Close();
}

void Loader::AddConfigPath(std::string dir) {
  // Directories are compared after normalizing, and the first directory added is searched first.
  dir = NormalDir(std::move(dir));
  std::lock_guard lock(state_->mu);
  if (std::ranges::find(state_->dirs, dir) == state_->dirs.end()) {
    state_->dirs.push_back(std::move(dir));
  }
}

Error Loader::Read() {
  std::string file;
  {
    std::lock_guard lock(state_->mu);
    // The file is chosen once; later calls reread the same path even if directories are added.
    if (state_->file.empty()) {
      for (const auto& dir : state_->dirs) {
        fs::path p = fs::path(dir) / kFileName;
        std::error_code ec;
        // A directory that happens to be named config.yaml is skipped.
        if (fs::exists(p, ec) && !fs::is_directory(p, ec)) {
          state_->file = p.string();
          break;
        }
      }
      if (state_->file.empty()) {
        return Error(fmt::format("Config File \"config\" Not Found in \"[{}]\"",
                                 fmt::join(state_->dirs, " ")));
      }
    }
    file = state_->file;
  }
  // Loads outside mu; the file path stays set even if this load fails, so Watch can still follow
  // it.
  return state_->Load(file);
}

Error Loader::Watch() {
  std::lock_guard lock(state_->mu);
  // A second call does nothing while a watcher exists.
  if (state_->watcher) return {};
  if (state_->file.empty()) return Error("config watch: no config file was read");
  const std::string dir = fs::path(state_->file).parent_path().string();
  auto watcher = inotify::Watcher::New();
  if (!watcher) return Error::Wrap("config watch: ", watcher.error());
  std::shared_ptr<inotify::Watcher> w = std::move(*watcher);
  // Watches the directory rather than the file, so a replacement renamed into place is seen.
  auto wd = w->Add(dir, IN_CLOSE_WRITE | IN_MOVED_TO | IN_ONLYDIR);
  if (!wd) return Error::Wrap("config watch: ", wd.error());
  try {
    // The detached thread holds copies of state_ and w, so it can outlive this Loader.
    std::thread(State::WatchLoop, state_, w, *wd, state_->file).detach();
  } catch (const std::system_error& e) {
    return Error(fmt::format("config watch: start thread: {}", e.what()));
  }
  // Stored only after the thread has started, so a failed start can be retried.
  state_->watcher = std::move(w);
  return {};
}

void Loader::RequireMappings(std::vector<std::string> sections) {
  std::lock_guard lock(state_->mu);
  // Checked on the next load, not against the tree already in force.
  state_->sections = std::move(sections);
}

void Loader::AutomaticEnv() { state_->automatic_env.store(true); }

void Loader::Set(std::string_view key, std::string value) {
  std::unique_lock lock(state_->overrides_mu);
  state_->overrides.insert_or_assign(ToLowerASCII(key), std::move(value));
}

std::string Loader::GetString(std::string_view key) const { return state_->Find(key).value_or(""); }

// Absent or unparsable values both give 0, with no error.
int64_t Loader::GetInt(std::string_view key) const {
  auto v = state_->Find(key);
  if (!v) return 0;
  return ToInteger<int64_t>(*v).value_or(0);
}

// Absent or unparsable values both give false.
bool Loader::GetBool(std::string_view key) const {
  auto v = state_->Find(key);
  if (!v) return false;
  return ToBool(*v).value_or(false);
}

Section Loader::Sub(std::string_view section) const {
  auto root = state_->tree.load();
  const Node* node = root.get();
  // The section holds root, so it stays valid across reloads; an empty name returns the root
  // itself.
  return Section(std::move(root), node).Get(section);
}

Error Loader::Decode(std::string_view section, std::initializer_list<Field> fields) const {
  return Sub(section).Decode(fields);
}

std::string Loader::ConfigFile() const {
  std::lock_guard lock(state_->mu);
  return state_->file;
}

uint64_t Loader::Generation() const { return state_->generation.load(); }

Loader& Global() {
  // Never deleted, so its destructor never runs and the watch thread is never closed by it.
  static Loader* loader = new Loader;
  return *loader;
}

}  // namespace platform::config
