/*
 * Builds and sends outbound HTTP requests. A Client holds a shared transport and a timeout; each
 * Request copies its Client and collects the method, URI, headers, query, and either a body or
 * multipart parts, plus the first error of a failing setter. Execution checks the method, URL and
 * headers, assembles an HTTPRequest, hands it to the transport's RoundTrip, sorts failures under
 * ErrExecute or ErrLocalResources, and keeps the reply body for the terminal operations. Helpers
 * canonicalize header names, form-encode values, open file sources for streaming, and make log
 * excerpts with secret values masked.
 */
#include "tools/request/request.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <istream>
#include <iterator>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "platform/text.h"
#include "tools/json/json.h"

namespace tools::request {

namespace {

// The HTTP token characters (tchar): digits, ASCII letters and the listed specials. These are used
// for both method names and header names.
bool IsTokenChar(unsigned char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSpecials.find(static_cast<char>(c)) != std::string_view::npos;
}

// CR, LF and NUL are rejected because they would split or end a header line.
bool ValidHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Unreserved bytes are kept, a space becomes '+', and every other byte becomes %XX in uppercase
// hex. For example, "x y/" gives "x+y%2F", and byte 0xE9 gives "%E9" (0xE9>>4 is 14, 'E'; 0xE9&15
// is 9).
void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
}

// Only the URL's shape is checked here; the text itself never reaches an error.
platform::Error CheckURL(const std::string& url) {
  // The handle is used only to parse the URL and is released before rc is examined, so neither
  // outcome keeps it. The error text describes the code only, not the URL.
  CURLU* u = curl_url();
  if (u == nullptr) return platform::Error("out of memory");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return platform::Error(curl_url_strerror(rc));
  return {};
}

// Matches a word anywhere in the name, ignoring ASCII case, so "accessToken", "apiKey" and
// "signature" all count as secret.
bool IsSecretName(std::string_view name) {
  static constexpr std::array<std::string_view, 6> kWords = {"token",  "passw", "pwd",
                                                             "secret", "sign",  "key"};
  std::string lower = platform::ToLowerASCII(name);
  for (std::string_view w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

// The characters of a bare name in form or query text, such as "pwd" in "pwd=x".
bool IsNameChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-' || c == '.';
}

// JSON whitespace, which is skipped on both sides of the separator.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Masks the value that follows a secret name at text[pos] (pos just after the name, and after
// its closing quote for a JSON key). Returns where scanning goes on.
size_t MaskValue(std::string_view text, size_t pos, std::string& out) {
  size_t i = pos;
  while (i < text.size() && IsSpace(text[i])) ++i;
  // With no ':' or '=' after the name, nothing is appended and pos is returned, so the caller
  // copies the following text as ordinary input.
  if (i >= text.size() || (text[i] != ':' && text[i] != '=')) return pos;
  ++i;
  while (i < text.size() && IsSpace(text[i])) ++i;
  // The separator and the spaces around it are copied as written.
  out.append(text.substr(pos, i - pos));
  // A quoted value is skipped two bytes at each backslash, so an escaped quote does not end it.
  // The whole string becomes "***", and an unterminated string consumes the rest of the text.
  if (i < text.size() && text[i] == '"') {
    size_t j = i + 1;
    while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
    out += "\"***\"";
    return j < text.size() ? j + 1 : text.size();
  }
  // A bare value ends at a delimiter or whitespace. For "token=abc&x=1", out gets "=" then "***",
  // and the returned index points at '&'.
  size_t j = i;
  while (j < text.size() && text[j] != ',' && text[j] != '&' && text[j] != '}' && text[j] != ']' &&
         text[j] != ';' && !IsSpace(text[j])) {
    ++j;
  }
  // An empty bare value, as in "key=&", is left empty rather than shown as masked.
  if (j > i) out += "***";
  return j;
}

}  // namespace

// Allocated once and never freed, so the reference stays valid even during static destruction;
// callers compare errors against this instance with Is.
const platform::Error& ErrExecute() {
  static const auto* err = new platform::Error("http execute request");
  return *err;
}

const platform::Error& ErrLocalResources() {
  // ErrExecute is its cause, so an error caused by this one also matches ErrExecute.
  static const auto* err = new platform::Error("no local resources for the exchange", ErrExecute());
  return *err;
}

// The size is read from fstat at open time and fixed from then on. Anything that is not a regular
// file is refused with EINVAL.
platform::Result<std::shared_ptr<const FileSource>> FileSource::Open(const std::string& path) {
  platform::file::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  // errno is read right after the failing call: open, then fstat. A file that opened and stat'ed
  // but is not regular maps to EINVAL.
  const int err = !fd                           ? errno
                  : ::fstat(fd.get(), &st) != 0 ? errno
                  : S_ISREG(st.st_mode)         ? 0
                                                : EINVAL;
  if (err != 0) return platform::Fail(fmt::format("open {}: {}", path, platform::ErrnoText(err)));
  return std::shared_ptr<const FileSource>(
      new FileSource(std::move(fd), static_cast<uint64_t>(st.st_size)));
}

// The descriptor is duplicated with close-on-exec, so the FileSource owns a descriptor of its own
// and the caller may close fd afterwards.
platform::Result<std::shared_ptr<const FileSource>> FileSource::Section(int fd, uint64_t offset,
                                                                        uint64_t length,
                                                                        const std::string& shown) {
  platform::file::Fd own(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!own) return platform::Fail(fmt::format("open {}: {}", shown, platform::ErrnoText(errno)));
  return std::shared_ptr<const FileSource>(new FileSource(std::move(own), length, offset));
}

// "x-api-key" gives "X-Api-Key": the letter after each '-' (and the first) is raised and every
// other letter is lowered. A name with any non-token byte, such as a space, is returned unchanged.
std::string CanonicalHeaderKey(std::string_view key) {
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Values is a std::map, so keys come out sorted, and a key is repeated once per value. {"b":["x
// y"],"a":["1","2"]} gives "a=1&a=2&b=x+y", and a key with an empty list adds nothing.
std::string EncodeValues(const Values& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& v : list) {
      if (!out.empty()) out += '&';
      AppendEscaped(out, key);
      out += '=';
      AppendEscaped(out, v);
    }
  }
  return out;
}

// Quoted strings and bare names are read as whole tokens. A token whose text is a secret name has
// the value after its ':' or '=' masked, so {"password":"p1"} becomes {"password":"***"} and
// "pwd=abc&x=1" becomes "pwd=***&x=1".
std::string SafeExcerpt(std::string_view body, size_t max_bytes) {
  std::string masked;
  masked.reserve(std::min(body.size(), max_bytes * 2) + 8);
  size_t i = 0;
  // Masking runs over the whole body so that a value cut at the end is never half shown.
  while (i < body.size()) {
    char c = body[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < body.size() && body[j] != '"') j += body[j] == '\\' ? 2 : 1;
      size_t end = std::min(j + 1, body.size());
      masked.append(body.substr(i, end - i));
      // Only a terminated string is checked as a name. A quoted value that is not followed by ':'
      // or '=' passes through unchanged, because MaskValue then returns its position.
      if (j < body.size() && IsSecretName(body.substr(i + 1, j - i - 1))) {
        i = MaskValue(body, end, masked);
      } else {
        i = end;
      }
      continue;
    }
    if (IsNameChar(static_cast<unsigned char>(c))) {
      size_t j = i;
      while (j < body.size() && IsNameChar(static_cast<unsigned char>(body[j]))) ++j;
      masked.append(body.substr(i, j - i));
      i = IsSecretName(body.substr(i, j - i)) ? MaskValue(body, j, masked) : j;
      continue;
    }
    // Any other byte (punctuation, space, non-ASCII) is copied one at a time.
    masked += c;
    ++i;
  }
  // The length limit applies to the masked text, so masking can never push a secret past the cut.
  if (masked.size() <= max_bytes) return masked;
  size_t cut = max_bytes;
  // Never end inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(masked[cut]) & 0xC0) == 0x80) --cut;
  masked.resize(cut);
  masked += "...";
  return masked;
}

// Each option returns a closure that sets one field; NewClient applies them in order.
Option WithTimeout(std::chrono::milliseconds timeout) {
  return [timeout](Options& o) { o.timeout = timeout; };
}
Option KeepAlive(std::chrono::milliseconds period) {
  return [period](Options& o) { o.keep_alive = period; };
}
Option WithTransport(std::shared_ptr<RoundTripper> transport) {
  return [transport = std::move(transport)](Options& o) { o.transport = transport; };
}
Option WithCAFile(std::string path) {
  return [path = std::move(path)](Options& o) { o.ca_file = path; };
}

// Without a given transport each Client builds its own, so clients from separate NewClient calls
// do not share connections, while copies of one Client do.
Client::Client(const Options& options)
    : transport_(
          options.transport
              ? options.transport
              : NewTransport(options.keep_alive, options.max_idle_conns_per_host, options.ca_file)),
      timeout_(options.timeout) {}

// Empty std::function options are skipped rather than called.
Client NewClient(std::initializer_list<Option> options) {
  Options o;
  for (const Option& opt : options) {
    if (opt) opt(o);
  }
  return Client(o);
}

// The Request holds a copy of the Client, so it keeps the transport alive even if this Client goes
// away.
Request Client::Head(std::string uri) const { return Request(*this, "HEAD", std::move(uri)); }
Request Client::Get(std::string uri) const { return Request(*this, "GET", std::move(uri)); }
Request Client::Post(std::string uri) const { return Request(*this, "POST", std::move(uri)); }
Request Client::Put(std::string uri) const { return Request(*this, "PUT", std::move(uri)); }
Request Client::Delete(std::string uri) const { return Request(*this, "DELETE", std::move(uri)); }

Request::Request(const Client& cli, std::string method, std::string uri)
    : cli_(cli), method_(std::move(method)), uri_(std::move(uri)) {}

// A later failure replaces an earlier recorded one.
void Request::fail(std::string_view step, std::string_view cause) {
  err_ = platform::Error(fmt::format("{}: {}", step, cause));
}

// All earlier values for the name are replaced; "content-type" and "Content-Type" land in the same
// entry.
Request& Request::SetHeader(std::string_view key, std::string value) {
  header_[CanonicalHeaderKey(key)] = {std::move(value)};
  return *this;
}

// For example, user "a" and password "b" give "Basic YTpi", the Base64 of "a:b".
Request& Request::SetBasicAuth(std::string_view user, std::string_view password) {
  std::string pair = fmt::format("{}:{}", user, password);
  return SetHeader("Authorization", "Basic " + platform::Base64Encode(pair));
}

Request& Request::WithContext(std::stop_token stop) {
  ctx_ = std::move(stop);
  return *this;
}

Request& Request::WithResponseWhenFail() {
  with_response_when_fail_ = true;
  return *this;
}

// A second call replaces the first; the values are only encoded and appended to the URL in
// execute.
Request& Request::Query(Values values) {
  query_ = std::move(values);
  return *this;
}

// Body also clears any multipart parts, so the form replaces an earlier file.
Request& Request::Form(const Values& values) {
  SetHeader("Content-Type", "application/x-www-form-urlencoded");
  return Body(EncodeValues(values));
}

// An encoding exception is recorded and leaves the body and headers as they were; execute then
// returns the error without sending.
Request& Request::JSON(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = tools::json::Dump(value);
  } catch (const nlohmann::json::exception& e) {
    fail("request Encode", fmt::format("json: cannot encode value (error {})", e.id));
    return *this;
  }
  text += '\n';
  SetHeader("Content-Type", "application/json; charset=utf-8");
  return Body(std::move(text));
}

Request& Request::JSON(std::nullptr_t) {
  SetHeader("Content-Type", "application/json; charset=utf-8");
  return Body("");
}

// Clears the multipart parts, just as multipart() clears the body, so the last body setter wins.
Request& Request::Body(std::string body) {
  body_ = std::move(body);
  multipart_.clear();
  return *this;
}

// The file part comes first and always gets the octet-stream type. Each field then becomes one
// part holding its first value, or empty data for an empty list, in sorted key order.
Request& Request::multipart(MultipartPart file_part, const Values* fields) {
  std::vector<MultipartPart> parts;
  file_part.content_type = "application/octet-stream";
  parts.push_back(std::move(file_part));
  if (fields != nullptr) {
    for (const auto& [key, values] : *fields) {
      parts.push_back({key, "", "", values.empty() ? std::string() : values.front(), nullptr});
    }
  }
  multipart_ = std::move(parts);
  body_.reset();
  // The transport adds the boundary it picks.
  SetHeader("Content-Type", "multipart/form-data");
  return *this;
}

namespace {

// The read that hits the end fails but sets gcount to the bytes it did read, and the loop
// condition still appends those. Only badbit, not eof, counts as a failed read.
std::optional<std::string> ReadAll(std::istream& reader) {
  // istream::read turns a failing source into badbit instead of letting it throw.
  std::string data;
  // The 64 KiB chunk lives on the stack.
  char chunk[65536];
  while (reader.read(chunk, sizeof(chunk)) || reader.gcount() > 0) {
    data.append(chunk, static_cast<size_t>(reader.gcount()));
  }
  if (reader.bad()) return std::nullopt;
  return data;
}

}  // namespace

// On a read error nothing is attached, and the request keeps its earlier body.
Request& Request::File(std::string field, std::string file_name, std::istream& reader) {
  std::optional<std::string> data = ReadAll(reader);
  if (!data) {
    fail("copy file", "read error");
    return *this;
  }
  return multipart({std::move(field), std::move(file_name), "", std::move(*data), nullptr},
                   nullptr);
}

Request& Request::FileWithBytes(std::string field, std::string file_name, std::string bytes) {
  return multipart({std::move(field), std::move(file_name), "", std::move(bytes), nullptr},
                   nullptr);
}

Request& Request::FileWithFields(std::string field, std::string file_name, std::istream& reader,
                                 const Values& fields) {
  std::optional<std::string> data = ReadAll(reader);
  if (!data) {
    fail("copy file", "read error");
    return *this;
  }
  return multipart({std::move(field), std::move(file_name), "", std::move(*data), nullptr},
                   &fields);
}

// A null file records "create form file: no file" instead of sending an empty part.
Request& Request::FileWithFields(std::string field, std::string file_name,
                                 std::shared_ptr<const FileSource> file, const Values& fields) {
  if (!file) {
    fail("create form file", "no file");
    return *this;
  }
  return multipart({std::move(field), std::move(file_name), "", "", std::move(file)}, &fields);
}

// A setter's recorded error is returned first, so nothing is validated or sent.
platform::Error Request::execute() {
  if (err_) return err_;

  HTTPRequest req;
  req.method = method_;
  req.url = uri_;
  // '&' is used when the URI already has a query. For example, "/a?x=1" with {"t":["v"]} gives
  // "/a?x=1&t=v", and an empty encoding adds nothing.
  if (query_) {
    std::string encoded = EncodeValues(*query_);
    if (!encoded.empty()) {
      req.url += uri_.find('?') == std::string::npos ? '?' : '&';
      req.url += encoded;
    }
  }
  // The method, the URL and each header are all checked before the transport is called; none of
  // these errors quote the URL.
  for (unsigned char c : method_) {
    if (!IsTokenChar(c)) return platform::Error("http new request: invalid method");
  }
  if (method_.empty()) return platform::Error("http new request: invalid method");
  if (platform::Error err = CheckURL(req.url)) {
    return platform::Error::Wrap("http new request: ", err);
  }
  // An empty name, a non-token byte in the name, or CR, LF or NUL in any value rejects the
  // request. The error quotes the name only, never the values.
  for (const auto& [key, values] : header_) {
    bool ok = !key.empty();
    for (unsigned char c : key) ok = ok && IsTokenChar(c);
    for (const std::string& v : values) ok = ok && ValidHeaderValue(v);
    if (!ok) {
      return platform::Error(
          fmt::format("http new request: invalid header field for {}", platform::Quote(key)));
    }
  }
  req.header = header_;
  // Sent once: the parts are handed over rather than copied.
  req.multipart = std::move(multipart_);
  if (body_) {
    req.has_body = true;
    req.body = *body_;
  }
  // The client's timeout and the caller's stop token travel with the exchange to the transport.
  req.timeout = cli_.timeout_;
  req.stop = ctx_;

  platform::Result<HTTPResponse> resp = cli_.transport_->RoundTrip(req);
  if (!resp) {
    // The cause stays ErrLocalResources only when the transport's error matches it; every other
    // failure is filed under ErrExecute.
    const platform::Error& cause =
        resp.error().Is(ErrLocalResources()) ? ErrLocalResources() : ErrExecute();
    return platform::Error(fmt::format("http execute request: {}", resp.error().Message()), cause);
  }
  response_ = std::move(*resp);
  // A body that was read only in part is an error, whatever the status.
  if (response_->body_error) return platform::Error::Wrap("read body: ", response_->body_error);

  int status = response_->status;
  // Statuses 200 through 300, or any status after WithResponseWhenFail, count as success.
  // Otherwise the error quotes a masked excerpt of the body, and Response() still shows the
  // status.
  if (with_response_when_fail_ || (status >= 200 && status <= 300)) {
    resp_body_ = std::move(response_->body);
    return {};
  }
  return platform::Error(fmt::format("http response rrr: method: {}. status code: {}, body: {}",
                                     method_, status, SafeExcerpt(response_->body)));
}

// On a decode failure a masked excerpt of the body is logged at debug level, and the error is
// wrapped with "unmarshal response: ".
platform::Error Request::decodeWith(
    const std::function<platform::Error(std::string_view)>& decode) {
  if (platform::Error err = execute()) return err;
  if (platform::Error err = decode(resp_body_)) {
    platform::log::Debugf("response: {}", SafeExcerpt(resp_body_));
    return platform::Error::Wrap("unmarshal response: ", err);
  }
  return {};
}

// Returns a copy of the kept body; Request still holds its own copy.
platform::Result<std::string> Request::ToString() {
  if (platform::Error err = execute()) return platform::Fail(err);
  return resp_body_;
}

// Copies the body byte for byte into a new vector.
platform::Result<std::vector<uint8_t>> Request::ToBytes() {
  if (platform::Error err = execute()) return platform::Fail(err);
  return std::vector<uint8_t>(resp_body_.begin(), resp_body_.end());
}

}  // namespace tools::request
