// The upload target that the device operations push to recorders: the
// configuration section "ftp_server".
#pragma once

#include <cstdint>
#include <string>

#include "platform/config/config.h"
#include "platform/error.h"

namespace internal::model {

struct FTPConfig {
  std::string Host{};              // host
  int32_t Port = 0;                // port
  std::string Username{};          // username
  std::string Password{};          // password: a credential, never logged
  bool ResourceUpload = false;     // resource_upload
  bool AutoUpload = false;         // auto_upload
  bool LoadHistory = false;        // load_history
  bool DeleteAfterUpload = false;  // delete_after_upload
  bool TimeUpload = false;         // time_upload
  std::string TimeStart{};         // time_start, "hh:mm"
  std::string TimeEnd{};           // time_end, "hh:mm"
};

// The section as the file holds it now (it is rewritten at run time, so
// callers read it at each use). No defaults: a missing key, or a missing
// section, leaves its field empty; a value of the wrong kind is an error.
platform::Result<FTPConfig> GetFTPConfig(
    const platform::config::Loader& loader = platform::config::Global());

}  // namespace internal::model
