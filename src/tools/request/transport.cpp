// The libcurl transport. An easy handle is not thread-safe, so each exchange takes one from the
// transport's pool and gives it back afterwards; a handle keeps its connections (and its DNS
// cache) across curl_easy_reset, which is what keeps connections alive between requests.
//
// Each handle that has sent a request also holds its own internal event loop with a wake-up
// socket pair: two descriptors per handle on top of its connections. A shared transport
// therefore keeps a bounded set of handles for all of its clients, and their connections in
// caches (libcurl shares) that any handle may reuse. libcurl walks the whole cache a handle
// used at the end of every exchange, so the connections are spread over many small caches by
// peer, and each exchange uses its peer's.
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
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
  // The errno of a socket that could not be made.
  int socket_errno = 0;
  std::stop_token stop;
};

// Makes the connection's socket, noting why when it cannot be made; close-on-exec, so that
// commands the server runs do not inherit recorder connections.
curl_socket_t OnOpenSocket(void* arg, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) static_cast<Exchange*>(arg)->socket_errno = errno;
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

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

// This process ran out of something (descriptors, memory) before the exchange could start: the
// peer was never asked.
bool LocalShortage(CURLcode rc, int socket_errno) {
  if (rc == CURLE_OUT_OF_MEMORY) return true;
  return socket_errno == EMFILE || socket_errno == ENFILE || socket_errno == ENOBUFS ||
         socket_errno == ENOMEM;
}

platform::Error LocalFailure(std::string text) {
  return platform::Error(std::move(text), ErrLocalResources());
}

// One connection cache for every handle of a shared transport.
class Share {
 public:
  Share() : share_(curl_share_init()) {
    if (share_ == nullptr) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Share() {
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  CURLSH* get() const { return share_; }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[Index(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_[Index(data)].unlock();
  }
  static size_t Index(curl_lock_data data) {
    return std::min(static_cast<size_t>(data), static_cast<size_t>(CURL_LOCK_DATA_LAST));
  }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> mu_;
};

// Connection caches of a shared transport: some forty connections each for ten thousand
// peers.
constexpr size_t kShares = 256;

// The descriptors a shared transport may keep in idle connections: what the process's limit
// leaves after a quarter of it (at least 256) for everything else, so that the database, Redis
// and web connections never find the table full because of idle recorder connections.
long IdleConnectionCap(size_t most) {
  rlimit rl{};
  long limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
    limit = static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1 << 24));
  }
  const long headroom = std::max<long>(256, limit / 4);
  return std::clamp<long>(limit - headroom, 1, static_cast<long>(most));
}

// The bound of one cache: its share of the whole, with room for peers that hash unevenly.
long CacheCap(size_t most, size_t caches) {
  return std::max<long>(2, IdleConnectionCap(most) * 3 / (2 * static_cast<long>(caches)));
}

// "host:port" of a URL ("http://host:port/path?query"), as far as it picks a cache.
std::string_view Authority(std::string_view url) {
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  return url.substr(0, url.find_first_of("/?#"));
}

class CurlTransport : public RoundTripper {
 public:
  // Each handle keeps its own connections, at most max_idle_per_host of them.
  CurlTransport(std::chrono::milliseconds keep_alive, int max_idle_per_host, std::string ca_file)
      : ca_file_(std::move(ca_file)),
        keep_alive_s_(KeepAliveSeconds(keep_alive)),
        tcp_keep_alive_(keep_alive.count() > 0),
        conns_per_handle_(std::max(1, max_idle_per_host)),
        max_idle_handles_(std::max<size_t>(1, kMaxIdleConns / conns_per_handle_)) {
    GlobalInit();
  }

  // Every handle's connections in one cache; see NewSharedTransport.
  CurlTransport(std::chrono::milliseconds keep_alive, const SharedTransportOptions& o)
      : keep_alive_s_(KeepAliveSeconds(keep_alive)),
        tcp_keep_alive_(keep_alive.count() > 0),
        conns_per_handle_(1),
        max_idle_handles_(std::max<size_t>(1, o.max_idle_handles)),
        max_idle_conns_(std::max<size_t>(1, o.max_idle_conns)) {
    GlobalInit();
    for (size_t i = 0; i < kShares; ++i) shares_.push_back(std::make_unique<Share>());
  }

  ~CurlTransport() override {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }

  platform::Result<HTTPResponse> RoundTrip(const HTTPRequest& req) override {
    CURL* h = acquire();
    if (h == nullptr) return platform::Fail(LocalFailure("cannot create a transfer handle"));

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
    if (!shares_.empty()) {
      const size_t i = std::hash<std::string_view>()(Authority(req.url)) % shares_.size();
      curl_easy_setopt(h, CURLOPT_SHARE, shares_[i]->get());
      // A handle serves every peer in turn, and libcurl walks a handle's whole name cache
      // before each exchange: kept, it would grow to an entry per peer (the peers are
      // addresses, which need no look-up anyway).
      curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
      // libcurl bounds each cache on its own.
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, CacheCap(max_idle_conns_, shares_.size()));
    } else {
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, static_cast<long>(conns_per_handle_));
    }
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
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
    if (!ex.head_done) {
      if (LocalShortage(rc, ex.socket_errno)) return platform::Fail(LocalFailure(ErrorText(rc)));
      return platform::Fail(ErrorText(rc));
    }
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

  static long KeepAliveSeconds(std::chrono::milliseconds keep_alive) {
    return std::max<long>(
        1, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
  }

  const std::string ca_file_;
  const long keep_alive_s_;
  const bool tcp_keep_alive_;
  const int conns_per_handle_;
  const size_t max_idle_handles_;
  const size_t max_idle_conns_ = 0;
  // A shared transport's caches; they outlive every handle (destroyed after idle_ is cleaned
  // up).
  std::vector<std::unique_ptr<Share>> shares_;
  std::mutex mu_;  // guards idle_
  std::vector<CURL*> idle_;
};

}  // namespace

std::shared_ptr<RoundTripper> NewTransport(std::chrono::milliseconds keep_alive,
                                           int max_idle_conns_per_host, std::string ca_file) {
  return std::make_shared<CurlTransport>(keep_alive, max_idle_conns_per_host, std::move(ca_file));
}

std::shared_ptr<RoundTripper> NewSharedTransport(const SharedTransportOptions& options) {
  return std::make_shared<CurlTransport>(options.keep_alive, options);
}

}  // namespace tools::request
