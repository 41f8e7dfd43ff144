#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "tools/api/internal.h"

namespace tools::api {

namespace {

constexpr size_t kMaxFormValues = 1u << 20;

// A body is on the wire only when its length says so or it comes chunked;
// asking the library for a body that has neither would wait for the peer
// to close.
uint64_t contentLength(const httplib::Request& req) {
  return req.get_header_value<uint64_t>("Content-Length");
}

bool hasBody(const httplib::Request& req) {
  if (req.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) return true;
  return contentLength(req) > 0;
}

bool writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool Context::Impl::ReadRaw(const std::function<bool(const char*, size_t)>& receiver) {
  if (!req.is_multipart_form_data()) return (*reader)(receiver);
  // The library splits multipart bodies into parts by the request's content
  // type; without it the bytes come as sent.
  auto& headers = const_cast<httplib::Request&>(req).headers;
  std::string type = req.get_header_value("Content-Type");
  headers.erase("Content-Type");
  bool ok = (*reader)(receiver);
  headers.emplace("Content-Type", std::move(type));
  return ok;
}

void Context::Impl::Drain() {
  if (reader == nullptr || body_taken || !hasBody(req)) return;
  body_taken = true;
  // A body left on the wire would be read as the connection's next request.
  ReadRaw([](const char*, size_t) { return true; });
}

// ---- Form -------------------------------------------------------------------

Form::Form(Form&& other) noexcept
    : values_(std::move(other.values_)), files_(std::move(other.files_)) {
  other.files_.clear();
}

Form& Form::operator=(Form&& other) noexcept {
  if (this != &other) {
    for (const auto& f : files_) ::unlink(f.path.c_str());
    values_ = std::move(other.values_);
    files_ = std::move(other.files_);
    other.files_.clear();
  }
  return *this;
}

Form::~Form() {
  for (const auto& f : files_) ::unlink(f.path.c_str());
  files_.clear();
}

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
  return impl_.req.get_header_value(std::string(name));
}

std::string Context::Query(std::string_view key) const {
  // From the target's query alone: the library also files form bodies under
  // params, and a token must not come from there.
  const std::string& target = impl_.req.target;
  auto q = target.find('?');
  if (q == std::string::npos) return "";
  httplib::Params params;
  httplib::detail::parse_query_text(target.substr(q + 1), params);
  auto it = params.find(std::string(key));
  return it == params.end() ? "" : it->second;
}

std::string Context::RemoteAddr() const {
  const std::string& ip = impl_.req.remote_addr;
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, impl_.req.remote_port);
  return fmt::format("{}:{}", ip, impl_.req.remote_port);
}

platform::Result<std::string> Context::ReadBody(size_t limit) {
  if (impl_.req.is_multipart_form_data()) {
    return platform::Fail("multipart form where a plain body is expected");
  }
  if (impl_.body_taken) return std::string();
  if (impl_.reader == nullptr) {
    impl_.body_taken = true;
    if (impl_.req.body.size() > limit) {
      return platform::Fail(fmt::format("request body larger than {} bytes", limit));
    }
    return impl_.req.body;
  }
  if (!hasBody(impl_.req)) return std::string();
  if (contentLength(impl_.req) > limit) {
    // Left unread here; it is read and dropped after the route.
    return platform::Fail(fmt::format("request body larger than {} bytes", limit));
  }
  impl_.body_taken = true;
  std::string body;
  bool too_long = false;
  // Past the limit the rest is still read, and dropped, so the connection
  // stays in step for its next request.
  bool ok = (*impl_.reader)([&](const char* data, size_t n) {
    if (too_long || body.size() + n > limit) {
      too_long = true;
      body.clear();
      return true;
    }
    body.append(data, n);
    return true;
  });
  if (!ok) return platform::Fail("reading the request body failed");
  if (too_long) return platform::Fail(fmt::format("request body larger than {} bytes", limit));
  return body;
}

platform::Result<std::string> Context::ReadRest(size_t keep) {
  if (impl_.body_taken) return std::string();
  impl_.body_taken = true;
  if (impl_.reader == nullptr) return impl_.req.body.substr(0, keep);
  if (!hasBody(impl_.req)) return std::string();
  std::string kept;
  bool ok = impl_.ReadRaw([&](const char* data, size_t n) {
    if (kept.size() < keep) kept.append(data, std::min(n, keep - kept.size()));
    return true;
  });
  if (!ok) return platform::Fail("reading the request body failed");
  return kept;
}

platform::Result<Form> Context::ReadForm(const std::filesystem::path& spool_dir) {
  if (!impl_.req.is_multipart_form_data()) return platform::Fail("request is not a multipart form");
  if (impl_.body_taken || impl_.reader == nullptr)
    return platform::Fail("request body already read");
  impl_.body_taken = true;

  Form form;
  std::string failure;
  int fd = -1;                   // the file part being written, or -1
  std::string* value = nullptr;  // the text part being read, or nullptr
  size_t values_size = 0;
  uint64_t total = 0;

  auto closeFile = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  // After a failure the rest of the body is still read and dropped, so the
  // connection stays in step for its next request.
  bool ok = (*impl_.reader)(
      [&](const httplib::MultipartFormData& part) {
        closeFile();
        value = nullptr;
        if (!failure.empty()) return true;
        if (part.filename.empty()) {
          form.values_.emplace_back(part.name, "");
          value = &form.values_.back().second;
          return true;
        }
        std::string templ = (spool_dir / "upload-XXXXXX").string();
        fd = ::mkostemp(templ.data(), O_CLOEXEC);
        if (fd < 0) {
          failure = fmt::format("spool file in {}: {}", spool_dir.string(), std::strerror(errno));
          return true;
        }
        form.files_.push_back(FormFile{part.name, part.filename, part.content_type, templ, 0});
        return true;
      },
      [&](const char* data, size_t n) {
        if (!failure.empty()) return true;
        total += n;
        if (total > impl_.max_body) {
          failure = fmt::format("request body larger than {} bytes", impl_.max_body);
          return true;
        }
        if (fd >= 0) {
          if (!writeAll(fd, data, n)) {
            failure = fmt::format("writing spool file: {}", std::strerror(errno));
            return true;
          }
          form.files_.back().size += n;
        } else if (value != nullptr) {
          values_size += n;
          if (values_size > kMaxFormValues) {
            failure = "form values larger than 1 MiB";
            return true;
          }
          value->append(data, n);
        }
        return true;
      });
  closeFile();
  if (!ok) return platform::Fail("reading the multipart form failed");
  if (!failure.empty()) return platform::Fail(std::move(failure));
  return form;
}

void Context::SetHeader(std::string_view name, std::string_view value) {
  std::string key(name);
  impl_.res.headers.erase(key);
  impl_.res.set_header(key, std::string(value));
}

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
    if (k == key) return v.has_value() ? &v : nullptr;
  }
  return nullptr;
}

void Context::AddLog(std::initializer_list<std::string_view> lines) {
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
  return logs == nullptr ? std::vector<std::string>() : *logs;
}

}  // namespace tools::api
