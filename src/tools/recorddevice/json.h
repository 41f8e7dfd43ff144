// JSON forms of the recorder records: request bodies in the recorders' key order, and the
// checked readers (tools/request/json.h) of every record that comes back, of NetworkConfig
// (also part of the web API's device-initialisation request) and of SetChannelBaseConfigReq
// (whose four fixed settings are stored as JSON texts).
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/error.h"
#include "tools/recorddevice/recorddevice.h"
#include "tools/request/json.h"

namespace tools::recorddevice {

// Request bodies; token is the client's token, put where the recorders expect it.
nlohmann::ordered_json EncodeJSON(const LoginReq& req);
nlohmann::ordered_json EncodeJSON(const AddRemoteDeviceReq& req, std::string_view token);
nlohmann::ordered_json EncodeJSON(const SetAudioConfigReq& req, std::string_view token);
nlohmann::ordered_json EncodeJSON(const SetRecordConfigReq& req, std::string_view token);
nlohmann::ordered_json EncodeJSON(const OperateDirectChannelReq& req, std::string_view token);
nlohmann::ordered_json EncodeJSON(const SetNetworkConfigReq& req, std::string_view token);
nlohmann::ordered_json EncodeJSON(const SetChannelBaseConfigReq& req, std::string_view token);
// SetUploadConfigReq and SetDeviceCourseReq: "token", then the record's keys.
nlohmann::ordered_json EncodeJSON(const UploadConfig& config, std::string_view token);
nlohmann::ordered_json EncodeJSON(const DeviceCourse& course, std::string_view token);
nlohmann::ordered_json EncodeJSON(const NetworkConfig& config);

platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, LoginResp* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ChannelStatus* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, GetRecordStatusResp* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceCourse* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SubNet* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, NetworkConfig* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, NetworkConfigResp* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SystemInfoResp* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SystemInfo* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, UploadConfig* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, UploadFileResp* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ComChnResolution4K* out);
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path,
                         SetChannelBaseConfigReq* out);

template <class T>
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Response<T>* out) {
  return request::ReadObject(j, path, [&](request::ObjectReader& r) {
    r.Read("result", &out->result).Read("errMsg", &out->err_msg).Read("data", &out->data);
  });
}

}  // namespace tools::recorddevice
