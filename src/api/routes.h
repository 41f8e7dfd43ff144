// The web API's route table: every route, with the guards it passes in
// order, its name (the audit action) and whether its handler reads the body.
// The one place to read which route passes which guard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/handlers.h"
#include "tools/api/api.h"

namespace api {

struct Guard {
  enum class Kind { kLogin, kPermission, kCourse, kFtpFile };
  Kind kind;
  std::string_view code;  // the privilege code of kPermission
};

inline constexpr Guard kLogin{Guard::Kind::kLogin, ""};      // CheckLogin
inline constexpr Guard kCourse{Guard::Kind::kCourse, ""};    // checkPrivilege
inline constexpr Guard kFtpFile{Guard::Kind::kFtpFile, ""};  // checkFtpFile
constexpr Guard Permission(std::string_view code) {          // CheckPermission(code)
  return {Guard::Kind::kPermission, code};
}

struct RouteSpec {
  enum class Kind { kJSON, kDownload, kStatic };
  enum class Body { kNone, kJSON, kForm };  // what the handler reads of the body
  enum class Tree { kNone, kUpload, kFtp };

  Kind kind;
  std::string_view group;
  std::string_view path;  // below the group; "" for a static tree
  // After the application's WithCORS, in order.
  std::vector<Guard> guards;
  std::string_view name;  // "" for a route without a name
  Body body = Body::kNone;
  bool dev_only = false;  // registered only when "project.env" is "dev"
  // The handler: json for a JSON route, file for a file route; the other
  // stays empty, as both do for a static tree.
  handlers::JSON json{};
  handlers::File file{};
  Tree tree = Tree::kNone;

  std::string FullPath() const { return std::string(group) + std::string(path); }
  tools::api::Method HttpMethod() const {
    return kind == Kind::kJSON ? tools::api::Method::kPost : tools::api::Method::kGet;
  }
};

const std::vector<RouteSpec>& RouteTable();

}  // namespace api
