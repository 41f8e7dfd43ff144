/*
 * Implements the per-request objects: header lookup on Request, header and body control on
 * Response, and the Context accessors that route steps use. Body::Read serves bytes already
 * buffered in ahead before reading from the source. Those bytes go to exactly one consumer:
 * ReadBody, ReadRest and ReadForm each set body.taken, so whichever runs first owns the body.
 * ReadForm streams multipart data into a MultipartReader, keeping text parts in memory and
 * spooling file parts to temporary files. Context also carries a key-value store that the log
 * helpers build on.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/file/file.h"
#include "platform/text.h"
#include "tools/api/internal.h"
#include "tools/api/multipart.h"

namespace tools::api {

namespace {

// Cap on the bytes of all text-part names and values in one form; file parts count only toward the
// body limit.
constexpr size_t kMaxFormValues = 1u << 20;
constexpr size_t kPiece = 256 * 1024;
// Spool files a killed server left where unnamed ones cannot be made are named so.
constexpr std::string_view kSpoolPrefix = "upload-";

platform::Error tooLarge(size_t limit) {
  return platform::Error(fmt::format("request body larger than {} bytes", limit));
}

}  // namespace

// Invalid or cut-off escapes are kept literally, so "%zz" and a trailing "%4" stay as they are.
// With plus_space, a literal '+' becomes a space, while "%2B" still gives '+'.
std::string PercentDecode(std::string_view s, bool plus_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_space && s[i] == '+' ? ' ' : s[i];
  }
  return out;
}

// ---- Request and Response ------------------------------------------------------

std::string_view Request::Header(std::string_view name) const {
  // Returns the first match, compared case-insensitively; an absent header gives the same empty
  // view as an empty one.
  for (const auto& [k, v] : headers) {
    if (platform::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

bool Request::Multipart() const {
  std::string_view type = Header("Content-Type");
  constexpr std::string_view kForm = "multipart/form-data";
  // A prefix test, so parameters such as "; boundary=..." after the type still match.
  return type.size() >= kForm.size() &&
         platform::EqualFoldASCII(type.substr(0, kForm.size()), kForm);
}

void Response::Set(std::string_view name, std::string_view value) {
  // Removes every header of that name, in any letter case, before adding one.
  Erase(name);
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::Erase(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return platform::EqualFoldASCII(h.first, name); });
}

void Response::SetText(int code, std::string text, std::string_view content_type) {
  // Clears a file body and content headers left by an earlier answer, for example a file response
  // later replaced by an error.
  ResetBody();
  status = code;
  body = std::move(text);
  Set("Content-Type", content_type);
}

void Response::SetFile(platform::file::Fd fd, uint64_t offset, uint64_t length) {
  CloseFile();
  body.clear();
  file = std::move(fd);
  file_offset = offset;
  file_length = length;
}

void Response::ResetBody() {
  CloseFile();
  body.clear();
  for (auto name : {"Content-Type", "Content-Length", "Content-Range", "Content-Disposition"}) {
    Erase(name);
  }
}

void Response::CloseFile() {
  file.Reset();
  file_offset = file_length = 0;
}

// ---- Body -------------------------------------------------------------------------

platform::Result<size_t> Body::Read(char* buf, size_t n) {
  // Bytes already buffered in ahead are served first. A single call reads from only one source, so
  // it may return fewer than n bytes.
  if (pos < ahead.size()) {
    size_t k = std::min(n, ahead.size() - pos);
    std::memcpy(buf, ahead.data() + pos, k);
    pos += k;
    return k;
  }
  if (complete || source == nullptr) return 0;
  auto got = source->Read(buf, n);
  // A zero read marks the body complete, so later calls return 0 without touching the source.
  if (got && *got == 0) complete = true;
  return got;
}

// ---- Form -------------------------------------------------------------------

FormFile::FormFile() = default;
FormFile::FormFile(FormFile&&) noexcept = default;
FormFile& FormFile::operator=(FormFile&&) noexcept = default;
FormFile::~FormFile() = default;

platform::Result<FormFile> FormFile::Spool(const std::filesystem::path& dir, std::string field,
                                           std::string filename, std::string content_type) {
  // path_ holds the path that ReadPath reports until Keep replaces it with dest.
  auto spool = platform::file::TempFile::CreateUnnamed((dir / kSpoolPrefix).string(),
                                                       "spool file in " + dir.string());
  if (!spool) return platform::Fail(spool.error());
  FormFile f;
  f.field = std::move(field);
  f.filename = std::move(filename);
  f.content_type = std::move(content_type);
  f.path_ = spool->ReadPath();
  f.spool_ = std::make_unique<platform::file::TempFile>(std::move(*spool));
  return f;
}

platform::Error FormFile::Append(std::string_view data) {
  if (platform::Error err = spool_->Write(data)) return err;
  size += data.size();
  return {};
}

platform::Error FormFile::Keep(const std::filesystem::path& dest, unsigned mode) const {
  // The mode is applied before Commit, so a chmod failure leaves the spool uncommitted.
  if (::fchmod(spool_->fd(), static_cast<mode_t>(mode)) != 0) {
    return platform::Error(fmt::format("chmod {}: {}", dest.string(), platform::ErrnoText(errno)));
  }
  if (platform::Error err = spool_->Commit(dest.string())) return err;
  path_ = dest;
  return {};
}

Form::Form(Form&&) noexcept = default;
Form& Form::operator=(Form&&) noexcept = default;
Form::~Form() = default;

platform::Result<size_t> RemoveLeftoverSpools(const std::filesystem::path& dir) {
  return platform::file::TempFile::RemoveLeftovers((dir / kSpoolPrefix).string());
}

// The first value wins; an absent field and an empty value both give an empty string.
std::string Form::Value(std::string_view field) const {
  for (const auto& [k, v] : values_) {
    if (k == field) return v;
  }
  return "";
}

std::vector<std::string> Form::Values(std::string_view field) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) {
    if (k == field) out.push_back(v);
  }
  return out;
}

const FormFile* Form::File(std::string_view field) const {
  for (const auto& f : files_) {
    if (f.field == field) return &f;
  }
  return nullptr;
}

// ---- Context ------------------------------------------------------------------

const std::string& Context::Method() const { return impl_.req.method; }

const std::string& Context::Path() const { return impl_.req.path; }

const std::string& Context::RouteName() const { return impl_.route_name; }

std::string Context::Header(std::string_view name) const {
  return std::string(impl_.req.Header(name));
}

std::string Context::Query(std::string_view key) const {
  // From the target's query alone: a token must never come from a form body.
  std::string_view rest = impl_.req.query;
  // Pairs are split at '&', and key from value at the first '='. Both are decoded with '+' as
  // space, and the first match wins: for "a=1&b=x+y", Query("b") is "x y", while a bare "b" gives
  // an empty string.
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    if (PercentDecode(pair.substr(0, eq), true) != key) continue;
    return eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
  }
  return "";
}

std::string Context::RemoteAddr() const {
  const std::string& ip = impl_.req.remote_ip;
  // IPv6 addresses are bracketed: "::1" with port 80 gives "[::1]:80".
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, impl_.req.remote_port);
  return fmt::format("{}:{}", ip, impl_.req.remote_port);
}

platform::Result<std::string> Context::ReadBody(size_t limit) {
  if (impl_.req.Multipart()) {
    return platform::Fail("multipart form where a plain body is expected");
  }
  Body& body = impl_.body;
  // taken is set before any check, so a second call, even one after a failure, returns an empty
  // body rather than an error.
  if (body.taken) return std::string();
  body.taken = true;
  if (!body.present) return std::string();
  // Too long: left unread; the server drops it after the route.
  if (body.length && *body.length > limit) return platform::Fail(tooLarge(limit));
  // Fast path: the whole body already sits in ahead, untouched, so it is moved out instead of
  // being copied piece by piece.
  if (body.complete && body.pos == 0) {
    if (body.ahead.size() > limit) return platform::Fail(tooLarge(limit));
    body.pos = body.ahead.size();
    return std::move(body.ahead);
  }
  std::string out;
  char piece[16 * 1024];
  for (;;) {
    auto n = body.Read(piece, sizeof piece);
    if (!n) return platform::Fail(platform::Error("reading the request body failed", n.error()));
    if (*n == 0) return out;
    // Checked before appending: with limit 100, 90 bytes already read and a 16-byte piece, the
    // read fails at 106.
    if (out.size() + *n > limit) return platform::Fail(tooLarge(limit));
    out.append(piece, *n);
  }
}

// Returns at most keep bytes, fewer if the body ends first; keep 0 reads nothing but still claims
// the body.
platform::Result<std::string> Context::ReadRest(size_t keep) {
  Body& body = impl_.body;
  if (body.taken) return std::string();
  body.taken = true;
  // Only what is kept is read here; the server drops the rest after the route.
  std::string kept;
  char piece[16 * 1024];
  while (kept.size() < keep) {
    auto n = body.Read(piece, std::min(sizeof piece, keep - kept.size()));
    if (!n) return platform::Fail(platform::Error("reading the request body failed", n.error()));
    if (*n == 0) break;
    kept.append(piece, *n);
  }
  return kept;
}

std::expected<Form, Error> Context::ReadForm(const std::filesystem::path& spool_dir) {
  // The client's form, its shape or its size: the parameter error.
  auto refused = [](platform::Error err) {
    return std::unexpected(NewError(kParamsInvalid, std::move(err)));
  };
  if (!impl_.req.Multipart()) return refused(platform::Error("request is not a multipart form"));
  Body& body = impl_.body;
  // A body that was already consumed is this server's mistake, not the client's, hence the
  // internal error.
  if (body.taken) {
    return std::unexpected(WithInternalError(platform::Error("request body already read")));
  }
  body.taken = true;
  auto boundary = MultipartReader::Boundary(impl_.req.Header("Content-Type"));
  if (!boundary) return refused(boundary.error());

  Form form;
  FormFile* file = nullptr;      // the file part being written, or nullptr
  std::string* value = nullptr;  // the text part being read, or nullptr
  size_t values_size = 0;        // of the text parts: names and values
  platform::Error own;           // a failure of this server's (a spool file), not the form's
  // Counts text-part names and values against kMaxFormValues.
  auto count = [&](size_t n) -> platform::Error {
    values_size += n;
    if (values_size > kMaxFormValues) return platform::Error("form values larger than 1 MiB");
    return {};
  };

  MultipartReader reader(
      *boundary,
      [&](const MultipartReader::Part& part) -> platform::Error {
        // Both pointers are cleared before each push, since a push may move the vector's elements
        // and leave an older pointer dangling.
        file = nullptr;
        value = nullptr;
        if (!part.File()) {
          if (platform::Error err = count(part.name.size())) return err;
          form.values_.emplace_back(part.name, "");
          value = &form.values_.back().second;
          return {};
        }
        auto spooled = FormFile::Spool(spool_dir, part.name, part.filename, part.content_type);
        // Assigning own marks the failure as the server's, so ReadForm answers with an internal
        // error.
        if (!spooled) return own = spooled.error();
        form.files_.push_back(std::move(*spooled));
        file = &form.files_.back();
        return {};
      },
      [&](std::string_view data) -> platform::Error {
        if (file != nullptr) {
          if (platform::Error err = file->Append(data)) return own = err;
          return {};
        }
        if (value != nullptr) {
          if (platform::Error err = count(data.size())) return err;
          value->append(data);
        }
        return {};
      });

  // The rest of a body left on a failure is dropped by the server after the route.
  std::vector<char> piece(kPiece);
  uint64_t total = 0;
  for (;;) {
    auto n = body.Read(piece.data(), piece.size());
    if (!n) return refused(platform::Error("reading the multipart form failed", n.error()));
    if (*n == 0) break;
    total += *n;
    // Checked before Feed, so a piece that crosses max_body is never parsed.
    if (total > impl_.max_body) return refused(tooLarge(impl_.max_body));
    if (platform::Error err = reader.Feed(std::string_view(piece.data(), *n))) {
      return own ? std::unexpected(WithInternalError(err)) : refused(err);
    }
  }
  // Errors reported by Finish are always treated as the client's.
  if (platform::Error err = reader.Finish()) return refused(err);
  return form;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  impl_.res.Set(name, value);
}

// Replaces the value of an existing key, or else appends one; the lookup is linear.
void Context::Set(std::string_view key, std::any value) {
  for (auto& [k, v] : impl_.values) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  impl_.values.emplace_back(std::string(key), std::move(value));
}

const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : impl_.values) {
    // An empty std::any counts as absent.
    if (k == key) return v.has_value() ? &v : nullptr;
  }
  return nullptr;
}

void Context::AddLog(std::initializer_list<std::string_view> lines) {
  // Each call copies the whole log list, appends the new lines and stores the list back under
  // kLogContentKey.
  std::vector<std::string> all = GetLogs();
  for (auto l : lines) all.emplace_back(l);
  Set(kLogContentKey, std::move(all));
}

void Context::AddLog(const std::vector<std::string>& lines) {
  std::vector<std::string> all = GetLogs();
  all.insert(all.end(), lines.begin(), lines.end());
  Set(kLogContentKey, std::move(all));
}

std::vector<std::string> Context::GetLogs() const {
  const auto* logs = Value<std::vector<std::string>>(kLogContentKey);
  // Returns a copy; when there are no logs it gives an empty list.
  return logs == nullptr ? std::vector<std::string>() : *logs;
}

}  // namespace tools::api
