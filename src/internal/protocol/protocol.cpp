/*
 * Implements the session user's privilege test and JSON forms. HasPrivilege walks the
 * comma-separated list one item at a time, trimming each item before comparing it whole with the
 * code, and CanShowAllCourse is two such lookups. The user's to_json writes the keys in field
 * order and ReadJSON reads the same keys, which ToJSON and FromJSON wrap for the text kept per
 * session.
 */
#include "internal/protocol/protocol.h"

#include "internal/protocol/json.h"

namespace internal::protocol {

namespace api = tools::api;

namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // find_last_not_of cannot miss once first found a non-space; for "  ab " first is 2 and last is
  // 3, so the length is 3 - 2 + 1 = 2.
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

bool HasPrivilege(std::string_view privilege_list, std::string_view code) {
  // Each pass tests the item before the next comma, or the whole rest when there is none, then
  // drops it with its comma; an empty list yields one empty item, which matches only an empty
  // code.
  while (true) {
    auto comma = privilege_list.find(',');
    if (trimSpace(privilege_list.substr(0, comma)) == code) return true;
    if (comma == std::string_view::npos) return false;
    privilege_list.remove_prefix(comma + 1);
  }
}

bool SiteLoginResponseUser::CanShowAllCourse() const {
  return HasPrivilege(PrivilegeList, "9001") || HasPrivilege(PrivilegeList, "9005");
}

void to_json(nlohmann::ordered_json& j, const SiteLoginResponseUser& v) {
  j = nlohmann::ordered_json{
      {"id", v.ID},
      {"basic_token", v.BasicToken},
      {"privilege_list", v.PrivilegeList},
      {"priority", v.Priority},
      {"is_super", v.IsSuper},
      {"ic_card", v.IcCard},
      {"phone", v.Phone},
      {"union_id", v.UnionID},
      {"desc", v.Desc},
      {"name", v.Name},
      {"sn", v.Sn},
      {"user_type", v.UserType},
      {"update_pwd_time", v.UpdatePwdTime},
  };
}

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path,
                         SiteLoginResponseUser* out) {
  return api::ReadObject(j, path, [&](api::ObjectReader& r) {
    r.Read("id", &out->ID)
        .Read("basic_token", &out->BasicToken)
        .Read("privilege_list", &out->PrivilegeList)
        .Read("priority", &out->Priority)
        .Read("is_super", &out->IsSuper)
        .Read("ic_card", &out->IcCard)
        .Read("phone", &out->Phone)
        .Read("union_id", &out->UnionID)
        .Read("desc", &out->Desc)
        .Read("name", &out->Name)
        .Read("sn", &out->Sn)
        .Read("user_type", &out->UserType)
        .Read("update_pwd_time", &out->UpdatePwdTime);
  });
}

std::string ToJSON(const SiteLoginResponseUser& user) {
  return api::Dump(nlohmann::ordered_json(user));
}

platform::Error FromJSON(std::string_view text, SiteLoginResponseUser* user) {
  return api::DecodeJSON(text, user);
}

}  // namespace internal::protocol
