/*
 * Maps API error codes to a message text and an HTTP status through a table indexed by code. It
 * also builds Error values whose Message puts the code's text before the cause's message. Codes
 * past the end of the table fall back to the first entry, with status 500.
 */
#include <fmt/format.h>

#include "tools/api/api.h"

namespace tools::api {

namespace {

struct CodeEntry {
  std::string_view text;
  int status;
};

// Indexed by code; written once at compile time, only read afterwards.
constexpr CodeEntry kCodes[] = {
    {"", 500},         {"服务器内部错误", 500}, {"参数错误", 400}, {"缺少必要参数", 400},
    {"参数无效", 400}, {"访问令牌未找到", 500}, {"未授权", 401},   {"禁止访问", 403},
    {"未找到", 404},
};

const CodeEntry& entry(ErrorCode code) {
  return code < std::size(kCodes) ? kCodes[code] : kCodes[0];
}

}  // namespace

std::string_view CodeText(ErrorCode code) { return entry(code).text; }

int CodeStatus(ErrorCode code) { return entry(code).status; }

std::string Error::Message() const {
  std::string text(CodeText(code_));
  if (cause_) text += ": " + cause_.Message();
  return text;
}

Error NewError(ErrorCode code, platform::Error cause) { return Error(code, std::move(cause)); }

Error WithInternalError(platform::Error cause) { return Error(kInternalError, std::move(cause)); }

Error WithUnauthorizedError() { return Error(kUnauthorized); }

Error WithForbiddenError() { return Error(kForbidden); }

// With texts {"a","b"} and cause "x", the new cause message is "error: x, [a b]", wrapping the
// original cause; empty texts keep the cause unchanged.
Error WithParamsInvalidError(platform::Error cause, const std::vector<std::string>& texts) {
  if (texts.empty()) return Error(kParamsInvalid, std::move(cause));
  std::string text =
      fmt::format("error: {}, [{}]", cause.Message(), fmt::join(texts.begin(), texts.end(), " "));
  return Error(kParamsInvalid, platform::Error(std::move(text), cause));
}

}  // namespace tools::api
