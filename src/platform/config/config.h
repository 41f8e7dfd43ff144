// The process configuration: one YAML file, found once, re-read when it
// changes on disk.
//
// A lookup by dotted key ("redis.password") ignores letter case and is
// answered by the first layer that has the key: values Set at run time, then
// environment variables (after AutomaticEnv; the variable is the whole key in
// upper case, dots kept, and an empty one counts as unset), then the file.
// There are no defaults: a key found nowhere reads as "", 0 or false.
//
// Sections decoded as records (Decode, Sub) come from the file alone, taken
// from one snapshot, so they never mix two versions of the file.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace platform::config {

// One node of the parsed file; defined in config.cpp.
class Node;

// One member of a record: its key inside the section (may be dotted, any
// letter case) and where to store it. Conversion is loose: text, numbers and
// booleans convert into each other when the value allows it; a list field
// also takes a single scalar.
struct Field {
  std::string_view key;
  std::variant<std::string*, bool*, int32_t*, int64_t*, uint16_t*, uint32_t*, uint64_t*, double*,
               std::vector<std::string>*>
      target;
};

// A read-only view of a part of one snapshot of the file. Default-constructed,
// or for a key the file lacks, it is empty and reads as nothing.
class Section {
 public:
  Section() = default;

  bool Exists() const { return node_ != nullptr; }
  bool IsMap() const;
  bool IsList() const;
  // A scalar's text; "" for anything else.
  const std::string& Text() const;
  // A mapping's keys, lower-cased and sorted.
  std::vector<std::string> Keys() const;
  // A list's elements.
  std::vector<Section> Items() const;
  Section Get(std::string_view key) const;

  // Sets every field to its zero value, then fills those the section has.
  // Stops at the first member that cannot be converted.
  Error Decode(std::initializer_list<Field> fields) const;

 private:
  friend class Loader;
  Section(std::shared_ptr<const Node> root, const Node* node)
      : root_(std::move(root)), node_(node) {}

  std::shared_ptr<const Node> root_;  // keeps the snapshot alive
  const Node* node_ = nullptr;
};

class Loader {
 public:
  Loader();
  // Stops the watch, if any.
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // Directories searched for config.yaml, in the order added.
  void AddConfigPath(std::string dir);
  // The first Read that finds config.yaml fixes its path for good; every Read
  // re-reads that file. A failed Read keeps the values already loaded.
  Error Read();
  // Re-reads the file whenever it is rewritten in place or renamed over,
  // from a thread of its own. A re-read that fails keeps the old values and
  // is logged once as a warning naming the file and the reason (a file that
  // still fails a moment later: a writer caught midway is not an edit).
  Error Watch();
  // Top-level keys that are sections of settings: a file that gives one as
  // a scalar or a list ("project: 5") fails to read, as invalid YAML does,
  // since every key below it would read as empty. Before Read.
  void RequireMappings(std::vector<std::string> sections);
  void AutomaticEnv();
  void Set(std::string_view key, std::string value);

  std::string GetString(std::string_view key) const;
  // Takes integer text, booleans as 1 and 0, or a float without fraction;
  // anything else reads as 0.
  int64_t GetInt(std::string_view key) const;
  // Takes true/false, yes/no, on/off in any case, or an integer (non-zero is
  // true); anything else reads as false.
  bool GetBool(std::string_view key) const;

  // "" gives the whole file.
  Section Sub(std::string_view section) const;
  // Sub(section).Decode(fields); a missing section leaves every field zero.
  Error Decode(std::string_view section, std::initializer_list<Field> fields) const;

  // The file found by Read, "" before.
  std::string ConfigFile() const;
  // Counts the versions of the file taken: 1 after the first Read, then one
  // more per successful Read or reload. It moves after the values do.
  uint64_t Generation() const;

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the watch thread
};

// The process-wide loader; never destroyed.
Loader& Global();

}  // namespace platform::config
