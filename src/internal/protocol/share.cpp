/*
 * Reads the netdisk binding and share requests and writes their answers. The check answer always
 * carries need_bind and adds info, through the netdisk library's JSON form, only when an account
 * is present. The share answer leaves each empty text out but always writes status.
 */
#include "internal/protocol/share.h"

#include "internal/protocol/share_json.h"
#include "tools/netdisk/json.h"

namespace internal::protocol {

namespace api = tools::api;

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, BaiduAuthReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("code", &out->Code).Read("redirect_uri", &out->RedirectURI);
  });
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ShareRecordReq* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("record_id", &out->RecordID).Read("expired_day", &out->ExpiredDay);
  });
}

void to_json(nlohmann::ordered_json& j, const BaiduCheckResp& v) {
  j = nlohmann::ordered_json{{"need_bind", v.NeedBind}};
  if (v.Info) j["info"] = *v.Info;
}

void to_json(nlohmann::ordered_json& j, const ShareRecordResp& v) {
  // Starting from an empty object keeps the output an object even with every text empty, and fixes
  // the key order to the order of the checks below.
  j = nlohmann::ordered_json::object();
  if (!v.URL.empty()) j["url"] = v.URL;
  if (!v.Path.empty()) j["path"] = v.Path;
  if (!v.Code.empty()) j["code"] = v.Code;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  j["status"] = v.Status;
}

}  // namespace internal::protocol
