/*
 * Holds the kit's fixed tables: the seven kind texts that ServType::Valid accepts only by exact,
 * case-sensitive match, the result codes with their descriptions, the client-connection error and
 * an empty validator. Each table is built on its first call and never destroyed, so the returned
 * references stay valid for the life of the process.
 */
#include "record/system/server/kit/kit.h"

#include <array>

namespace record::system::server::kit {

bool ServType::Valid() const {
  static constexpr std::array<std::string_view, 7> kKinds = {
      "net-tcp", "net-udp", "web-api", "simple-tls", "web-socket", "simple-http", "file-watcher"};
  for (std::string_view k : kKinds) {
    if (text_ == k) return true;
  }
  return false;
}

const std::map<ApiCode, ApiCodeText>& ApiCodes() {
  static const auto* codes = new std::map<ApiCode, ApiCodeText>{
      {0, {"操作成功", ""}},
      {-1, {"操作失败", ""}},
      {-2, {"未登录", ""}},
      {-3, {"未知错误", ""}},
      {-4, {"参数错误", ""}},
      {-5, {"禁止操作", ""}},
      {-6, {"操作失败，请重试", ""}},
      {-7, {"操作失败或返回为空", ""}},
      {-8, {"签名验证失败", ""}},
      {-9, {"权限检查失败，请联系管理员", ""}},
      {401, {"401未授权的操作", ""}},
      {404, {"404路径不存在", ""}},
      {408, {"408请求超时", ""}},
      {501, {"功能已关闭，请联系管理员", ""}},
      {503, {"系统正忙，请稍后重试", ""}},
  };
  return *codes;
}

const platform::Error& ErrClientConnNil() {
  static const auto* err = new platform::Error("client conn is nil");
  return *err;
}

const Validator& Validation() {
  static const auto* v = new Validator();
  return *v;
}

}  // namespace record::system::server::kit
