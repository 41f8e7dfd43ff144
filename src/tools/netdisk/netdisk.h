// NetdiskClient: the server's client of the Baidu Netdisk open API. The OAuth exchange that
// binds a user's account and the refresh of its tokens, the account information, and the
// chunked upload, share and file lookup of the course sharing.
//
// The open API has three hosts (OAuth, REST, block upload). Their base addresses are settings
// ("netdisk.oauthUrl", "netdisk.restUrl", "netdisk.uploadUrl"; empty: the open API's own over
// HTTPS). A plain http:// address is taken only for a loopback host, so tokens never cross a
// network in the clear. HTTPS verifies the chain and the host name against the system's trust
// store, or against a CA bundle handed in (a seam for tests).
//
// Every reply is decoded whatever its HTTP status and judged by its error members
// (BasicResponse::Error): a known error number reads "errno: %d, <table text>, <errmsg>", an
// unknown one "errno: %d, <errmsg>"; the OAuth refusal of a used or expired code is
// ErrInvalidGrantCode(), matched with Error::Is. A token reply without an access token, a
// refresh token or a positive lifetime is refused too: storing it would queue a refresh due
// at once, for ever.
//
// JSON calls are bounded by 5 s; a block upload by 120 s of its own (4 MiB on a slow school
// uplink). Nothing is retried and nothing is logged here; no error text holds a token or an
// address with its query. One client serves every thread at once.
//
// The records' JSON forms are in tools/netdisk/json.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/file/file.h"
#include "tools/request/request.h"

namespace tools::netdisk {

// ---- Replies

// The error members every reply starts with.
struct BasicResponse {
  int64_t ErrNO = 0;               // errno: 0 or absent on success
  std::string ErrMsg{};            // errmsg
  std::string ErrorType{};         // error: the OAuth endpoint's code
  std::string ErrorDescription{};  // error_description

  // The call's outcome given the exchange's own error (sending, decoding): an error number
  // wins over everything, then the invalid grant, then the exchange error.
  platform::Error Error(const platform::Error& exchange = {}) const;
};

// The OAuth token reply; the data layer keeps it per user.
struct Oauth2Response : BasicResponse {
  int64_t ExpiresIn = 0;  // expires_in, seconds
  std::string RefreshToken{};
  std::string AccessToken{};
  std::string SessionSecret{};
  std::string SessionKey{};
  std::string Scope{};
};

// The account.
struct UserInfo : BasicResponse {
  std::string BaiduName{};    // baidu_name
  std::string NetdiskName{};  // netdisk_name
  std::string AvatarURL{};    // avatar_url
  int64_t VipType = 0;        // vip_type
  int64_t Uk = 0;             // uk
};

struct PreCreateResponse : BasicResponse {
  std::string Path{};
  std::string UploadID{};  // uploadid
  int64_t ReturnType = 0;  // return_type
  // The blocks the netdisk still wants, by index.
  std::vector<int64_t> BlockList{};
};

struct UploadResponse : BasicResponse {
  std::string MD5{};  // md5 of the block as the netdisk got it
};

struct CreateResponse : BasicResponse {
  uint64_t FsID = 0;  // fs_id
  std::string MD5{};
  std::string ServerFilename{};  // server_filename
  int64_t Category = 0;
  std::string Path{};
  uint64_t Size = 0;
  uint64_t Ctime = 0;
  uint64_t Mtime = 0;
  int64_t Isdir = 0;
};

struct ShareRequest {
  int64_t Period = 0;
  std::string Pwd{};
  std::string Remark{};
  std::string Ticket{};
  std::vector<std::string> FsidList{};  // fsid_list
};

struct ShareData {
  std::string ShortURL{};  // short_url
  std::string Link{};
  uint64_t ShareID = 0;  // share_id
  int64_t Period = 0;
  std::string Pwd{};
  std::string Remark{};
};

struct ShareResponse : BasicResponse {
  std::string RequestID{};  // request_id
  std::string ShowMsg{};    // show_msg
  ShareData Data{};
};

struct MetaThumbs {
  std::string Icon{};
  std::string URL1{};  // url1
  std::string URL2{};  // url2
  std::string URL3{};  // url3
};

struct MetaItem {
  int64_t Category = 0;
  int64_t DateTaken = 0;  // date_taken
  std::string Dlink{};
  std::string Filename{};
  uint64_t FsID = 0;  // fs_id
  int64_t Height = 0;
  int64_t Isdir = 0;
  std::string MD5{};
  int64_t OperID = 0;  // oper_id
  std::string Path{};
  uint64_t ServerCtime = 0;  // server_ctime
  uint64_t ServerMtime = 0;  // server_mtime
  uint64_t Size = 0;
  MetaThumbs Thumbs{};
  int64_t Width = 0;
};

struct MetaResponse : BasicResponse {
  std::vector<MetaItem> List{};
  std::map<std::string, std::string> Names{};  // Names
  std::string RequestID{};                     // request_id
};

// Every key of the token reply, in order: errno, errmsg, error, error_description,
// expires_in, refresh_token, access_token, session_secret, session_key, scope.
std::string ToJSON(const Oauth2Response& v);
// Through the checked reader: a missing or null key leaves its field; a key of the wrong
// kind and text that is no JSON object are errors naming no value from the text.
platform::Error FromJSON(std::string_view text, Oauth2Response* v);

// ---- Errors

// "invalid_grant: invalid code , expired or revoked": the code was used or has expired. One
// value for the process; compare with Error::Is.
const platform::Error& ErrInvalidGrantCode();
// The text the open API's table gives an error number; nullptr for a number it lacks.
const std::string* ErrnoText(int64_t errno_value);
// None for a token reply that can be stored: an access token, a refresh token and a lifetime
// above 0. Otherwise the OAuth error ("<error>: <error_description>") when the reply names
// one, else what is missing.
platform::Error CheckToken(const Oauth2Response& token);

// ---- Upload

inline constexpr uint64_t kBlockSize = 4u << 20;    // 4194304
inline constexpr uint64_t kSliceSize = 256u << 10;  // 262144

// A local file prepared for upload: its sums from one read, the file still open.
struct UploadFile {
  platform::file::Fd File{};
  std::string NetPath{};
  uint64_t Size = 0;
  // MD5 of each 4 MiB block, in order, as 32 lower-case hex digits.
  std::vector<std::string> BlockList{};
  // MD5 of the whole file, and of its first 256 KiB (the whole file when shorter).
  std::string MD5{};
  std::string SliceMD5{};

  // The platform's invalid-argument error when there is no file.
  platform::Error Close();
};

// Opens the file and computes all its sums in one read; the whole-file MD5 runs beside the
// others on a thread of the client's own, a few MiB behind the read at most.
platform::Result<UploadFile> newUploadFile(const std::string& local_path,
                                           const std::string& net_path);

// ---- Client

struct ClientOptions {
  // Base addresses: scheme, host and an optional port, no path. Empty: the open API's own.
  std::string oauth_url{};
  std::string rest_url{};
  std::string upload_url{};
  // A CA bundle that server certificates are checked against instead of the system's.
  std::string ca_file{};
  std::chrono::milliseconds timeout = std::chrono::seconds(5);
  std::chrono::milliseconds block_timeout = std::chrono::seconds(120);
};

// The open API's own hosts.
inline constexpr std::string_view kOauthURL = "https://openapi.baidu.com";
inline constexpr std::string_view kRestURL = "https://pan.baidu.com";
inline constexpr std::string_view kUploadURL = "https://d.pcs.baidu.com";

// The base address value under the setting named key, checked and in its normal form
// ("https://host[:port]"); empty gives fallback. Refused: another scheme, a path, a query,
// credentials, and http:// to anything but a loopback host.
platform::Result<std::string> CheckBaseURL(std::string_view key, std::string_view value,
                                           std::string_view fallback);

class NetdiskClient {
 public:
  // The three keys have no built-in value; the sign key is kept and never sent.
  std::string AppKey;
  std::string SecretKey;
  std::string SignKey;

  // The "User-Agent" of the REST calls: the REST host's name.
  const std::string& UserAgent() const { return user_agent_; }

  // The authorisation code's tokens.
  platform::Result<Oauth2Response> Auth(std::string_view code, std::string_view redirect_uri);
  platform::Result<Oauth2Response> RefreshByToken(std::string_view refresh_token);
  platform::Result<tools::netdisk::UserInfo> UserInfo(std::string_view access_token);

  // Uploads the local file to net_path: precreate, the blocks the netdisk asks for (each by
  // its own index, its confirmed MD5 compared), create. Stops between blocks, and abandons
  // the block being sent, once stop is requested ("context canceled"). A block list naming a
  // block the file does not have, or one block twice, fails before any block is sent; an
  // empty list for a file with blocks sends them all. A block is streamed from the open file
  // as it is sent, so no block is held in memory.
  platform::Result<CreateResponse> UploadFile(std::stop_token stop, std::string_view access_token,
                                              const std::string& local_path,
                                              const std::string& net_path);
  platform::Result<PreCreateResponse> PreCreate(std::string_view access_token,
                                                const tools::netdisk::UploadFile& file);
  // One block, streamed from the file as it is sent.
  platform::Result<UploadResponse> Upload(std::stop_token stop, std::string_view access_token,
                                          std::string_view upload_id, std::string_view net_path,
                                          int64_t part,
                                          std::shared_ptr<const request::FileSource> block);
  platform::Result<CreateResponse> Create(std::string_view access_token, std::string_view upload_id,
                                          const tools::netdisk::UploadFile& file);
  platform::Result<ShareResponse> Share(std::string_view access_token, const ShareRequest& req);
  // The id must be an unsigned 64-bit decimal number; anything else fails before any request.
  platform::Result<MetaResponse> FileExists(std::string_view access_token,
                                            std::string_view file_id);

 private:
  friend platform::Result<std::shared_ptr<NetdiskClient>> NewNetdiskClient(std::string, std::string,
                                                                           std::string,
                                                                           const ClientOptions&);
  NetdiskClient() = default;

  std::string oauth_, rest_, upload_;
  std::string user_agent_;
  std::optional<request::Client> client_;
  std::optional<request::Client> block_client_;  // the same transport, the block time-out
};

// The client; a bad base address is the error (the entry makes it a fatal line).
platform::Result<std::shared_ptr<NetdiskClient>> NewNetdiskClient(
    std::string app_key, std::string secret_key, std::string sign_key,
    const ClientOptions& options = {});

}  // namespace tools::netdisk
