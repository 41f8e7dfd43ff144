// FakeNetdisk: the Baidu Netdisk open API for tests and local runs, on HttpFake. One server
// answers the paths of all three hosts (OAuth, REST, block upload):
//
//   /oauth/2.0/token            authorisation codes and refresh tokens for tokens
//   /rest/2.0/xpan/nas          method=uinfo: the account of an access token
//   /rest/2.0/xpan/file         method=precreate and method=create
//   /rest/2.0/pcs/superfile2    method=upload: one block (multipart part "file")
//   /rest/2.0/xpan/multimedia   method=filemetas: files by fs_id
//   /apaas/1.0/share/set        a share link
//
// Uploads keep, per upload id and part number, the MD5 and size of the part (not its bytes);
// create checks every block of the precreate's list against them. Files live until deleted
// (DeleteFile, as a user would on the netdisk). Codes are good for one exchange; refresh
// tokens too (a refresh hands out new ones).
//
// Failures are injected per path: any reply in place of the next answers (errno replies,
// OAuth errors, 500 with JSON, HTML), delays, upper-case block MD5s, the block list of the
// precreate reply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/http_fake.h"

namespace tests::fakes::netdisk {

inline constexpr const char* kTokenPath = "/oauth/2.0/token";
inline constexpr const char* kNasPath = "/rest/2.0/xpan/nas";
inline constexpr const char* kFilePath = "/rest/2.0/xpan/file";
inline constexpr const char* kUploadPath = "/rest/2.0/pcs/superfile2";
inline constexpr const char* kMultimediaPath = "/rest/2.0/xpan/multimedia";
inline constexpr const char* kSharePath = "/apaas/1.0/share/set";

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::optional<TlsFiles> tls = std::nullopt;
  std::string app_key = "test-app-key";
  std::string secret_key = "test-secret-key";
  // "expires_in" of the tokens handed out.
  int64_t expires_in = 2592000;
  // A code never handed out is taken once too, for an account named after it (local runs,
  // where no authorisation page hands codes out).
  bool accept_any_code = false;
  // Requests() keeps at most this much of each body (0: all of it).
  size_t record_bodies_up_to = 64 << 10;
};

struct Account {
  std::string baidu_name;
  std::string netdisk_name;
  std::string avatar_url;
  int64_t uk = 0;
};

struct StoredPart {
  std::string md5;
  uint64_t size = 0;
};

struct Upload {
  std::string upload_id;
  std::string path;
  uint64_t size = 0;
  std::string md5;  // the precreate's content-md5
  std::vector<std::string> block_list;
  std::map<int64_t, StoredPart> parts;  // by part number
  bool created = false;
};

struct File {
  uint64_t fs_id = 0;
  std::string path;
  uint64_t size = 0;
  std::string md5;  // the precreate's content-md5
  std::vector<std::string> block_list;
};

class FakeNetdisk {
 public:
  explicit FakeNetdisk(Options options = {});
  FakeNetdisk(const FakeNetdisk&) = delete;
  FakeNetdisk& operator=(const FakeNetdisk&) = delete;

  // The base address of all three hosts ("http://127.0.0.1:PORT", or https://).
  std::string BaseURL() const { return http_.BaseURL(); }
  HttpFake& http() { return http_; }
  const Options& options() const { return options_; }

  // A fresh code for the account.
  std::string IssueCode(const Account& account);
  // The tokens handed out so far, oldest first.
  std::vector<std::string> AccessTokens() const;
  std::vector<std::string> RefreshTokens() const;

  // The next times answers of path (-1: all) are reply instead, after the request is recorded.
  void Inject(const std::string& path, Reply reply, int times = -1);
  // Every answer of path comes after delay.
  void Delay(const std::string& path, std::chrono::milliseconds delay);
  void ClearInjections();
  // The precreate reply's "block_list" (any JSON); nullopt: the blocks the file has.
  void SetBlockList(std::optional<nlohmann::json> list);
  // Block uploads confirm their MD5 in upper case.
  void SetUpperCaseMD5(bool upper);
  // Each block upload is held this long before it is looked at (0: none), and the most held
  // at once is counted.
  void HoldUploads(std::chrono::milliseconds hold);
  int MostUploadsAtOnce() const;
  // Block uploads being held right now.
  int UploadsInFlight() const;

  // Oldest first.
  std::vector<Upload> Uploads() const;
  std::vector<File> Files() const;
  // As a user deleting the file on the netdisk; false when there is none.
  bool DeleteFile(uint64_t fs_id);

  // Replies in the open API's shapes.
  static Reply Errno(int64_t errno_value, const std::string& errmsg, int status = 200);
  static Reply OAuthError(const std::string& error, const std::string& description,
                          int status = 400);
  static Reply Html(int status);
  // Any body, as JSON.
  static Reply Body(std::string body, int status = 200);

 private:
  struct Injection {
    Reply reply;
    int times;
  };
  std::optional<Reply> injected(const std::string& path);
  Reply withDelay(const std::string& path, Reply reply);
  const Account* accountOf(const RecordedRequest& req);

  Reply token(const RecordedRequest& req);
  Reply nas(const RecordedRequest& req);
  Reply file(const RecordedRequest& req);
  Reply precreate(const RecordedRequest& req, const std::multimap<std::string, std::string>& form);
  Reply create(const RecordedRequest& req, const std::multimap<std::string, std::string>& form);
  Reply upload(const RecordedRequest& req);
  Reply multimedia(const RecordedRequest& req);
  Reply share(const RecordedRequest& req);
  Reply issueTokens(int64_t uk);

  Options options_;
  mutable std::mutex mu_;                 // guards everything below
  std::map<std::string, Account> codes_;  // code -> account; erased once used
  std::set<std::string> used_codes_;
  std::map<int64_t, Account> accounts_;     // by uk
  std::map<std::string, int64_t> access_;   // access token -> uk
  std::map<std::string, int64_t> refresh_;  // live refresh token -> uk
  std::vector<std::string> access_order_, refresh_order_;
  std::map<std::string, Injection> injections_;
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::optional<nlohmann::json> block_list_;
  bool upper_md5_ = false;
  std::chrono::milliseconds hold_{0};
  int in_flight_ = 0;
  int most_in_flight_ = 0;
  std::map<std::string, Upload> uploads_;  // by upload id
  std::map<uint64_t, File> files_;         // by fs_id
  int64_t next_ = 1;
  uint64_t next_fs_id_ = 100000000001;
  HttpFake http_;  // last: its threads end before the state goes
};

}  // namespace tests::fakes::netdisk
