#include "tools/netdisk/json.h"

#include "tools/json/json.h"
#include "tools/request/json.h"

namespace tools::netdisk {

namespace rq = tools::request;
using platform::Error;

namespace {

// The error members come first, so an error number is read even when a later member fails.
rq::ObjectReader& readBasic(rq::ObjectReader& r, BasicResponse* out) {
  return r.Read("errno", &out->ErrNO)
      .Read("errmsg", &out->ErrMsg)
      .Read("error", &out->ErrorType)
      .Read("error_description", &out->ErrorDescription);
}

}  // namespace

Error ReadJSON(const nlohmann::json& j, std::string_view path, Oauth2Response* out) {
  return rq::ReadObject(j, path, [&](rq::ObjectReader& r) {
    readBasic(r, out)
        .Read("expires_in", &out->ExpiresIn)
        .Read("refresh_token", &out->RefreshToken)
        .Read("access_token", &out->AccessToken)
        .Read("session_secret", &out->SessionSecret)
        .Read("session_key", &out->SessionKey)
        .Read("scope", &out->Scope);
  });
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, UserInfo* out) {
  return rq::ReadObject(j, path, [&](rq::ObjectReader& r) {
    readBasic(r, out)
        .Read("baidu_name", &out->BaiduName)
        .Read("netdisk_name", &out->NetdiskName)
        .Read("avatar_url", &out->AvatarURL)
        .Read("vip_type", &out->VipType)
        .Read("uk", &out->Uk);
  });
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, PreCreateResponse* out) {
  return rq::ReadObject(j, path, [&](rq::ObjectReader& r) {
    readBasic(r, out)
        .Read("path", &out->Path)
        .Read("uploadid", &out->UploadID)
        .Read("return_type", &out->ReturnType)
        .Read("block_list", &out->BlockList);
  });
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, UploadResponse* out) {
  return rq::ReadObject(j, path,
                        [&](rq::ObjectReader& r) { readBasic(r, out).Read("md5", &out->MD5); });
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, CreateResponse* out) {
  return rq::ReadObject(j, path, [&](rq::ObjectReader& r) {
    readBasic(r, out)
        .Read("fs_id", &out->FsID)
        .Read("md5", &out->MD5)
        .Read("server_filename", &out->ServerFilename)
        .Read("category", &out->Category)
        .Read("path", &out->Path)
        .Read("size", &out->Size)
        .Read("ctime", &out->Ctime)
        .Read("mtime", &out->Mtime)
        .Read("isdir", &out->Isdir);
  });
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, ShareData* out) {
  return rq::ReadObject(j, path, [&](rq::ObjectReader& r) {
    r.Read("short_url", &out->ShortURL)
        .Read("link", &out->Link)
        .Read("share_id", &out->ShareID)
        .Read("period", &out->Period)
        .Read("pwd", &out->Pwd)
        .Read("remark", &out->Remark);
  });
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, ShareResponse* out) {
  return rq::ReadObject(j, path, [&](rq::ObjectReader& r) {
    readBasic(r, out)
        .Read("request_id", &out->RequestID)
        .Read("show_msg", &out->ShowMsg)
        .Read("data", &out->Data);
  });
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, MetaThumbs* out) {
  return rq::ReadObject(j, path, [&](rq::ObjectReader& r) {
    r.Read("icon", &out->Icon)
        .Read("url1", &out->URL1)
        .Read("url2", &out->URL2)
        .Read("url3", &out->URL3);
  });
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, MetaItem* out) {
  return rq::ReadObject(j, path, [&](rq::ObjectReader& r) {
    r.Read("category", &out->Category)
        .Read("date_taken", &out->DateTaken)
        .Read("dlink", &out->Dlink)
        .Read("filename", &out->Filename)
        .Read("fs_id", &out->FsID)
        .Read("height", &out->Height)
        .Read("isdir", &out->Isdir)
        .Read("md5", &out->MD5)
        .Read("oper_id", &out->OperID)
        .Read("path", &out->Path)
        .Read("server_ctime", &out->ServerCtime)
        .Read("server_mtime", &out->ServerMtime)
        .Read("size", &out->Size)
        .Read("thumbs", &out->Thumbs)
        .Read("width", &out->Width);
  });
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, MetaResponse* out) {
  nlohmann::json names;
  Error err = rq::ReadObject(j, path, [&](rq::ObjectReader& r) {
    readBasic(r, out)
        .Read("list", &out->List)
        .Read("Names", &names)
        .Read("request_id", &out->RequestID);
  });
  if (err || names.is_null()) return err;
  // A map of texts, read by the same rules as every member.
  const std::string names_path = tools::json::MemberPath(path, "Names");
  if (!names.is_object()) {
    return tools::json::KindError(names, names_path, "map", rq::kReplyJSON.wording);
  }
  std::map<std::string, std::string> read;
  for (auto it = names.begin(); it != names.end(); ++it) {
    std::string value;
    if (Error e = tools::json::ReadValue(it.value(), tools::json::MemberPath(names_path, it.key()),
                                         &value, rq::kReplyJSON)) {
      return e;
    }
    read.emplace(it.key(), std::move(value));
  }
  out->Names = std::move(read);
  return {};
}

void to_json(nlohmann::ordered_json& j, const Oauth2Response& v) {
  j = nlohmann::ordered_json{{"errno", v.ErrNO},
                             {"errmsg", v.ErrMsg},
                             {"error", v.ErrorType},
                             {"error_description", v.ErrorDescription},
                             {"expires_in", v.ExpiresIn},
                             {"refresh_token", v.RefreshToken},
                             {"access_token", v.AccessToken},
                             {"session_secret", v.SessionSecret},
                             {"session_key", v.SessionKey},
                             {"scope", v.Scope}};
}

void to_json(nlohmann::ordered_json& j, const UserInfo& v) {
  j = nlohmann::ordered_json{{"errno", v.ErrNO},
                             {"errmsg", v.ErrMsg},
                             {"error", v.ErrorType},
                             {"error_description", v.ErrorDescription},
                             {"baidu_name", v.BaiduName},
                             {"netdisk_name", v.NetdiskName},
                             {"avatar_url", v.AvatarURL},
                             {"vip_type", v.VipType},
                             {"uk", v.Uk}};
}

std::string ToJSON(const Oauth2Response& v) { return tools::json::Dump(nlohmann::ordered_json(v)); }

Error FromJSON(std::string_view text, Oauth2Response* v) {
  if (Error err = rq::DecodeJSON(text, v)) return Error::Wrap("netdisk token: ", err);
  return {};
}

}  // namespace tools::netdisk
