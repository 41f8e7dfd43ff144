// The client, its base addresses, the error table and the OAuth and account calls.
#include <arpa/inet.h>

#include <cctype>
#include <charconv>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/text.h"
#include "tools/netdisk/json.h"
#include "tools/netdisk/netdisk.h"
#include "tools/request/json.h"

namespace tools::netdisk {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// Maps the open API's errno values to their texts. The map is built on the first call and is never
// freed, so references and pointers into it stay valid for the whole run.
const std::unordered_map<int64_t, std::string>& errnoTable() {
  static const auto* const kTable = new std::unordered_map<int64_t, std::string>{
      {-101, "格式化输出异常"},
      {-9, "文件或目录不存在"},
      {-8, "文件或目录已存在"},
      {-7, "文件或目录名错误或无权访问"},
      {-6, "身份验证失败"},
      {-3, "文件不存在"},
      {-1, "权益已过期"},
      {0, "请求成功"},
      {1, "服务异常"},
      {2, "参数错误"},
      {6, "不允许接入用户数据"},
      {10, "转存文件已经存在"},
      {11, "用户不存在 (uid 不存在)"},
      {12, "批量转存出错"},
      {14, "数据操作异常"},
      {111, "有其他异步任务正在执行"},
      {133, "播放广告"},
      {255, "转存数量太多"},
      {2131, "该分享不存在"},
      {13998, "没有申请分享权限\t申请开通分享权限"},
      {31023, "参数错误"},
      {31024, "没有访问权限"},
      {31034, "命中接口频控"},
      {31045, "access_token 验证未通过"},
      {31061, "文件已存在"},
      {31062, "文件名无效"},
      {31064, "上传路径错误"},
      {31066, "文件名不存在"},
      {31190, "文件不存在"},
      {31299, "第一个分片的大小小于 4MB"},
      {31301, "非音视频文件"},
      {31304, "视频格式不支持播放"},
      {31326, "命中防盗链"},
      {31338, "当前视频码率太高暂不支持流畅播放"},
      {31339, "非法媒体文件"},
      {31341, "视频正在转码"},
      {31346, "视频转码失败"},
      {31347, "当前视频太长，暂不支持在线播放"},
      {31355, "参数异常"},
      {31360, "url 过期"},
      {31362, "签名错误"},
      {31363, "分片缺失"},
      {31364, "超出分片大小限制"},
      {31365, "文件总大小超限"},
      {31649, "字幕不存在"},
      {42202, "文件个数超过相册容量上限"},
      {42203, "相册不存在"},
      {42210, "部分文件添加失败"},
      {42211, "获取图片分辨率失败"},
      {42212, "共享目录文件上传者信息查询失败"},
      {42213, "共享目录鉴权失败"},
      {42214, "获取文件详情失败"},
      {42905, "查询用户名失败"},
      {50002, "播单 id 不存在"},
  };
  return *kTable;
}

// Only lowercase letters pass. The caller lowercases the host before this check, so
// "Pan.Example.COM" is tested as "pan.example.com".
bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

bool isLoopback(std::string_view host) {
  if (host == "localhost" || host == "[::1]") return true;
  in_addr addr{};
  // inet_pton needs a NUL-terminated string, and a string_view does not promise one, so the host
  // is copied first.
  const std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

}  // namespace

// A single Error built on first use and never destroyed, so every call hands back the same object.
// BasicResponse::Error returns it for the exact invalid_grant reply.
const platform::Error& ErrInvalidGrantCode() {
  static const auto* const kErr =
      new platform::Error("invalid_grant: invalid code , expired or revoked");
  return *kErr;
}

// Returns a pointer into the static table, or nullptr for an errno the table lacks.
const std::string* ErrnoText(int64_t errno_value) {
  const auto& table = errnoTable();
  auto it = table.find(errno_value);
  return it == table.end() ? nullptr : &it->second;
}

// Picks the error in a fixed order. A non-zero errno wins; 31034 with errmsg "x" gives "errno:
// 31034, <table text>, x", and an unknown errno drops the middle part. Next comes the one
// invalid_grant reply below. Anything else falls through to the exchange error, which is empty
// when the request succeeded.
Error BasicResponse::Error(const platform::Error& exchange) const {
  if (ErrNO != 0) {
    if (const std::string* text = ErrnoText(ErrNO)) {
      return platform::Error(fmt::format("errno: {}, {}, {}", ErrNO, *text, ErrMsg));
    }
    return platform::Error(fmt::format("errno: {}, {}", ErrNO, ErrMsg));
  }
  // The description must match exactly, including the space before the comma. Any other OAuth
  // error code falls through to the exchange error.
  if (ErrorType == "invalid_grant" && ErrorDescription == "invalid code , expired or revoked") {
    return ErrInvalidGrantCode();
  }
  return exchange;
}

// Accepts only a reply that has both tokens and a positive lifetime. Otherwise it names the first
// problem in this order: the OAuth error code (with its description if present), a missing access
// token, a missing refresh token, and finally the lifetime itself. For example, both tokens with
// ExpiresIn 0 gives "token reply with expires_in 0". No text ever includes a token.
Error CheckToken(const Oauth2Response& token) {
  if (!token.AccessToken.empty() && !token.RefreshToken.empty() && token.ExpiresIn > 0) return {};
  if (!token.ErrorType.empty()) {
    if (token.ErrorDescription.empty()) return Error(token.ErrorType);
    return Error(fmt::format("{}: {}", token.ErrorType, token.ErrorDescription));
  }
  if (token.AccessToken.empty()) return Error("token reply without access_token");
  if (token.RefreshToken.empty()) return Error("token reply without refresh_token");
  return Error(fmt::format("token reply with expires_in {}", token.ExpiresIn));
}

Result<std::string> CheckBaseURL(std::string_view key, std::string_view value,
                                 std::string_view fallback) {
  value = platform::TrimSpace(value);
  if (value.empty()) return std::string(fallback);
  // The value itself stays out of the texts: it might hold credentials.
  auto refuse = [&](std::string_view why) { return Fail(fmt::format("{}: {}", key, why)); };
  const size_t sep = value.find("://");
  if (sep == std::string_view::npos) return refuse("not an address (scheme://host[:port])");
  const std::string scheme = platform::ToLowerASCII(value.substr(0, sep));
  // The scheme is compared on its lowercased copy, so "HTTP" counts as http.
  if (scheme != "http" && scheme != "https") return refuse("the scheme must be https");
  std::string_view rest = value.substr(sep + 3);
  // Only a single trailing "/" is dropped. "/x", "//", "?a" and "#f" are refused.
  if (size_t end = rest.find_first_of("/?#"); end != std::string_view::npos) {
    // A lone trailing slash is no path.
    if (rest.substr(end) != "/") return refuse("the address takes no path, query or fragment");
    rest = rest.substr(0, end);
  }
  // The '@' check runs after the path is cut off, so it sees only the authority part.
  if (rest.find('@') != std::string_view::npos) return refuse("the address takes no credentials");
  std::string host;
  std::string_view port;
  bool has_port = false;
  // A bracketed IPv6 host keeps its brackets. Inside them only hex digits, ':' and '.' are
  // allowed, and after ']' there must be nothing or ":port".
  if (rest.starts_with('[')) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return refuse("unterminated IPv6 address");
    host = platform::ToLowerASCII(rest.substr(0, close + 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return refuse("bad port");
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
    for (char c : host.substr(1, host.size() - 2)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') {
        return refuse("bad IPv6 address");
      }
    }
  } else {
    // A name host is everything before the first ':', or the whole rest when there is no colon.
    // "a:1:2" yields the port "1:2", which the port check refuses.
    const size_t colon = rest.find(':');
    host = platform::ToLowerASCII(rest.substr(0, colon));
    has_port = colon != std::string_view::npos;
    if (has_port) port = rest.substr(colon + 1);
    for (char c : host) {
      if (!isHostChar(c)) return refuse("bad host name");
    }
  }
  if (host.empty() || host == "[]") return refuse("no host");
  std::string normal = scheme + "://" + host;
  if (has_port) {
    unsigned value_port = 0;
    // The port must be all digits and between 1 and 65535. Leading zeros are dropped, and a sign,
    // an empty port or an overflow is refused.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value_port);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value_port == 0 ||
        value_port > 65535) {
      return refuse("bad port");
    }
    normal += fmt::format(":{}", value_port);
  }
  if (scheme == "http" && !isLoopback(host)) {
    return Fail(fmt::format(
        "{}: http:// is accepted only for a loopback host, not {}; use https://", key, host));
  }
  return normal;
}

// Checks all three base addresses before building anything and fails on the first bad one. The
// user agent is the REST host's name. The two HTTP clients share one transport, and so one
// connection pool and CA file, but block_client_ uses the separate block timeout.
Result<std::shared_ptr<NetdiskClient>> NewNetdiskClient(std::string app_key, std::string secret_key,
                                                        std::string sign_key,
                                                        const ClientOptions& options) {
  auto oauth = CheckBaseURL("netdisk.oauthUrl", options.oauth_url, kOauthURL);
  if (!oauth) return Fail(oauth.error());
  auto rest = CheckBaseURL("netdisk.restUrl", options.rest_url, kRestURL);
  if (!rest) return Fail(rest.error());
  auto upload = CheckBaseURL("netdisk.uploadUrl", options.upload_url, kUploadURL);
  if (!upload) return Fail(upload.error());

  std::shared_ptr<NetdiskClient> c(new NetdiskClient());
  c->AppKey = std::move(app_key);
  c->SecretKey = std::move(secret_key);
  c->SignKey = std::move(sign_key);
  c->oauth_ = *oauth;
  c->rest_ = *rest;
  c->upload_ = *upload;
  // The REST host's name, without scheme or port.
  std::string_view host = std::string_view(c->rest_).substr(c->rest_.find("://") + 3);
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  c->user_agent_ = std::string(host);

  // Only the keep-alive and idle-connection defaults are taken from Options; the CA file comes
  // from the caller's options.
  request::Options defaults;
  auto transport =
      request::NewTransport(defaults.keep_alive, defaults.max_idle_conns_per_host, options.ca_file);
  c->client_.emplace(request::NewClient(
      {request::WithTransport(transport), request::WithTimeout(options.timeout)}));
  c->block_client_.emplace(request::NewClient(
      {request::WithTransport(transport), request::WithTimeout(options.block_timeout)}));
  return c;
}

namespace {

// A token call's outcome: the reply's errors, then whether it can be stored at all.
Result<Oauth2Response> tokenOutcome(const Oauth2Response& resp, const Error& exchange) {
  // The reply's own errors come first, so an OAuth code or errno text wins over CheckToken's
  // generic missing-field texts.
  if (Error err = resp.Error(exchange)) return Fail(err);
  if (Error err = CheckToken(resp)) return Fail(err);
  return resp;
}

}  // namespace

// Trades an authorization code for tokens. The reply is decoded into resp and then judged by
// tokenOutcome, so a transport or decoding error shows only when the reply itself reports nothing.
Result<Oauth2Response> NetdiskClient::Auth(std::string_view code, std::string_view redirect_uri) {
  Oauth2Response resp;
  Error err = client_->Get(oauth_ + "/oauth/2.0/token")
                  .WithResponseWhenFail()
                  .Query({{"grant_type", {"authorization_code"}},
                          {"code", {std::string(code)}},
                          {"client_id", {AppKey}},
                          {"client_secret", {SecretKey}},
                          {"redirect_uri", {std::string(redirect_uri)}}})
                  .ToJSON(&resp);
  return tokenOutcome(resp, err);
}

// Uses the same endpoint and checks as Auth, but with the refresh_token grant and no redirect_uri.
Result<Oauth2Response> NetdiskClient::RefreshByToken(std::string_view refresh_token) {
  Oauth2Response resp;
  Error err = client_->Get(oauth_ + "/oauth/2.0/token")
                  .WithResponseWhenFail()
                  .Query({{"grant_type", {"refresh_token"}},
                          {"refresh_token", {std::string(refresh_token)}},
                          {"client_id", {AppKey}},
                          {"client_secret", {SecretKey}}})
                  .ToJSON(&resp);
  return tokenOutcome(resp, err);
}

// Not a token reply, so only the errno and invalid_grant checks apply, not CheckToken.
Result<tools::netdisk::UserInfo> NetdiskClient::UserInfo(std::string_view access_token) {
  tools::netdisk::UserInfo resp;
  Error err = client_->Get(rest_ + "/rest/2.0/xpan/nas")
                  .WithResponseWhenFail()
                  .Query({{"method", {"uinfo"}}, {"access_token", {std::string(access_token)}}})
                  .ToJSON(&resp);
  if (Error e = resp.Error(err)) return Fail(e);
  return resp;
}

}  // namespace tools::netdisk
