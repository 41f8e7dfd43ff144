// The initialisation sequence: the one configuration every recorder of the platform gets.
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tools/recorddevice/json.h"
#include "tools/recorddevice/recorddevice.h"

namespace tools::recorddevice {

namespace {

// The four composite channels, as the recorders' own configuration tool writes them.
constexpr std::string_view teacherCloseUp =
    R"({"channel_idx":14,"channel_type":2,"channel_name":"老师特写","file_path":"","source_id":0,"com_method":0,"recycle":0,"type":11,"vga_mode":0,"interlaced":0,"source_fps":0,"source_width":0,"source_height":0,"raw_fps":0,"raw_width":0,"raw_height":0,"input_resolution_mode":0,"input_frameRatio_mode":0,"has_ptz":0,"enable_ptz":0,"auto_cutid":1,"local_phy_chn_num":0,"input_type":0,"monitor_chn":7,"source_fix":1,"is_ite6801":0,"is_ite7704":0,"video_input_src":[],"input_src_name":"","splice_width":0,"splice_hight":0,"auto_connect":1,"m_protocol_type":1,"camera_type":2,"camera_fiexd":0,"enable_comchn_resolution_4k":{"chn_0":0,"chn_1":0,"chn_2":0},"channel":14})";
constexpr std::string_view teacherPanorama =
    R"({"channel_idx":15,"channel_type":2,"channel_name":"老师全景","file_path":"","source_id":0,"com_method":0,"recycle":0,"type":11,"vga_mode":0,"interlaced":0,"source_fps":0,"source_width":0,"source_height":0,"raw_fps":0,"raw_width":0,"raw_height":0,"input_resolution_mode":0,"input_frameRatio_mode":0,"has_ptz":0,"enable_ptz":0,"auto_cutid":2,"local_phy_chn_num":0,"input_type":0,"monitor_chn":8,"source_fix":1,"is_ite6801":0,"is_ite7704":0,"video_input_src":[],"input_src_name":"","splice_width":0,"splice_hight":0,"auto_connect":0,"m_protocol_type":1,"camera_type":1,"camera_fiexd":0,"enable_comchn_resolution_4k":{"chn_0":0,"chn_1":0,"chn_2":0},"channel":15})";
constexpr std::string_view studentCloseUp =
    R"({"channel_idx":16,"channel_type":2,"channel_name":"学生特写","file_path":"","source_id":0,"com_method":0,"recycle":0,"type":11,"vga_mode":0,"interlaced":0,"source_fps":0,"source_width":0,"source_height":0,"raw_fps":0,"raw_width":0,"raw_height":0,"input_resolution_mode":0,"input_frameRatio_mode":0,"has_ptz":0,"enable_ptz":0,"auto_cutid":3,"local_phy_chn_num":0,"input_type":0,"monitor_chn":9,"source_fix":1,"is_ite6801":0,"is_ite7704":0,"video_input_src":[],"input_src_name":"","splice_width":0,"splice_hight":0,"auto_connect":0,"m_protocol_type":1,"camera_type":4,"camera_fiexd":0,"enable_comchn_resolution_4k":{"chn_0":0,"chn_1":0,"chn_2":0},"channel":16})";
constexpr std::string_view studentPanorama =
    R"({"channel_idx":17,"channel_type":2,"channel_name":"学生全景","file_path":"","source_id":0,"com_method":0,"recycle":0,"type":11,"vga_mode":0,"interlaced":0,"source_fps":0,"source_width":0,"source_height":0,"raw_fps":0,"raw_width":0,"raw_height":0,"input_resolution_mode":0,"input_frameRatio_mode":0,"has_ptz":0,"enable_ptz":0,"auto_cutid":4,"local_phy_chn_num":0,"input_type":0,"monitor_chn":10,"source_fix":1,"is_ite6801":0,"is_ite7704":0,"video_input_src":[],"input_src_name":"","splice_width":0,"splice_hight":0,"auto_connect":1,"m_protocol_type":1,"camera_type":3,"camera_fiexd":0,"enable_comchn_resolution_4k":{"chn_0":0,"chn_1":0,"chn_2":0},"channel":17})";

// name appears only in the decode error message; json is the text decoded into the request.
struct ChannelText {
  std::string_view name;
  std::string_view json;
};
// Channels are sent in this order, channel_idx 14 to 17.
constexpr ChannelText kChannels[] = {{"teacherCloseUp", teacherCloseUp},
                                     {"teacherPanorama", teacherPanorama},
                                     {"studentCloseUp", studentCloseUp},
                                     {"studentPanorama", studentPanorama}};

// The two streams of a network camera.
constexpr std::string_view kCameraStreams[] = {"ch1", "ch2"};

}  // namespace

// All four texts are decoded before any is sent, so a bad text sends no channel at all. A send
// failure stops at that channel, and earlier channels stay applied.
platform::Error RecordDevice::setChannelBase() {
  std::vector<SetChannelBaseConfigReq> channels(std::size(kChannels));
  for (size_t i = 0; i < std::size(kChannels); ++i) {
    // For example, a failure here reads "json.unmarshal teacherPanorama failed: " followed by the
    // cause.
    if (platform::Error err = request::DecodeJSON(kChannels[i].json, &channels[i])) {
      return platform::Error(
          fmt::format("json.unmarshal {} failed: {}", kChannels[i].name, err.Message()), err);
    }
  }
  for (const SetChannelBaseConfigReq& channel : channels) {
    if (platform::Error err = SetChannelBaseConfig(channel)) {
      return platform::Error::Wrap("set channel base config failed: ", err);
    }
  }
  return {};
}

// The steps run in a fixed order and stop at the first error, wrapped with the step's name. Steps
// already done stay applied. The network goes last because moveNetwork may switch the address
// later calls would use.
platform::Error RecordDevice::Init(std::string_view /*address*/, std::string_view host_name,
                                   const NetworkConfig& network, std::string_view teacher_ip,
                                   std::string_view student_ip) {
  using platform::Error;
  // An empty host name skips this step rather than sending an empty name.
  if (!host_name.empty()) {
    if (Error err = SetSysHostName(host_name)) {
      return Error::Wrap("set system hostname failed: ", err);
    }
  }
  if (Error err = SetAudioConfig(
          {.samplechannel = 1, .samplerate = 48000, .samplebit = 16, .bitrate = 128000})) {
    return Error::Wrap("set audio config failed: ", err);
  }
  if (Error err = OperateSoundCmd({.volume_in = 80})) {
    return Error::Wrap("operate sound cmd failed: ", err);
  }
  for (std::string_view camera : {teacher_ip, student_ip}) {
    if (camera.empty()) continue;
    for (std::string_view stream : kCameraStreams) {
      AddRemoteDeviceReq req{.protocol = 1,
                             .node_id = 3,
                             .dev_id = 0,
                             .dev_major_url = fmt::format("rtsp://{}:554/live/{}", camera, stream)};
      if (Error err = AddRemoteDevice(req)) return Error::Wrap("add remote device failed: ", err);
    }
  }
  if (Error err = setChannelBase()) return Error::Wrap("set channel base failed: ", err);
  // record_arr names channels 14 to 17, the four composite channels set just above.
  SetRecordConfigReq record{.split_file = 1,
                            .duration = 240,
                            .auto_record_starting_pgm = 0,
                            .auto_record_starting_pgm2 = 0,
                            .auto_record_starting_res = 0,
                            .record_arr = {{0, 1}, {4, 1}, {14, 0}, {15, 1}, {16, 0}, {17, 1}}};
  if (Error err = SetRecordConfig(record)) return Error::Wrap("set record config failed: ", err);
  if (Error err = OperateAutotrackCmd(1)) return Error::Wrap("operate autotrack cmd failed: ", err);
  if (Error err = OperateDivisionCmd(0, 5)) {
    return Error::Wrap("operate division cmd failed: ", err);
  }
  if (Error err = OperateDirectChannel({.target = 0, .direct = {{0, 10}, {1, 14}, {2, 16}}})) {
    return Error::Wrap("operate direct channel failed: ", err);
  }
  // This is checked only after every earlier step is applied. The failure then leaves the recorder
  // configured but its network untouched.
  if (network.DHCP == 1 && network.IP.empty()) return Error("network config ip is empty");
  if (Error err = moveNetwork(network)) return Error::Wrap("set network config failed: ", err);
  return {};
}

// Success, an empty IP or any error other than an execute failure is returned as is. After an
// execute failure with a new IP, url_ is pointed at that IP and Login is tried there. If Login
// succeeds, the change counts as done and url_ stays new; if not, url_ is restored and the
// original error returned.
platform::Error RecordDevice::moveNetwork(const NetworkConfig& network) {
  platform::Error err = SetNetworkConfig({.type = 0, .ipv4 = network, .ipv6 = {}});
  if (!err || network.IP.empty() || !err.Is(request::ErrExecute())) return err;
  // The recorder may have taken its new address before it could answer: when it answers
  // there, the change was made.
  std::string old_url;
  {
    // mu_ guards url_ and is held only around reading and writing it, not during Login.
    std::lock_guard lock(mu_);
    old_url = std::exchange(url_, network.IP);
  }
  // Login returns an error that is empty on success.
  if (Login()) return {};
  // The login at the new address failed, so the old one is put back.
  std::lock_guard lock(mu_);
  url_ = old_url;
  return err;
}

}  // namespace tools::recorddevice
