#include "api/stores.h"

#include "internal/dao/dao.h"

namespace api {

platform::Result<internal::protocol::SiteLoginResponseUser> DaoSessionStore::GetUserByToken(
    const std::string& token) {
  auto text = dao_->GetUserByToken(token);
  if (!text) return platform::Fail(text.error());
  // The stored text is read on every request, but it seldom changes: each
  // thread keeps the user of the last text it parsed, and parses again only
  // when the text differs by a byte (parsing is most of a session read).
  struct Parsed {
    std::string text;
    internal::protocol::SiteLoginResponseUser user;
  };
  thread_local Parsed last;
  if (last.text.empty() || last.text != *text) {
    internal::protocol::SiteLoginResponseUser user;
    if (platform::Error err = internal::protocol::FromJSON(*text, &user)) {
      return platform::Fail(err);
    }
    last = Parsed{std::move(*text), std::move(user)};
  }
  return last.user;
}

platform::Error DaoSessionStore::AddTokenExpiredTime(const std::string& token) {
  return dao_->AddTokenExpiredTime(token);
}

platform::Error DaoAuditSink::SaveLog(const AuditRow& row) {
  return dao_->SaveLog(internal::model::AuditLog{.UserID = row.UserID,
                                                 .Username = row.Username,
                                                 .IP = row.IP,
                                                 .Action = row.Action,
                                                 .Description = row.Description,
                                                 .Payload = row.Payload,
                                                 .Response = row.Response});
}

}  // namespace api
