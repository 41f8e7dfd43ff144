// The system information list and the storage of the upload tree.
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/config/config.h"
#include "platform/process/process.h"

namespace internal::helper {

// Starts from the tools' system list, then adds the log count and the database backup path; an
// error from the base list or from the log count ends the call with no list.
platform::Result<std::vector<tools::system::KeyVal>> Helper::SystemInfo() {
  auto list = tools::system::SystemInfo(tools::system::Options{
      .version = config().GetString("app.version"), .runner = runner_, .now = now_});
  if (!list) return list;
  auto logs = dao_->LogCount();
  if (!logs) return platform::Fail(logs.error());
  list->push_back({"log_count", *logs, "日志数量"});
  list->push_back({"database_backup", dao_->BackupPath(), "数据库备份"});
  return list;
}

// Measures the disk holding the upload tree, using the injected runner when one is set and the
// platform's system runner otherwise.
platform::Result<tools::system::DiskUsage> Helper::StorageInfo() {
  return tools::system::DiskInfoTargetPath(
      ftp_.Path(), runner_ != nullptr ? *runner_ : platform::process::System());
}

}  // namespace internal::helper
