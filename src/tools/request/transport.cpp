// The libcurl transport. An easy handle is not thread-safe, so each exchange takes one from the
// transport's pool and gives it back afterwards; a handle keeps its connections (and its DNS
// cache) across curl_easy_reset, which is what keeps connections alive between requests.
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "tools/request/request.h"

namespace tools::request {

namespace {

constexpr size_t kMaxReplyBytes = size_t{64} << 20;
constexpr long kConnectTimeoutMs = 30000;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kExpectContinueMs = 1000;
constexpr int kMaxIdleConns = 100;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  HTTPResponse response;
  bool head_done = false;
  bool too_large = false;
  std::stop_token stop;
};

size_t OnHeader(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new head (after "100 Continue", say) replaces the one before.
    ex->response.header.clear();
    ex->head_done = false;
    size_t sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos) {
      std::from_chars(line.data() + sp + 1, line.data() + line.size(), code);
    }
    ex->response.status = code;
  } else if (line.empty()) {
    if (ex->response.status >= 200) ex->head_done = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    ex->response.header[CanonicalHeaderKey(line.substr(0, colon))].emplace_back(value);
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* ex = static_cast<Exchange*>(arg);
  size_t len = size * n;
  if (ex->response.body.size() + len > kMaxReplyBytes) {
    ex->too_large = true;
    return 0;
  }
  ex->response.body.append(data, len);
  return len;
}

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(arg)->stop.stop_requested() ? 1 : 0;
}

// A part's content, from memory or read from its file at the position curl asks for.
struct PartReader {
  const MultipartPart* part;
  uint64_t pos = 0;
  bool short_read = false;

  uint64_t size() const { return part->file ? part->file->size() : part->data.size(); }
};

size_t ReadPart(char* buffer, size_t size, size_t n, void* arg) {
  auto* r = static_cast<PartReader*>(arg);
  size_t len = static_cast<size_t>(std::min<uint64_t>(size * n, r->size() - r->pos));
  if (len == 0) return 0;
  if (!r->part->file) {
    std::memcpy(buffer, r->part->data.data() + r->pos, len);
    r->pos += len;
    return len;
  }
  ssize_t got;
  do {
    got = ::pread(r->part->file->fd(), buffer, len,
                  static_cast<off_t>(r->part->file->offset() + r->pos));
  } while (got < 0 && errno == EINTR);
  // A file that shrank since it was opened cannot fill the length already announced.
  if (got <= 0) {
    r->short_read = true;
    return CURL_READFUNC_ABORT;
  }
  r->pos += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

int SeekPart(void* arg, curl_off_t offset, int origin) {
  auto* r = static_cast<PartReader*>(arg);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > r->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  r->pos = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::string ErrorText(CURLcode rc) {
  if (rc == CURLE_ABORTED_BY_CALLBACK) return "context canceled";
  return curl_easy_strerror(rc);
}

class CurlTransport : public RoundTripper {
 public:
  CurlTransport(std::chrono::milliseconds keep_alive, int max_idle_per_host, std::string ca_file)
      : ca_file_(std::move(ca_file)),
        keep_alive_s_(std::max<long>(
            1, static_cast<long>(
                   std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()))),
        tcp_keep_alive_(keep_alive.count() > 0),
        conns_per_handle_(std::max(1, max_idle_per_host)),
        max_idle_handles_(std::max<size_t>(1, kMaxIdleConns / conns_per_handle_)) {
    GlobalInit();
  }

  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  platform::Result<HTTPResponse> RoundTrip(const HTTPRequest& req) override {
    CURL* h = acquire();
    if (h == nullptr) return platform::Fail("cannot create a transfer handle");

    Exchange ex;
    ex.stop = req.stop;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    std::vector<PartReader> readers;
    readers.reserve(req.multipart.size());

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file_.empty()) {
      // This bundle alone, not the system's directory beside it.
      curl_easy_setopt(h, CURLOPT_CAINFO, ca_file_.c_str());
      curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    if (tcp_keep_alive_) {
      curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, keep_alive_s_);
      curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, keep_alive_s_);
    }
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(conns_per_handle_));
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (req.stop.stop_possible()) {
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    }

    const bool is_post = req.method == "POST";
    if (!req.multipart.empty()) {
      mime = curl_mime_init(h);
      for (const MultipartPart& p : req.multipart) {
        curl_mimepart* part = curl_mime_addpart(mime);
        curl_mime_name(part, p.name.c_str());
        if (!p.file_name.empty()) curl_mime_filename(part, p.file_name.c_str());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        // Streamed from our buffer or the part's file: nothing is copied whole.
        readers.push_back(PartReader{&p});
        curl_mime_data_cb(part, static_cast<curl_off_t>(readers.back().size()), ReadPart, SeekPart,
                          nullptr, &readers.back());
      }
      curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
      if (!is_post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.has_body || is_post || req.method == "PUT" || req.method == "PATCH") {
      // A GET with a body goes out as a GET; a POST without one sends Content-Length: 0.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      if (!is_post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else if (req.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    for (const auto& [key, values] : req.header) {
      for (const std::string& v : values) {
        std::string line = v.empty() ? key + ";" : fmt::format("{}: {}", key, v);
        headers = curl_slist_append(headers, line.c_str());
      }
    }
    // libcurl's own defaults that the caller did not ask for.
    if (!req.header.contains("Content-Type")) headers = curl_slist_append(headers, "Content-Type:");
    if (!req.header.contains("Expect")) headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

    CURLcode rc = curl_easy_perform(h);
    // Drops the options and the references to this exchange's buffers; the connections stay.
    curl_easy_reset(h);
    curl_slist_free_all(headers);
    curl_mime_free(mime);
    release(h);

    if (rc == CURLE_OK) return std::move(ex.response);
    for (const PartReader& r : readers) {
      if (r.short_read) return platform::Fail("multipart file shorter than when it was opened");
    }
    if (!ex.head_done) return platform::Fail(ErrorText(rc));
    ex.response.body_error = platform::Error(
        ex.too_large ? fmt::format("reply body larger than {} bytes", kMaxReplyBytes)
                     : ErrorText(rc));
    return std::move(ex.response);
  }

 private:
  CURL* acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < max_idle_handles_) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  const std::string ca_file_;
  const long keep_alive_s_;
  const bool tcp_keep_alive_;
  const int conns_per_handle_;
  const size_t max_idle_handles_;
  std::mutex mu_;  // guards idle_
  std::vector<CURL*> idle_;
};

}  // namespace

std::shared_ptr<RoundTripper> NewTransport(std::chrono::milliseconds keep_alive,
                                           int max_idle_conns_per_host, std::string ca_file) {
  return std::make_shared<CurlTransport>(keep_alive, max_idle_conns_per_host, std::move(ca_file));
}

}  // namespace tools::request
