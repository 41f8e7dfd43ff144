// The session user's netdisk account: binding, its refresh and unbinding.
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/log/log.h"
#include "platform/redis/redis.h"

namespace internal::helper {

using platform::Error;
using platform::Fail;
using platform::Result;

Result<tools::netdisk::NetdiskClient*> Helper::netdisk() const {
  if (!netdisk_) return Fail("no netdisk client");
  return netdisk_.get();
}

Result<protocol::BaiduCheckResp> Helper::BaiduCheck(int64_t user_id) {
  auto token = dao_->GetBaiduToken(user_id);
  if (!token) {
    if (token.error().Is(platform::redis::ErrNil())) return protocol::BaiduCheckResp{};
    return Fail(token.error());
  }
  auto nd = netdisk();
  if (!nd) return Fail(nd.error());
  auto info = (*nd)->UserInfo(token->AccessToken);
  if (!info) {
    // The token stays: the netdisk may only be unreachable for now.
    platform::log::Errorf("get baidu user info failed, err: {}", info.error());
    return protocol::BaiduCheckResp{};
  }
  return protocol::BaiduCheckResp{.NeedBind = false, .Info = std::move(*info)};
}

Result<tools::netdisk::UserInfo> Helper::BaiduAuth(int64_t user_id,
                                                   const protocol::BaiduAuthReq& req) {
  auto nd = netdisk();
  if (!nd) return Fail(nd.error());
  auto tokens = (*nd)->Auth(req.Code, req.RedirectURI);
  if (!tokens) {
    if (!tokens.error().Is(tools::netdisk::ErrInvalidGrantCode())) return Fail(tokens.error());
    // The code was used already (the page sent it twice) or has expired: the account bound
    // now, if any, is the answer.
    auto stored = dao_->GetBaiduToken(user_id);
    if (!stored) {
      if (stored.error().Is(platform::redis::ErrNil())) return Fail("授权码已过期，请重新授权");
      return Fail(stored.error());
    }
    return (*nd)->UserInfo(stored->AccessToken);
  }
  if (Error err = dao_->SetBaiduToken(user_id, *tokens)) return Fail(err);
  return (*nd)->UserInfo(tokens->AccessToken);
}

Error Helper::RefershBaiduToken(int64_t user_id, std::string_view refresh_token) {
  // Unbound, or bound anew, since this refresh was queued: its chain ends here.
  auto current = dao_->IsCurrentBaiduRefresh(user_id, refresh_token);
  if (!current) return current.error();
  if (!*current) return {};
  auto nd = netdisk();
  if (!nd) return nd.error();
  auto tokens = (*nd)->RefreshByToken(refresh_token);
  if (!tokens) return tokens.error();
  auto stored = dao_->RefreshBaiduToken(user_id, refresh_token, *tokens);
  if (!stored) return stored.error();
  return {};
}

Error Helper::UnbindBaidu(int64_t user_id) { return dao_->DelBaiduToken(user_id); }

}  // namespace internal::helper
