/*
 * Implements the reading rules declared in json.h. Parse turns text into nlohmann values within
 * the size, depth and wording settings of Options. The error builders shape their texts by
 * Wording. The non-template ReadValue overloads and ObjectReader::find provide the leaf reads and
 * key lookup that the header's templates call. Errors name paths, types and byte positions, never
 * document content.
 */
#include "tools/json/json.h"

#include <fmt/format.h>

#include "platform/text.h"

namespace tools::json {

std::string_view KindName(const nlohmann::json& j, Wording wording) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_float:
      // Only the recorder wording tells floats apart from integers. For example, 1.5 read into an
      // int field is named "non-integer number" for the recorder and "number" for web and bus.
      return wording == Wording::kRecorder ? "non-integer number" : "number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    // This covers the library's remaining kinds, such as binary and discarded values.
    default:
      return "value";
  }
}

namespace {

// Path "data.ip" gives "field data.ip". An empty path, meaning the top-level value, gives "a
// value" for web and "value" for the other wordings.
std::string where(std::string_view path, Wording wording) {
  if (!path.empty()) return fmt::format("field {}", path);
  return wording == Wording::kWeb ? "a value" : "value";
}

// Web and bus report e.byte as it is. The recorder converts it to a zero-based offset, so e.byte 1
// becomes "offset 0".
platform::Error syntaxError(const nlohmann::json::parse_error& e, std::string_view text,
                            Wording wording) {
  // The library's own text quotes what it read; only the place is kept.
  if (wording == Wording::kWeb) {
    return platform::Error(fmt::format("json: invalid JSON at byte {}", e.byte));
  }
  if (wording == Wording::kBus) {
    return platform::Error(fmt::format("json: syntax error at byte {}", e.byte));
  }
  // e.byte counts from 1; past the last byte means the text ended early.
  if (e.byte > text.size()) return ErrUnexpectedEnd();
  return platform::Error(fmt::format("json: syntax error at offset {}", e.byte - 1));
}

}  // namespace

const platform::Error& ErrUnexpectedEnd() {
  // The object is allocated once and never freed, so the returned reference stays valid even
  // during static destruction, and every call returns the same object.
  static const auto* const kErr = new platform::Error("unexpected end of JSON input");
  return *kErr;
}

namespace {

template <class J>
platform::Error parse(std::string_view text, J* out, const Options& options) {
  // Both checks run before parsing starts. The empty-body check comes first, so empty text never
  // reaches the size limit or the parser.
  if (options.empty_body_error && text.empty()) {
    return platform::Error("json: empty request body");
  }
  // The limit counts bytes of text. With kBusBody, 1048577 bytes fail while 1048576 pass.
  if (options.max_bytes > 0 && text.size() > options.max_bytes) {
    return platform::Error(fmt::format("json: document larger than {} bytes", options.max_bytes));
  }
  // Thrown out of the parser at the first level too deep: a callback that only declines
  // values lets the parser go on, one stack entry per level, through the whole text.
  struct TooDeep {};
  try {
    if (options.max_depth > 0) {
      // Returning true keeps every value. Throwing at the first event deeper than max_depth
      // unwinds out of J::parse at once.
      typename J::parser_callback_t limit = [&](int depth, typename J::parse_event_t, J&) {
        if (depth > options.max_depth) throw TooDeep{};
        return true;
      };
      *out = J::parse(text.begin(), text.end(), limit);
    } else {
      *out = J::parse(text.begin(), text.end());
    }
  } catch (const TooDeep&) {
    return platform::Error(fmt::format("json: nested deeper than {}", options.max_depth));
  } catch (const nlohmann::json::parse_error& e) {
    return syntaxError(e, text, options.wording);
  } catch (const nlohmann::json::exception& e) {
    // Any other library exception is reported by its numeric id only, so no library text quoting
    // the input gets through.
    return platform::Error(fmt::format("json: cannot parse (error {})", e.id));
  }
  return {};
}

}  // namespace

platform::Error Parse(std::string_view text, nlohmann::json* out, const Options& options) {
  // Both overloads forward to the one template, which is defined only in this file.
  return parse(text, out, options);
}

platform::Error Parse(std::string_view text, nlohmann::ordered_json* out, const Options& options) {
  return parse(text, out, options);
}

std::string Dump(const nlohmann::ordered_json& j) {
  // Indent -1 gives compact output. The replace handler substitutes U+FFFD for invalid UTF-8 where
  // the library would otherwise throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string MemberPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

platform::Error KindError(const nlohmann::json& j, std::string_view path, std::string_view type,
                          Wording wording) {
  return platform::Error(fmt::format("json: cannot unmarshal {} into {} of type {}",
                                     KindName(j, wording), where(path, wording), type));
}

platform::Error RangeError(std::string_view path, std::string_view type, Wording wording) {
  // With the bus wording, an out-of-range number reads like a wrong kind, for example "cannot
  // unmarshal number into field x of type uint8".
  if (wording == Wording::kBus) {
    return platform::Error(fmt::format("json: cannot unmarshal number into {} of type {}",
                                       where(path, wording), type));
  }
  return platform::Error(
      fmt::format("json: number out of range for {} of type {}", where(path, wording), type));
}

platform::Error FractionError(std::string_view path, std::string_view type, Wording wording) {
  return platform::Error(
      fmt::format("json: number with a fraction for {} of type {}", where(path, wording), type));
}

platform::Error EmptyError(std::string_view path) {
  // The path is used bare, with no "json:" prefix and no where() wording.
  return platform::Error(fmt::format("{} must not be empty", path));
}

platform::Error ReadValue(const nlohmann::json& j, std::string_view path, std::string* out,
                          const Options& options) {
  // Null leaves *out untouched, matching the rule that a null member keeps its field's current
  // value.
  if (j.is_null()) return {};
  if (!j.is_string()) return KindError(j, path, "string", options.wording);
  *out = j.get_ref<const std::string&>();
  return {};
}

platform::Error ReadValue(const nlohmann::json& j, std::string_view path, bool* out,
                          const Options& options) {
  if (j.is_null()) return {};
  if (!j.is_boolean()) return KindError(j, path, "bool", options.wording);
  *out = j.get<bool>();
  return {};
}

platform::Error ReadValue(const nlohmann::json& j, std::string_view path, double* out,
                          const Options& options) {
  if (j.is_null()) return {};
  // Any number kind is accepted, integers included, so 3 reads as 3.0.
  if (!j.is_number()) return KindError(j, path, "float64", options.wording);
  *out = j.get<double>();
  return {};
}

platform::Error ReadValue(const nlohmann::json& j, std::string_view, nlohmann::json* out,
                          const Options&) {
  *out = j;
  return {};
}

// An exact lookup is tried first. A linear scan with ASCII case folding follows, where the first
// key in iteration order wins. With the default std::map, keys "NAME" and "Name" asked for "name"
// give "NAME", since it sorts first.
const nlohmann::json* ObjectReader::find(std::string_view key) const {
  if (auto it = object_.find(key); it != object_.end()) return &*it;
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (platform::EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace tools::json
