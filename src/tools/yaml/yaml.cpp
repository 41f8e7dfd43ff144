#include "tools/yaml/yaml.h"

#include <yaml-cpp/yaml.h>

#include "tools/yaml/yaml_emit.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

namespace tools::yaml {

namespace {

// True when a plain scalar with this text could read as something other
// than a text under YAML 1.1 or 1.2: null, a boolean, or anything that
// starts like a number (integers in any base, floats, .inf, .nan, times).
// Quoting a text that would have stayed one anyway is harmless, so the
// number test only looks at the start.
bool ReadsAsNonText(std::string_view s) {
  static constexpr std::array<std::string_view, 28> kWords = {
      "",      "~",  "null", "Null", "NULL", "y",    "Y",    "yes",  "Yes",   "YES",
      "n",     "N",  "no",   "No",   "NO",   "true", "True", "TRUE", "false", "False",
      "FALSE", "on", "On",   "ON",   "off",  "Off",  "OFF",  "<<"};
  if (std::ranges::find(kWords, s) != kWords.end()) return true;
  std::string_view rest = s;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) rest.remove_prefix(1);
  if (rest.empty()) return false;
  if (std::isdigit(static_cast<unsigned char>(rest.front()))) return true;
  if (rest.front() != '.') return false;
  rest.remove_prefix(1);
  if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) return true;
  static constexpr std::array<std::string_view, 6> kSpecial = {"inf", "Inf", "INF",
                                                               "nan", "NaN", "NAN"};
  return std::ranges::find(kSpecial, rest) != kSpecial.end();
}

// A scalar that was written plain keeps the type the reader gave it; any
// other (quoted, block, tagged !!str, or set here) is a text.
bool IsText(const YAML::Node& scalar) { return scalar.Tag() != "?"; }

void EmitScalar(YAML::Emitter& out, const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (IsText(node) && ReadsAsNonText(text)) {
    out << YAML::DoubleQuoted << text;
  } else {
    // The emitter quotes on its own whatever cannot be written plain.
    out << text;
  }
}

// Text of a scalar key for ordering; other keys sort after all of them.
std::pair<int, std::string> SortKey(const YAML::Node& key) {
  if (key.IsScalar()) return {0, key.Scalar()};
  if (key.IsNull()) return {0, ""};
  YAML::Emitter text;
  EmitYaml(text, key);
  return {1, text.c_str()};
}

void EmitMap(YAML::Emitter& out, const YAML::Node& node) {
  std::vector<std::pair<YAML::Node, YAML::Node>> items;
  for (const auto& item : node) items.emplace_back(item.first, item.second);
  if (items.empty()) {
    out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    return;
  }
  std::vector<std::pair<std::pair<int, std::string>, size_t>> order;
  for (size_t i = 0; i < items.size(); ++i) order.emplace_back(SortKey(items[i].first), i);
  std::ranges::stable_sort(order, {}, [](const auto& o) { return o.first; });
  out << YAML::BeginMap;
  for (const auto& [sort_key, i] : order) {
    out << YAML::Key;
    EmitYaml(out, items[i].first);
    out << YAML::Value;
    EmitYaml(out, items[i].second);
  }
  out << YAML::EndMap;
}

void EmitSeq(YAML::Emitter& out, const YAML::Node& node) {
  if (node.size() == 0) {
    out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  out << YAML::BeginSeq;
  for (const auto& item : node) EmitYaml(out, item);
  out << YAML::EndSeq;
}

}  // namespace

void EmitYaml(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      EmitMap(out, node);
      break;
    case YAML::NodeType::Sequence:
      EmitSeq(out, node);
      break;
    case YAML::NodeType::Scalar:
      EmitScalar(out, node);
      break;
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
  }
}

namespace {

// The value under a scalar key equal to key, compared as text; it shares
// its node with the tree.
std::optional<YAML::Node> Find(const YAML::Node& map, std::string_view key) {
  for (const auto& item : map) {
    if (item.first.IsScalar() && item.first.Scalar() == key) return item.second;
  }
  return std::nullopt;
}

// "a.b" into {"a", "b"}; "" gives {""}.
std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = key.find('.', start);
    parts.push_back(key.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

platform::Result<std::string> ReplaceYamlItem(std::string_view yaml, std::string_view dotted_key,
                                              std::string_view value) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return platform::Fail(e.what());
  }

  const std::vector<std::string_view> parts = SplitKey(dotted_key);
  // Node copies share their node with the tree: assigning to one changes
  // the tree, reset() only moves the handle.
  YAML::Node at = root;
  for (size_t i = 0; i < parts.size() && at.IsMap(); ++i) {
    const std::optional<YAML::Node> found = Find(at, parts[i]);
    if (i + 1 < parts.size()) {
      if (!found) break;
      at.reset(*found);
      continue;
    }
    YAML::Node text(std::string{value});
    text.SetTag("!");
    if (found) {
      YAML::Node target = *found;
      target = text;
    } else {
      at[std::string(parts[i])] = text;
    }
  }

  YAML::Emitter out;
  try {
    EmitYaml(out, root);
  } catch (const std::exception& e) {
    return platform::Fail(e.what());
  }
  if (!out.good()) return platform::Fail(out.GetLastError());
  return std::string(out.c_str()) + "\n";
}

}  // namespace tools::yaml
