// The one checked JSON reader behind web request bodies (tools/api/json.h), recorder
// replies (tools/request/json.h), meta files, bus bodies, Redis values and task payloads.
// The rules are the same for all; what they differ in is an Options value, which each side
// fixes once.
//
// A record gets a reader of its own, found by argument-dependent lookup, that reads its
// members through the ReadObject of its side:
//
//   platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, LoginResp* out) {
//     return request::ReadObject(j, path, [&](request::ObjectReader& r) {
//       r.Read("token", &out->token).Read("deviceID", &out->device_id);
//     });
//   }
//
// so a record keeps its side's options wherever it is read from: a recorder record inside a
// web body is read by the recorder's rules.
//
// Rules: a member that is missing or null leaves its field as it is (records start at their
// zero values); a member of the wrong kind fails, and so does an integer outside its field's
// range; a key matches exactly first, then regardless of ASCII letter case; members the
// record does not read are ignored. Error texts name the member path ("ids[2]",
// "data.ntpEnable") and the field's type, never a value from the document.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"

namespace tools::json {

// The error texts of each side; both are the system's own texts and stay as they are.
enum class Wording {
  // "into a value of type object", "json: invalid JSON at byte 10".
  kWeb,
  // "into value of type object", "non-integer number", "unexpected end of JSON input",
  // "json: syntax error at offset 0".
  kRecorder,
  // Bus bodies: "json: syntax error at byte 1"; a number out of its field's range reads
  // as one of the wrong kind.
  kBus,
};

struct Options {
  Wording wording = Wording::kRecorder;
  // 3.0 and 1e2 read into integer fields; 1.5 still fails, with its own text.
  bool whole_floats = false;
  // An empty document fails as "json: empty request body", not as text that ended early.
  bool empty_body_error = false;
  // Documents nested deeper fail where the parse first goes deeper, so that no more than
  // max_depth levels are ever held; 0 sets no limit.
  int max_depth = 0;
  // Longer documents fail before they are read; 0 sets no limit.
  size_t max_bytes = 0;
};

// How bodies from the platform bus are read: one longer than 1 MiB or nested deeper than 64
// fails before it is built.
inline constexpr Options kBusBody{
    .wording = Wording::kBus, .max_depth = 64, .max_bytes = size_t{1} << 20};

// Parses a whole document. The error says where parsing stopped, never what it read there.
// With the recorder wording, text that ends before the document does (empty text too)
// fails with ErrUnexpectedEnd(): a file still being written reads that way.
platform::Error Parse(std::string_view text, nlohmann::json* out, const Options& options);
// The same, keeping the members in the document's order.
platform::Error Parse(std::string_view text, nlohmann::ordered_json* out, const Options& options);
// "unexpected end of JSON input".
const platform::Error& ErrUnexpectedEnd();

// The kind of j as the error texts name it ("string", "number", "object", ...).
std::string_view KindName(const nlohmann::json& j, Wording wording);

// The compact text of j, the one way this server writes JSON: bytes that are
// not UTF-8 come out as U+FFFD, as the standard encoders do.
std::string Dump(const nlohmann::ordered_json& j);

// "ids" + "0" style paths: "" + "page" -> "page", "data" + "ip" -> "data.ip".
std::string MemberPath(std::string_view parent, std::string_view key);
// "json: cannot unmarshal <kind of j> into field <path> of type <type>".
platform::Error KindError(const nlohmann::json& j, std::string_view path, std::string_view type,
                          Wording wording);
// "json: number out of range for field <path> of type <type>".
platform::Error RangeError(std::string_view path, std::string_view type, Wording wording);
// "json: number with a fraction for field <path> of type <type>".
platform::Error FractionError(std::string_view path, std::string_view type, Wording wording);

// "<path> must not be empty": a member that a record cannot do without was missing or "".
platform::Error EmptyError(std::string_view path);

// Reads one value into out. Texts, bools, numbers, lists, optionals and raw JSON follow
// options; any other type is a record, read by its own ReadJSON.
platform::Error ReadValue(const nlohmann::json& j, std::string_view path, std::string* out,
                          const Options& options);
platform::Error ReadValue(const nlohmann::json& j, std::string_view path, bool* out,
                          const Options& options);
platform::Error ReadValue(const nlohmann::json& j, std::string_view path, double* out,
                          const Options& options);
// Any JSON value, as it stands.
platform::Error ReadValue(const nlohmann::json& j, std::string_view path, nlohmann::json* out,
                          const Options& options);
template <std::integral I>
requires(!std::same_as<I, bool>) platform::Error
    ReadValue(const nlohmann::json& j, std::string_view path, I* out, const Options& options);
template <class T>
platform::Error ReadValue(const nlohmann::json& j, std::string_view path, std::vector<T>* out,
                          const Options& options);
template <class T>
platform::Error ReadValue(const nlohmann::json& j, std::string_view path, std::optional<T>* out,
                          const Options& options);
template <class T>
platform::Error ReadValue(const nlohmann::json& j, std::string_view path, T* out,
                          const Options& options);

// Reads the members of one JSON object; the first failure sticks and later reads do nothing.
class ObjectReader {
 public:
  ObjectReader(const nlohmann::json& object, std::string_view path, const Options& options)
      : object_(object), path_(path), options_(options) {}

  template <class T>
  ObjectReader& Read(std::string_view key, T* out) {
    if (err_) return *this;
    const nlohmann::json* value = find(key);
    if (value != nullptr && !value->is_null()) {
      err_ = json::ReadValue(*value, MemberPath(path_, key), out, options_);
    }
    return *this;
  }

  const platform::Error& Err() const { return err_; }

 private:
  const nlohmann::json* find(std::string_view key) const;

  const nlohmann::json& object_;
  std::string path_;
  Options options_;
  platform::Error err_;
};

// null leaves the record alone; anything but an object fails.
template <class Fn>
platform::Error ReadObject(const nlohmann::json& j, std::string_view path, const Options& options,
                           Fn&& fn) {
  if (j.is_null()) return {};
  if (!j.is_object()) return KindError(j, path, "object", options.wording);
  ObjectReader reader(j, path, options);
  fn(reader);
  return reader.Err();
}

// ---- Templates ------------------------------------------------------------------

template <std::integral I>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "int8";
    if constexpr (sizeof(I) == 2) return "int16";
    if constexpr (sizeof(I) == 4) return "int32";
    return "int64";
  } else {
    if constexpr (sizeof(I) == 1) return "uint8";
    if constexpr (sizeof(I) == 2) return "uint16";
    if constexpr (sizeof(I) == 4) return "uint32";
    return "uint64";
  }
}

template <std::integral I>
requires(!std::same_as<I, bool>) platform::Error
    ReadValue(const nlohmann::json& j, std::string_view path, I* out, const Options& options) {
  constexpr std::string_view type = IntTypeName<I>();
  if (j.is_null()) return {};
  // Non-negative integers parse as unsigned, negative ones as signed.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (!std::in_range<I>(v)) return RangeError(path, type, options.wording);
    *out = static_cast<I>(v);
    return {};
  }
  if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    if (!std::in_range<I>(v)) return RangeError(path, type, options.wording);
    *out = static_cast<I>(v);
    return {};
  }
  if (j.is_number_float() && options.whole_floats) {
    double d = j.get<double>();
    if (!std::isfinite(d) || std::trunc(d) != d) return FractionError(path, type, options.wording);
    const double end = std::ldexp(1.0, std::numeric_limits<I>::digits);  // max + 1, exact
    const double lowest = std::is_signed_v<I> ? -end : 0.0;
    if (d < lowest || d >= end) return RangeError(path, type, options.wording);
    *out = static_cast<I>(d);
    return {};
  }
  return KindError(j, path, type, options.wording);
}

template <class T>
platform::Error ReadValue(const nlohmann::json& j, std::string_view path, std::vector<T>* out,
                          const Options& options) {
  if (j.is_null()) {
    out->clear();
    return {};
  }
  if (!j.is_array()) return KindError(j, path, "array", options.wording);
  std::vector<T> items(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    std::string item_path = std::string(path) + "[" + std::to_string(i) + "]";
    if (platform::Error err = json::ReadValue(j[i], item_path, &items[i], options)) return err;
  }
  *out = std::move(items);
  return {};
}

template <class T>
platform::Error ReadValue(const nlohmann::json& j, std::string_view path, std::optional<T>* out,
                          const Options& options) {
  if (j.is_null()) {
    out->reset();
    return {};
  }
  T value{};
  if (platform::Error err = json::ReadValue(j, path, &value, options)) return err;
  *out = std::move(value);
  return {};
}

// A record reads itself by its own side's options, not by those of the reader holding it.
template <class T>
platform::Error ReadValue(const nlohmann::json& j, std::string_view path, T* out, const Options&) {
  return ReadJSON(j, path, out);
}

}  // namespace tools::json
