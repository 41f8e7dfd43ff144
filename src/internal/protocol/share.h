// The request and reply records of the netdisk binding (/site/baidu-*) and of course sharing
// (/record/share, /record/share-status).
//
// The JSON forms are in internal/protocol/share_json.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/netdisk/netdisk.h"

namespace internal::protocol {

// The body of /site/baidu-auth.
struct BaiduAuthReq {
  std::string Code{};         // code: what the netdisk's authorisation page handed out
  std::string RedirectURI{};  // redirect_uri: the address that authorisation used
};

// The answer of /site/baidu-info.
struct BaiduCheckResp {
  bool NeedBind = true;                               // need_bind
  std::optional<tools::netdisk::UserInfo> Info = {};  // info: the account, when bound
};

// The body of /record/share.
struct ShareRecordReq {
  std::string RecordID{};  // record_id: the course number
  int64_t ExpiredDay = 0;  // expired_day: accepted, not used
};

// The answer of both share routes. Texts are left out when empty; "url" and "code" never
// hold anything.
struct ShareRecordResp {
  std::string URL{};
  // The netdisk paths of the user's uploads of the course, joined by "，" (status 3).
  std::string Path{};
  std::string Code{};
  std::string Reason{};
  // 0 no share, 1 queued, 2 uploading, 3 finished, 4 failed.
  int Status = 0;
};

}  // namespace internal::protocol
