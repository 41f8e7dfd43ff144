// WebServer: the service (id 0) that serves the web API on 0.0.0.0:28888.
//
// Init builds the application from the route table (routes.h): every route
// passes the application's WithCORS, then its own guards, then its handler;
// after a JSON route that answered status 0 the audit step runs. Run serves
// and blocks for the life of the process; a failed listen is logged and
// ends Run, the process carries on without the web API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/routes.h"
#include "internal/helper/helper.h"
#include "internal/protocol/protocol.h"
#include "platform/error.h"
#include "record/system/app/service.h"
#include "tools/api/api.h"

namespace internal::network {
class Network;
}

namespace api {

// What the login check and the audit step need of the session store.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The session user stored under "user:token:" + token. A key that does
  // not exist is an error that Is(platform::redis::ErrNil()) ("redis: nil").
  virtual platform::Result<internal::protocol::SiteLoginResponseUser> GetUserByToken(
      const std::string& token) = 0;
  // Sets the session's lifetime to one hour again; a missing key is no error.
  virtual platform::Error AddTokenExpiredTime(const std::string& token) = 0;
};

// One audited change, as the audit step fills it (the columns of "audit_logs").
struct AuditRow {
  int64_t UserID = 0;
  std::string Username;
  std::string IP;  // the connection's remote address with its port
  std::string Action;
  std::string Description;
  std::string Payload;   // the request body the route left unread
  std::string Response;  // stays empty
};

class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual platform::Error SaveLog(const AuditRow& row) = 0;
};

// Tests: every route of the table is served with these in place of its
// handler.
struct StandIns {
  tools::api::Handler json;
  tools::api::FileHandle file;
};

struct WebServerOptions {
  std::string host = "0.0.0.0";
  int port = 28888;
  // Roots of /upload and /ftp; unset, they are "project.uploadPath" and
  // "ftp.requestPath", read at Init.
  std::optional<std::filesystem::path> upload_root = std::nullopt;
  std::optional<std::filesystem::path> ftp_root = std::nullopt;
  tools::api::ServerOptions server = {};
  // The setting "project.env", handed in by the entry: "dev" serves the
  // debug-only routes.
  std::string env = "";
  std::optional<StandIns> stand_ins = std::nullopt;
  // The host whose network /system shows and changes; null: this one.
  std::shared_ptr<const internal::network::Network> network = nullptr;
};

class WebServer : public record::system::app::Service {
 public:
  using Options = WebServerOptions;

  // Without a Helper the routes that need one answer code 1.
  WebServer(std::shared_ptr<SessionStore> sessions, std::shared_ptr<AuditSink> audit,
            Options options = {});
  WebServer(std::shared_ptr<SessionStore> sessions, std::shared_ptr<AuditSink> audit,
            std::shared_ptr<internal::helper::Helper> helper, Options options = {});
  ~WebServer() override;

  // Builds the application; always true.
  bool Init() override;
  // "tolvane web api".
  std::string Name() override;
  // Bind, then Serve.
  void Run() override;

  platform::Error Bind();
  // The bound port; 0 before Bind.
  int Port() const;
  void Serve();
  // Ends Serve once the requests that run have finished (5 s at most).
  void Stop();

  // The token from the header "Token", else the query key "token"; its
  // session user becomes the request value "user". No token or no session:
  // code 6; a failing store: code 1. A request whose session user is
  // already stored passes without reading the store again.
  tools::api::MiddlewareHandler CheckLogin();
  // No session user: code 6; the code not in its privilege list: code 7.
  tools::api::MiddlewareHandler CheckPermission(std::string code);
  // The course routes: every course ("9001", "9005") or one's own ("9006").
  tools::api::MiddlewareHandler checkPrivilege();
  // After every route: an audit row for a named change, and the session
  // renewed through the header token. A renewal that fails is logged and
  // costs no row.
  tools::api::MiddlewareHandler setAuditLog();
  // The upload tree below prefix: a user limited to their own courses gets
  // only the media and covers of those (code 7 for anything else).
  tools::api::MiddlewareHandler checkFtpFile(std::string prefix);

 private:
  void registerRoute(const RouteSpec& route);
  tools::api::MiddlewareHandler guard(const RouteSpec& route, const Guard& g);

  std::shared_ptr<SessionStore> sessions_;
  std::shared_ptr<AuditSink> audit_;
  std::shared_ptr<internal::helper::Helper> helper_;
  Options options_;
  handlers::Env env_;
  std::unique_ptr<tools::api::App> app_;
};

}  // namespace api
