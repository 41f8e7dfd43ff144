#include "api/stores.h"

#include "internal/dao/dao.h"

namespace api {

platform::Result<internal::protocol::SiteLoginResponseUser> DaoSessionStore::GetUserByToken(
    const std::string& token) {
  return dao_->GetUserByToken(token);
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
