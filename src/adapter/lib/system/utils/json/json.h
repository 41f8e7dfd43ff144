// The adapter's JSON codec: JSON text (RFC 8259) for records that describe
// their fields, with the tags of the common tag-driven codecs
// (`json:"name,omitempty,string"`, "-" leaves a field out) and the
// field-skip tag `invalid`: a field tagged omitempty whose value equals its
// invalid text is left out, and no emptiness test is made for it.
//
// A record describes itself in a function found by argument-dependent
// lookup, its fields in declaration order:
//
//   void JSONFields(json::Fields<APPStateInfo>& f) {
//     f.Embed<MsgHead>("MsgHead");  // a base record: its fields are promoted
//     f.Field<&APPStateInfo::State>("State", R"(json:"state" invalid:"none")");
//   }
//
// Field names that start with an upper-case letter are published; only
// published fields take part (an embedded record's published fields are
// promoted even when its own name is not). Among fields with the same key the
// shallowest wins, a tagged one beating an untagged one at the same depth;
// two equal candidates drop the key.
//
// Values: bool, integers, float and double, std::string, Number,
// std::vector (std::vector<uint8_t> as base64), std::array, std::map with
// text or integer keys, std::optional, std::shared_ptr and std::unique_ptr
// (absent or null: JSON null), records, and types with the hooks
// MarshalJSON / UnmarshalJSON / MarshalText / UnmarshalText (returning
// platform::Result<std::string> and platform::Error). Other types do not
// compile.
//
// Include this header only in .cpp files: it brings nlohmann JSON with it.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "tools/json/json.h"

namespace adapter::lib::system::utils::json {

// Documents nested deeper are refused before they are decoded.
inline constexpr int kMaxDepth = 1000;

// One JSON number literal, kept as text.
class Number {
 public:
  Number() = default;
  explicit Number(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  platform::Result<double> Float64() const;
  platform::Result<int64_t> Int64() const;
  friend bool operator==(const Number&, const Number&) = default;

 private:
  std::string text_;
};

// Appends src with <, > and & as \u003c, \u003e and \u0026 and U+2028,
// U+2029 as \u2028, \u2029.
void HTMLEscape(std::string* dst, std::string_view src);

// Appends s as one JSON string the way the codec writes texts: HTML
// characters, U+2028 and U+2029 escaped, bytes outside UTF-8 as \ufffd,
// control characters but \n, \r and \t as \u00XX. short_controls writes
// backspace and form feed as \b and \f instead, as the platform's writer does.
void AppendQuoted(std::string* out, std::string_view s, bool short_controls = false);

template <class T>
class Fields;

template <class T>
platform::Result<std::string> Marshal(const T& value);

template <class T>
platform::Error Unmarshal(std::string_view data, T* target);
platform::Error Unmarshal(std::string_view data, std::nullptr_t target);
template <class T>
requires(!std::is_pointer_v<T>) platform::Error Unmarshal(std::string_view data, const T& target);

// ---- Internals ----------------------------------------------------------------

namespace detail {

// The state of one Marshal call: the first error stops it.
struct Encoder {
  std::string out;
  platform::Error err;
  int ptr_level = 0;
  std::unordered_set<const void*> ptr_seen;
};

// The state of one Unmarshal call: values of the wrong kind are passed over
// and the first such error is returned at the end.
struct Decoder {
  platform::Error first;
  void Save(platform::Error err) {
    if (!first) first = std::move(err);
  }
};

using JSON = nlohmann::json;

const tools::json::Options& ReaderOptions();

// What the codec does with one type, reached through a pointer to a value.
struct ValueOps {
  std::string (*name)();
  bool quotable;  // the option string applies
  void (*encode)(Encoder& e, const void* v, bool quoted);
  bool (*empty)(const void* v);
  bool (*skip)(const void* v, std::string_view text);
  void (*decode)(Decoder& d, const JSON& j, void* v, bool quoted, const std::string& path);
};

// From a record to one of its fields (or to an embedded record).
struct Step {
  // Null when a null embedded pointer lies on the way.
  const void* (*read)(const void* record);
  // Makes a null embedded pointer on the way.
  void* (*write)(void* record);
};

struct RawRecord;

// A field as its record describes it.
struct RawField {
  std::string name;
  std::string tag;
  Step value{};
  const ValueOps* ops = nullptr;
  // Embedded records: the step into the record (through its pointer) and
  // its description.
  bool embedded = false;
  Step inner{};
  const RawRecord* (*record)() = nullptr;
};

struct RawRecord {
  std::string (*name)();
  std::vector<RawField> fields;
};

// A field as the codec writes and reads it.
struct Field {
  std::string name;
  std::string key;  // quoted, with its colon
  bool tagged = false;
  std::vector<int> index;
  std::vector<Step> path;  // from the outer record to the value
  const ValueOps* ops = nullptr;
  bool omit_empty = false;
  bool quoted = false;
  bool skip = false;
  std::string skip_value;
};

struct FieldTable {
  std::vector<Field> fields;
};

FieldTable BuildTable(const RawRecord& record);
void EncodeRecord(Encoder& e, const void* record, const FieldTable& table);
void DecodeRecord(Decoder& d, const JSON& j, void* record, const FieldTable& table,
                  const std::string& type, const std::string& path);

// "pkg.Name" of a record or hook type, from its mangled name.
std::string RecordTypeName(const char* mangled);

void EncodeBool(Encoder& e, bool v, bool quoted);
void EncodeInt(Encoder& e, int64_t v, bool quoted);
void EncodeUint(Encoder& e, uint64_t v, bool quoted);
void EncodeFloat(Encoder& e, double v, int bits, bool quoted);
void EncodeString(Encoder& e, std::string_view v, bool quoted);
void EncodeNumber(Encoder& e, const Number& v, bool quoted);
void EncodeBytes(Encoder& e, std::string_view bytes);
void EncodeHookJSON(Encoder& e, const platform::Result<std::string>& r, const std::string& type);
void EncodeHookText(Encoder& e, const platform::Result<std::string>& r, const std::string& type);
// Pointer bookkeeping for cycles: false when p is already being written.
bool EnterPointer(Encoder& e, const void* p, const std::string& type);
void LeavePointer(Encoder& e, const void* p);

bool SkipBool(bool v, std::string_view text);
bool SkipInt(int64_t v, std::string_view text);
bool SkipUint(uint64_t v, std::string_view text);
bool SkipFloat(double v, std::string_view text);

void KindError(Decoder& d, const JSON& j, const std::string& path, const std::string& type);
void RangeError(Decoder& d, const std::string& path, const std::string& type);
void DecodeFloat(Decoder& d, const JSON& j, float* v, const std::string& path);
void DecodeNumber(Decoder& d, const JSON& j, Number* v, const std::string& path);
void DecodeBytes(Decoder& d, const JSON& j, std::vector<uint8_t>* v, const std::string& path);
// The reader's own rules for texts, bools, integers and doubles.
template <class T>
void DecodeChecked(Decoder& d, const JSON& j, T* v, const std::string& path) {
  if (platform::Error err = tools::json::ReadValue(j, path, v, ReaderOptions())) {
    d.Save(std::move(err));
  }
}
// The content of a string written under the option string, parsed; nullopt
// when it holds no scalar (the error is saved).
std::optional<JSON> Unquote(Decoder& d, const JSON& j, const std::string& path,
                            const std::string& type);
platform::Result<JSON> Parse(std::string_view data);
std::string MemberPath(std::string_view parent, std::string_view key);
std::string IndexPath(std::string_view parent, size_t i);
// Integer map keys.
bool ParseKey(std::string_view text, bool is_signed, int64_t* s, uint64_t* u);

template <class T>
inline constexpr bool kFalse = false;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsSmartPtr : std::false_type {};
template <class T>
struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class K, class V, class H, class E, class A>
struct IsMap<std::unordered_map<K, V, H, E, A>> : std::true_type {};

template <class T>
concept Record = requires(Fields<T>& f) {
  JSONFields(f);
};
template <class T>
concept HasMarshalJSON = requires(const T& v) {
  { v.MarshalJSON() } -> std::same_as<platform::Result<std::string>>;
};
template <class T>
concept HasMarshalText = requires(const T& v) {
  { v.MarshalText() } -> std::same_as<platform::Result<std::string>>;
};
template <class T>
concept HasUnmarshalJSON = requires(T& v, std::string_view s) {
  { v.UnmarshalJSON(s) } -> std::same_as<platform::Error>;
};
template <class T>
concept HasUnmarshalText = requires(T& v, std::string_view s) {
  { v.UnmarshalText(s) } -> std::same_as<platform::Error>;
};
template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;
template <class T>
concept Float = std::same_as<T, float> || std::same_as<T, double>;
template <class T>
concept Scalar = std::same_as<T, bool> || Integer<T> || Float<T> || std::same_as<T, std::string> ||
    std::same_as<T, Number>;

template <class T>
const ValueOps* OpsOf();
template <class T>
const RawRecord* RawOf();
template <class T>
const FieldTable& TableOf();

template <class T>
struct Pointee;
template <class T>
struct Pointee<std::optional<T>> {
  using type = T;
};
template <class T>
struct Pointee<std::shared_ptr<T>> {
  using type = T;
};
template <class T, class D>
struct Pointee<std::unique_ptr<T, D>> {
  using type = T;
};

template <class T>
std::string TypeName() {
  if constexpr (HasMarshalJSON<T> || HasMarshalText<T> || Record<T>) {
    return RecordTypeName(typeid(T).name());
  } else if constexpr (std::same_as<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (Float<T>) {
    return sizeof(T) == 4 ? "float32" : "float64";
  } else if constexpr (std::same_as<T, std::string>) {
    return "string";
  } else if constexpr (std::same_as<T, Number>) {
    return "json.Number";
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    return "*" + TypeName<typename Pointee<T>::type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else if constexpr (IsArray<T>::value) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeName<typename T::value_type>();
  } else if constexpr (IsMap<T>::value) {
    return "map[" + TypeName<typename T::key_type>() + "]" + TypeName<typename T::mapped_type>();
  } else {
    static_assert(kFalse<T>, "json: unsupported type");
  }
}

template <class T>
bool Quotable() {
  if constexpr (HasMarshalJSON<T> || HasMarshalText<T>) {
    return false;
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    return Scalar<typename Pointee<T>::type>;
  } else {
    return Scalar<T>;
  }
}

template <class T>
void Encode(Encoder& e, const T& v, bool quoted) {
  if (e.err) return;
  if constexpr (HasMarshalJSON<T>) {
    EncodeHookJSON(e, v.MarshalJSON(), TypeName<T>());
  } else if constexpr (HasMarshalText<T>) {
    EncodeHookText(e, v.MarshalText(), TypeName<T>());
  } else if constexpr (std::same_as<T, bool>) {
    EncodeBool(e, v, quoted);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    EncodeInt(e, v, quoted);
  } else if constexpr (Integer<T>) {
    EncodeUint(e, v, quoted);
  } else if constexpr (Float<T>) {
    EncodeFloat(e, static_cast<double>(v), sizeof(T) == 4 ? 32 : 64, quoted);
  } else if constexpr (std::same_as<T, std::string>) {
    EncodeString(e, v, quoted);
  } else if constexpr (std::same_as<T, Number>) {
    EncodeNumber(e, v, quoted);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) {
      e.out += "null";
    } else {
      Encode(e, *v, quoted);
    }
  } else if constexpr (IsSmartPtr<T>::value) {
    if (!v) {
      e.out += "null";
      return;
    }
    if (!EnterPointer(e, v.get(), TypeName<T>())) return;
    Encode(e, *v, quoted);
    LeavePointer(e, v.get());
  } else if constexpr (std::same_as<T, std::vector<uint8_t>>) {
    EncodeBytes(e, std::string_view(reinterpret_cast<const char*>(v.data()), v.size()));
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    e.out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) e.out += ',';
      first = false;
      Encode(e, item, false);
      if (e.err) return;
    }
    e.out += ']';
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    static_assert(std::same_as<K, std::string> || Integer<K>, "json: unsupported map key type");
    // Keys in byte order of their texts: 10 before 9.
    std::vector<std::pair<std::string, const typename T::mapped_type*>> items;
    items.reserve(v.size());
    for (const auto& [k, val] : v) {
      if constexpr (std::same_as<K, std::string>) {
        items.emplace_back(k, &val);
      } else {
        items.emplace_back(std::to_string(k), &val);
      }
    }
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    e.out += '{';
    bool first = true;
    for (const auto& [k, val] : items) {
      if (!first) e.out += ',';
      first = false;
      AppendQuoted(&e.out, k);
      e.out += ':';
      Encode(e, *val, false);
      if (e.err) return;
    }
    e.out += '}';
  } else if constexpr (Record<T>) {
    EncodeRecord(e, &v, TableOf<T>());
  } else {
    static_assert(kFalse<T>, "json: unsupported type");
  }
}

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (HasMarshalJSON<T> || HasMarshalText<T> || Record<T>) {
    return false;
  } else if constexpr (std::same_as<T, bool>) {
    return !v;
  } else if constexpr (Integer<T> || Float<T>) {
    return v == 0;
  } else if constexpr (std::same_as<T, Number>) {
    return v.String().empty();
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    return !v;
  } else if constexpr (IsArray<T>::value) {
    return std::tuple_size_v<T> == 0;
  } else {
    return v.empty();
  }
}

template <class T>
bool IsSkipValue(const T& v, std::string_view text) {
  if constexpr (HasMarshalJSON<T> || HasMarshalText<T> || Record<T>) {
    return false;
  } else if constexpr (std::same_as<T, bool>) {
    return SkipBool(v, text);
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    return SkipInt(v, text);
  } else if constexpr (Integer<T>) {
    return SkipUint(v, text);
  } else if constexpr (Float<T>) {
    return SkipFloat(static_cast<double>(v), text);
  } else if constexpr (std::same_as<T, std::string>) {
    return v == text;
  } else if constexpr (std::same_as<T, Number>) {
    return v.String() == text;
  } else {
    return false;
  }
}

template <class T>
void Decode(Decoder& d, const JSON& j, T* v, bool quoted, const std::string& path) {
  if constexpr (HasUnmarshalJSON<T>) {
    if (platform::Error err = v->UnmarshalJSON(j.dump())) d.Save(std::move(err));
  } else if constexpr (HasUnmarshalText<T>) {
    if (!j.is_string()) return KindError(d, j, path, TypeName<T>());
    if (platform::Error err = v->UnmarshalText(j.get_ref<const std::string&>())) {
      d.Save(std::move(err));
    }
  } else if constexpr (IsOptional<T>::value || IsSmartPtr<T>::value) {
    using P = typename Pointee<T>::type;
    if (j.is_null()) {
      v->reset();
      return;
    }
    if (!*v) {
      if constexpr (IsOptional<T>::value) {
        v->emplace();
      } else if constexpr (std::same_as<T, std::shared_ptr<P>>) {
        *v = std::make_shared<P>();
      } else {
        *v = std::make_unique<P>();
      }
    }
    Decode(d, j, &**v, quoted, path);
  } else if constexpr (Scalar<T>) {
    if (quoted && !j.is_null()) {
      std::optional<JSON> inner = Unquote(d, j, path, TypeName<T>());
      if (inner) Decode(d, *inner, v, false, path);
      return;
    }
    if constexpr (std::same_as<T, float>) {
      DecodeFloat(d, j, v, path);
    } else if constexpr (std::same_as<T, Number>) {
      DecodeNumber(d, j, v, path);
    } else {
      DecodeChecked(d, j, v, path);
    }
  } else if constexpr (std::same_as<T, std::vector<uint8_t>>) {
    DecodeBytes(d, j, v, path);
  } else if constexpr (IsVector<T>::value) {
    if (j.is_null()) return v->clear();
    if (!j.is_array()) return KindError(d, j, path, TypeName<T>());
    // Elements already there are decoded into, as the common codecs do.
    v->resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) Decode(d, j[i], &(*v)[i], false, IndexPath(path, i));
  } else if constexpr (IsArray<T>::value) {
    if (j.is_null()) return;
    if (!j.is_array()) return KindError(d, j, path, TypeName<T>());
    for (size_t i = 0; i < v->size(); ++i) {
      if (i < j.size()) {
        Decode(d, j[i], &(*v)[i], false, IndexPath(path, i));
      } else {
        (*v)[i] = typename T::value_type{};
      }
    }
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    if (j.is_null()) return v->clear();
    if (!j.is_object()) return KindError(d, j, path, TypeName<T>());
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string item_path = MemberPath(path, it.key());
      typename T::mapped_type item{};
      Decode(d, it.value(), &item, false, item_path);
      if constexpr (std::same_as<K, std::string>) {
        (*v)[it.key()] = std::move(item);
      } else {
        int64_t s = 0;
        uint64_t u = 0;
        if (!ParseKey(it.key(), std::is_signed_v<K>, &s, &u) ||
            (std::is_signed_v<K> ? !std::in_range<K>(s) : !std::in_range<K>(u))) {
          RangeError(d, item_path, TypeName<K>());
          continue;
        }
        (*v)[std::is_signed_v<K> ? static_cast<K>(s) : static_cast<K>(u)] = std::move(item);
      }
    }
  } else if constexpr (Record<T>) {
    DecodeRecord(d, j, v, TableOf<T>(), TypeName<T>(), path);
  } else {
    static_assert(kFalse<T>, "json: unsupported type");
  }
}

template <class T>
const ValueOps* OpsOf() {
  static const ValueOps ops{
      &TypeName<T>,
      Quotable<T>(),
      [](Encoder& e, const void* v, bool quoted) { Encode(e, *static_cast<const T*>(v), quoted); },
      [](const void* v) { return IsEmpty(*static_cast<const T*>(v)); },
      [](const void* v, std::string_view text) {
        return IsSkipValue(*static_cast<const T*>(v), text);
      },
      [](Decoder& d, const JSON& j, void* v, bool quoted, const std::string& path) {
        Decode(d, j, static_cast<T*>(v), quoted, path);
      },
  };
  return &ops;
}

template <class M>
struct MemberOf;
template <class C, class V>
struct MemberOf<V C::*> {
  using Class = C;
  using Value = V;
};

}  // namespace detail

// The description of a record type's fields, in declaration order. tag is a
// field tag in the usual form: `json:"name,omitempty" invalid:"0"`.
template <class T>
class Fields {
 public:
  // A member of T (or of one of its bases).
  template <auto M>
  Fields& Field(std::string_view name, std::string_view tag = {}) {
    using V = typename detail::MemberOf<decltype(M)>::Value;
    detail::RawField f;
    f.name = name;
    f.tag = tag;
    f.value = {[](const void* r) -> const void* { return &(static_cast<const T*>(r)->*M); },
               [](void* r) -> void* { return &(static_cast<T*>(r)->*M); }};
    f.ops = detail::OpsOf<V>();
    raw_.fields.push_back(std::move(f));
    return *this;
  }

  // A base record of T, embedded: its fields are promoted.
  template <class B>
  requires std::derived_from<T, B> && detail::Record<B> Fields& Embed(std::string_view name,
                                                                      std::string_view tag = {}) {
    detail::RawField f;
    f.name = name;
    f.tag = tag;
    f.value = {[](const void* r) -> const void* {
                 return static_cast<const B*>(static_cast<const T*>(r));
               },
               [](void* r) -> void* { return static_cast<B*>(static_cast<T*>(r)); }};
    f.ops = detail::OpsOf<B>();
    f.embedded = true;
    f.inner = f.value;
    f.record = &detail::RawOf<B>;
    raw_.fields.push_back(std::move(f));
    return *this;
  }

  // A std::shared_ptr or std::unique_ptr member to a record, embedded: its
  // fields are promoted; a null pointer leaves them out when writing and is
  // made when reading one of them.
  template <auto M>
  Fields& EmbedPtr(std::string_view name, std::string_view tag = {}) {
    using P = typename detail::MemberOf<decltype(M)>::Value;
    using B = typename detail::Pointee<P>::type;
    static_assert(detail::IsSmartPtr<P>::value && detail::Record<B>);
    Field<M>(name, tag);
    detail::RawField& f = raw_.fields.back();
    f.embedded = true;
    f.inner = {[](const void* r) -> const void* { return (static_cast<const T*>(r)->*M).get(); },
               [](void* r) -> void* {
                 P& p = static_cast<T*>(r)->*M;
                 if (!p) {
                   if constexpr (std::same_as<P, std::shared_ptr<B>>) {
                     p = std::make_shared<B>();
                   } else {
                     p = std::make_unique<B>();
                   }
                 }
                 return p.get();
               }};
    f.record = &detail::RawOf<B>;
    return *this;
  }

  detail::RawRecord Take() && { return std::move(raw_); }

 private:
  detail::RawRecord raw_{&detail::TypeName<T>, {}};
};

namespace detail {

template <class T>
const RawRecord* RawOf() {
  static const RawRecord raw = [] {
    Fields<T> f;
    JSONFields(f);
    return std::move(f).Take();
  }();
  return &raw;
}

// Built once per type and kept for the life of the process.
template <class T>
const FieldTable& TableOf() {
  static const FieldTable table = BuildTable(*RawOf<T>());
  return table;
}

}  // namespace detail

// Writes value as JSON with HTML escaping on, no whitespace and no trailing
// newline. The first error stops the call and no bytes are returned:
// "json: unsupported value: NaN", "json: unsupported value: encountered a
// cycle via *T", "json: error calling MarshalJSON for type T: ...".
template <class T>
platform::Result<std::string> Marshal(const T& value) {
  detail::Encoder e;
  detail::Encode(e, value, false);
  if (e.err) return platform::Fail(std::move(e.err));
  return std::move(e.out);
}

// Checks the whole of data first, then decodes it into *target: object keys
// match a field's key exactly, else regardless of ASCII case; unknown keys
// are skipped; a value of the wrong kind is passed over and the first such
// error is returned at the end (members are read in the byte order of their
// keys). Error texts never quote the document.
template <class T>
platform::Error Unmarshal(std::string_view data, T* target) {
  auto j = detail::Parse(data);
  if (!j) return j.error();
  if (target == nullptr) {
    return platform::Error("json: Unmarshal(nil *" + detail::TypeName<T>() + ")");
  }
  detail::Decoder d;
  detail::Decode(d, *j, target, false, "");
  return d.first;
}

template <class T>
requires(!std::is_pointer_v<T>) platform::Error Unmarshal(std::string_view data, const T&) {
  auto j = detail::Parse(data);
  if (!j) return j.error();
  return platform::Error("json: Unmarshal(non-pointer " + detail::TypeName<T>() + ")");
}

}  // namespace adapter::lib::system::utils::json
