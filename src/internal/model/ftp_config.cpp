/*
 * Reads the "ftp_server" configuration section into an FTPConfig, each key filling one field
 * through the loader's Decode; a Decode error becomes the failure, otherwise the filled struct is
 * returned.
 */
#include "internal/model/ftp_config.h"

namespace internal::model {

platform::Result<FTPConfig> GetFTPConfig(const platform::config::Loader& loader) {
  FTPConfig c;
  platform::Error err = loader.Decode("ftp_server", {{"host", &c.Host},
                                                     {"port", &c.Port},
                                                     {"username", &c.Username},
                                                     {"password", &c.Password},
                                                     {"resource_upload", &c.ResourceUpload},
                                                     {"auto_upload", &c.AutoUpload},
                                                     {"load_history", &c.LoadHistory},
                                                     {"delete_after_upload", &c.DeleteAfterUpload},
                                                     {"time_upload", &c.TimeUpload},
                                                     {"time_start", &c.TimeStart},
                                                     {"time_end", &c.TimeEnd}});
  // Per the header, a value of the wrong kind fails here, while a missing key or a missing section
  // is not an error and leaves the field at its default.
  if (err) return platform::Fail(err);
  return c;
}

}  // namespace internal::model
