/*
 * Turns the recorder request records into JSON bodies and fills reply records from parsed JSON.
 * Each encoder builds an ordered_json by assigning keys one after another. ordered_json keeps
 * insertion order, so the order of assignments is the key order of the body sent; the init test
 * compares channel bodies key by key and in full. Each reader hands ReadObject a lambda that
 * chains ObjectReader::Read calls, one per key, each naming the field that key fills. Nested
 * records such as SubNet, NetworkConfig and ComChnResolution4K have their own reader overloads
 * here too.
 */
#include "tools/recorddevice/json.h"

#include <string>

namespace tools::recorddevice {

using nlohmann::ordered_json;
using request::ObjectReader;
using request::ReadObject;

// The login body has no token, since this request is what obtains one; md5_flag is sent next to
// the password.
nlohmann::ordered_json EncodeJSON(const LoginReq& req) {
  ordered_json j;
  j["userName"] = req.user_name;
  j["password"] = req.password;
  j["md5Flag"] = req.md5_flag;
  return j;
}

// The token goes last here, after the device fields, matching the AddRemoteDevice lines the init
// test expects. Other requests put it first, so each encoder keeps its own order.
nlohmann::ordered_json EncodeJSON(const AddRemoteDeviceReq& req, std::string_view token) {
  ordered_json j;
  j["protocol"] = req.protocol;
  j["nodeId"] = req.node_id;
  j["devId"] = req.dev_id;
  j["devMajorUrl"] = req.dev_major_url;
  j["token"] = token;
  return j;
}

// The token comes first, then the four audio fields, e.g.
// {"token":"tok-1","samplechannel":1,"samplerate":48000,"samplebit":16,"bitrate":128000} in the
// init test.
nlohmann::ordered_json EncodeJSON(const SetAudioConfigReq& req, std::string_view token) {
  ordered_json j;
  j["token"] = token;
  j["samplechannel"] = req.samplechannel;
  j["samplerate"] = req.samplerate;
  j["samplebit"] = req.samplebit;
  j["bitrate"] = req.bitrate;
  return j;
}

// Five scalar settings follow the token, and then the per-channel recording switches.
nlohmann::ordered_json EncodeJSON(const SetRecordConfigReq& req, std::string_view token) {
  ordered_json j;
  j["token"] = token;
  j["splitFile"] = req.split_file;
  j["duration"] = req.duration;
  j["autoRecordStartingPgm"] = req.auto_record_starting_pgm;
  j["autoRecordStartingPgm2"] = req.auto_record_starting_pgm2;
  j["autoRecordStartingRes"] = req.auto_record_starting_res;
  // Starting from an explicit array makes an empty record_arr go out as "recordArr":[] instead of
  // null.
  ordered_json arr = ordered_json::array();
  // One {"channel","enable"} object per entry, kept in record_arr order; the init test sends six,
  // for channels 0, 4 and 14 to 17.
  for (const RecordConfig& c : req.record_arr) {
    ordered_json item;
    item["channel"] = c.channel;
    item["enable"] = c.enable;
    arr.push_back(std::move(item));
  }
  j["recordArr"] = std::move(arr);
  return j;
}

// The token, then the target, then the position-to-channel list.
nlohmann::ordered_json EncodeJSON(const OperateDirectChannelReq& req, std::string_view token) {
  ordered_json j;
  j["token"] = token;
  j["target"] = req.target;
  // The same explicit array as above, so an empty direct list is sent as [].
  ordered_json arr = ordered_json::array();
  for (const DirectChannel& d : req.direct) {
    ordered_json item;
    item["pos"] = d.pos;
    item["channel"] = d.channel;
    arr.push_back(std::move(item));
  }
  j["direct"] = std::move(arr);
  return j;
}

// Used for both the ipv4 and the ipv6 half of a network request. "dhcp" is always written; each
// string key is written only when it is non-empty, so NetworkConfig{.DHCP = 0} encodes as
// {"dhcp":0}. "subNet" appears only when SubNet is set, and then with both its keys.
nlohmann::ordered_json EncodeJSON(const NetworkConfig& config) {
  ordered_json j;
  j["dhcp"] = config.DHCP;
  if (!config.IP.empty()) j["ip"] = config.IP;
  if (!config.Mask.empty()) j["mask"] = config.Mask;
  if (!config.Gateway.empty()) j["gateway"] = config.Gateway;
  if (!config.Dns.empty()) j["dns"] = config.Dns;
  if (config.SubNet) {
    ordered_json sub;
    sub["ip"] = config.SubNet->IP;
    sub["mask"] = config.SubNet->Mask;
    j["subNet"] = std::move(sub);
  }
  return j;
}

// For example, the static setting in the init test gives ipv4 with five keys, while the untouched
// ipv6 half gives {"dhcp":0}.
nlohmann::ordered_json EncodeJSON(const SetNetworkConfigReq& req, std::string_view token) {
  ordered_json j;
  j["token"] = token;
  j["type"] = req.type;
  j["ipv4"] = EncodeJSON(req.ipv4);
  j["ipv6"] = EncodeJSON(req.ipv6);
  return j;
}

// Writes 38 keys in the exact order the init test lists, ending with "channel" and then "token".
// Moving any line changes the body text compared there.
nlohmann::ordered_json EncodeJSON(const SetChannelBaseConfigReq& req, std::string_view token) {
  ordered_json j;
  j["channel_idx"] = req.channel_idx;
  j["channel_type"] = req.channel_type;
  j["channel_name"] = req.channel_name;
  j["file_path"] = req.file_path;
  j["source_id"] = req.source_id;
  j["com_method"] = req.com_method;
  j["recycle"] = req.recycle;
  j["type"] = req.type;
  j["vga_mode"] = req.vga_mode;
  j["interlaced"] = req.interlaced;
  j["source_fps"] = req.source_fps;
  j["source_width"] = req.source_width;
  j["source_height"] = req.source_height;
  j["raw_fps"] = req.raw_fps;
  j["raw_width"] = req.raw_width;
  j["raw_height"] = req.raw_height;
  j["input_resolution_mode"] = req.input_resolution_mode;
  j["input_frameRatio_mode"] = req.input_frame_ratio_mode;
  j["has_ptz"] = req.has_ptz;
  j["enable_ptz"] = req.enable_ptz;
  j["auto_cutid"] = req.auto_cutid;
  j["local_phy_chn_num"] = req.local_phy_chn_num;
  j["input_type"] = req.input_type;
  j["monitor_chn"] = req.monitor_chn;
  j["source_fix"] = req.source_fix;
  j["is_ite6801"] = req.is_ite6801;
  j["is_ite7704"] = req.is_ite7704;
  j["video_input_src"] = req.video_input_src;
  j["input_src_name"] = req.input_src_name;
  j["splice_width"] = req.splice_width;
  j["splice_hight"] = req.splice_hight;
  j["auto_connect"] = req.auto_connect;
  j["m_protocol_type"] = req.m_protocol_type;
  j["camera_type"] = req.camera_type;
  j["camera_fiexd"] = req.camera_fiexd;
  // The three 4K flags go into one nested object, e.g. {"chn_0":0,"chn_1":0,"chn_2":0}.
  ordered_json res4k;
  res4k["chn_0"] = req.enable_comchn_resolution_4k.chn_0;
  res4k["chn_1"] = req.enable_comchn_resolution_4k.chn_1;
  res4k["chn_2"] = req.enable_comchn_resolution_4k.chn_2;
  j["enable_comchn_resolution_4k"] = std::move(res4k);
  // The init test expects "channel" and "channel_idx" to carry the same index, e.g. 15 and 15.
  j["channel"] = req.channel;
  j["token"] = token;
  return j;
}

// The token comes first, then the upload record's sixteen keys in field order; ReadJSON for
// UploadConfig reads the same keys without the token.
nlohmann::ordered_json EncodeJSON(const UploadConfig& config, std::string_view token) {
  ordered_json j;
  j["token"] = token;
  j["serverIp"] = config.server_ip;
  j["serverPort"] = config.server_port;
  j["serverName"] = config.server_name;
  j["serverPasswd"] = config.server_passwd;
  j["serverDir"] = config.server_dir;
  j["maxTaskCnt"] = config.max_task_cnt;
  j["curTaskcnt"] = config.cur_taskcnt;
  j["enableResUpload"] = config.enable_res_upload;
  j["recordStopUpload"] = config.record_stop_upload;
  j["enableUploadDel"] = config.enable_upload_del;
  j["historyTask"] = config.history_task;
  j["enableTimeUpload"] = config.enable_time_upload;
  j["uploadStartTimeHH"] = config.upload_start_time_hh;
  j["uploadStartTimeMM"] = config.upload_start_time_mm;
  j["uploadEndTimeHH"] = config.upload_end_time_hh;
  j["uploadEndTimeMM"] = config.upload_end_time_mm;
  return j;
}

// Same layout as the upload body: token first, then the eight course keys that the DeviceCourse
// reader also reads.
nlohmann::ordered_json EncodeJSON(const DeviceCourse& course, std::string_view token) {
  ordered_json j;
  j["token"] = token;
  j["classRoom"] = course.class_room;
  j["grade"] = course.grade;
  j["lectureTopic"] = course.lecture_topic;
  j["school"] = course.school;
  j["subject"] = course.subject;
  j["speaker"] = course.speaker;
  j["title"] = course.title;
  j["number"] = course.number;
  return j;
}

// Fills the token and device id from the login reply object.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, LoginResp* out) {
  return ReadObject(j, path, [&](ObjectReader& r) {
    r.Read("token", &out->token).Read("deviceID", &out->device_id);
  });
}

// Reads one channel's status, for example its camera type and IP.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ChannelStatus* out) {
  return ReadObject(j, path, [&](ObjectReader& r) {
    r.Read("channel", &out->channel)
        .Read("name", &out->name)
        .Read("type", &out->type)
        .Read("status", &out->status)
        .Read("cameraType", &out->camera_type)
        .Read("ip", &out->ip);
  });
}

// Reads the two recording-status keys.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, GetRecordStatusResp* out) {
  return ReadObject(j, path, [&](ObjectReader& r) {
    r.Read("recordStatus", &out->record_status).Read("recordTime", &out->record_time);
  });
}

// Reads the same keys the course encoder writes, without "token".
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, DeviceCourse* out) {
  return ReadObject(j, path, [&](ObjectReader& r) {
    r.Read("classRoom", &out->class_room)
        .Read("grade", &out->grade)
        .Read("lectureTopic", &out->lecture_topic)
        .Read("school", &out->school)
        .Read("subject", &out->subject)
        .Read("speaker", &out->speaker)
        .Read("title", &out->title)
        .Read("number", &out->number);
  });
}

// Reads the two keys that EncodeJSON(NetworkConfig) writes under "subNet".
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SubNet* out) {
  return ReadObject(j, path,
                    [&](ObjectReader& r) { r.Read("ip", &out->IP).Read("mask", &out->Mask); });
}

// Reads the keys that EncodeJSON(NetworkConfig) writes, with "subNet" going into the optional
// SubNet field.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, NetworkConfig* out) {
  return ReadObject(j, path, [&](ObjectReader& r) {
    r.Read("dhcp", &out->DHCP)
        .Read("ip", &out->IP)
        .Read("mask", &out->Mask)
        .Read("gateway", &out->Gateway)
        .Read("dns", &out->Dns)
        .Read("subNet", &out->SubNet);
  });
}

// Reads each address family into its own NetworkConfig.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, NetworkConfigResp* out) {
  return ReadObject(j, path,
                    [&](ObjectReader& r) { r.Read("ipv4", &out->ipv4).Read("ipv6", &out->ipv6); });
}

namespace {

// Shared by the two system-info records, so both types must have every field named here. The
// fourteen keys are read in the same order for both.
template <class Info>
void ReadSystemInfo(ObjectReader& r, Info* out) {
  r.Read("hwId", &out->hw_id)
      .Read("oemSoftVersion", &out->oem_soft_version)
      .Read("softVersion", &out->soft_version)
      .Read("romVersion", &out->rom_version)
      .Read("releaseDate", &out->release_date)
      .Read("deviceId", &out->device_id)
      .Read("language", &out->language)
      .Read("kernelVerion", &out->kernel_verion)
      .Read("devName", &out->dev_name)
      .Read("ntpEnable", &out->ntp_enable)
      .Read("dateFormat", &out->date_format)
      .Read("date", &out->date)
      .Read("time", &out->time)
      .Read("ntpAddr", &out->ntp_addr);
}

}  // namespace

// Reads the reply form of the system information.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SystemInfoResp* out) {
  return ReadObject(j, path, [&](ObjectReader& r) { ReadSystemInfo(r, out); });
}

// Reads the plain record through the same key list as the reply form.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, SystemInfo* out) {
  return ReadObject(j, path, [&](ObjectReader& r) { ReadSystemInfo(r, out); });
}

// The inverse of the UploadConfig encoder, without the token key.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, UploadConfig* out) {
  return ReadObject(j, path, [&](ObjectReader& r) {
    r.Read("serverIp", &out->server_ip)
        .Read("serverPort", &out->server_port)
        .Read("serverName", &out->server_name)
        .Read("serverPasswd", &out->server_passwd)
        .Read("serverDir", &out->server_dir)
        .Read("maxTaskCnt", &out->max_task_cnt)
        .Read("curTaskcnt", &out->cur_taskcnt)
        .Read("enableResUpload", &out->enable_res_upload)
        .Read("recordStopUpload", &out->record_stop_upload)
        .Read("enableUploadDel", &out->enable_upload_del)
        .Read("historyTask", &out->history_task)
        .Read("enableTimeUpload", &out->enable_time_upload)
        .Read("uploadStartTimeHH", &out->upload_start_time_hh)
        .Read("uploadStartTimeMM", &out->upload_start_time_mm)
        .Read("uploadEndTimeHH", &out->upload_end_time_hh)
        .Read("uploadEndTimeMM", &out->upload_end_time_mm);
  });
}

// Takes only the name of the uploaded file.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, UploadFileResp* out) {
  return ReadObject(j, path, [&](ObjectReader& r) { r.Read("fileName", &out->file_name); });
}

// Reads the nested 4K flags object that the channel encoder writes.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, ComChnResolution4K* out) {
  return ReadObject(j, path, [&](ObjectReader& r) {
    r.Read("chn_0", &out->chn_0).Read("chn_1", &out->chn_1).Read("chn_2", &out->chn_2);
  });
}

// Reads every key the channel encoder writes except "token", which is 37 keys. A decoded record
// therefore re-encodes with the same keys in the same order, plus whatever token is passed then.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path,
                         SetChannelBaseConfigReq* out) {
  return ReadObject(j, path, [&](ObjectReader& r) {
    r.Read("channel_idx", &out->channel_idx)
        .Read("channel_type", &out->channel_type)
        .Read("channel_name", &out->channel_name)
        .Read("file_path", &out->file_path)
        .Read("source_id", &out->source_id)
        .Read("com_method", &out->com_method)
        .Read("recycle", &out->recycle)
        .Read("type", &out->type)
        .Read("vga_mode", &out->vga_mode)
        .Read("interlaced", &out->interlaced)
        .Read("source_fps", &out->source_fps)
        .Read("source_width", &out->source_width)
        .Read("source_height", &out->source_height)
        .Read("raw_fps", &out->raw_fps)
        .Read("raw_width", &out->raw_width)
        .Read("raw_height", &out->raw_height)
        .Read("input_resolution_mode", &out->input_resolution_mode)
        .Read("input_frameRatio_mode", &out->input_frame_ratio_mode)
        .Read("has_ptz", &out->has_ptz)
        .Read("enable_ptz", &out->enable_ptz)
        .Read("auto_cutid", &out->auto_cutid)
        .Read("local_phy_chn_num", &out->local_phy_chn_num)
        .Read("input_type", &out->input_type)
        .Read("monitor_chn", &out->monitor_chn)
        .Read("source_fix", &out->source_fix)
        .Read("is_ite6801", &out->is_ite6801)
        .Read("is_ite7704", &out->is_ite7704)
        .Read("video_input_src", &out->video_input_src)
        .Read("input_src_name", &out->input_src_name)
        .Read("splice_width", &out->splice_width)
        .Read("splice_hight", &out->splice_hight)
        .Read("auto_connect", &out->auto_connect)
        .Read("m_protocol_type", &out->m_protocol_type)
        .Read("camera_type", &out->camera_type)
        .Read("camera_fiexd", &out->camera_fiexd)
        .Read("enable_comchn_resolution_4k", &out->enable_comchn_resolution_4k)
        .Read("channel", &out->channel);
  });
}

}  // namespace tools::recorddevice
