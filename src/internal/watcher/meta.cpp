#include "internal/watcher/meta.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "platform/text.h"
#include "record/system/tools/split.h"
#include "tools/snowflake.h"

namespace internal::watcher {

namespace log = platform::log;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// ---------------------------------------------------------------- decoding

// Go's decoder names the kind it found and the field it was meant for.
std::string KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number " + v.dump();
  }
}

Error WrongKind(const nlohmann::json& v, const std::string& field, std::string_view type) {
  return Error(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", KindName(v), field, type));
}

class Decoder {
 public:
  Decoder(const nlohmann::json& object, std::string where)
      : object_(object), where_(std::move(where)) {}

  // Missing and null keys leave the value as it is.
  const nlohmann::json* Find(const char* key) const {
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  std::string Field(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

  void Text(const char* key, std::string* out) {
    const auto* v = Find(key);
    if (v == nullptr || err_) return;
    if (!v->is_string()) {
      err_ = WrongKind(*v, Field(key), "string");
      return;
    }
    *out = v->get<std::string>();
  }
  void Int(const char* key, int64_t* out) {
    const auto* v = Find(key);
    if (v == nullptr || err_) return;
    if (v->is_number_integer()) {
      if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX)) {
        err_ = WrongKind(*v, Field(key), "int64");
        return;
      }
      *out = v->get<int64_t>();
      return;
    }
    err_ = WrongKind(*v, Field(key), "int64");
  }
  // The object or list at key, or nullptr (with the error set for a wrong kind).
  const nlohmann::json* Object(const char* key) {
    const auto* v = Find(key);
    if (v == nullptr || err_) return nullptr;
    if (!v->is_object()) {
      err_ = WrongKind(*v, Field(key), "object");
      return nullptr;
    }
    return v;
  }
  const nlohmann::json* List(const char* key) {
    const auto* v = Find(key);
    if (v == nullptr || err_) return nullptr;
    if (!v->is_array()) {
      err_ = WrongKind(*v, Field(key), "array");
      return nullptr;
    }
    return v;
  }
  void Fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  const Error& error() const { return err_; }

 private:
  const nlohmann::json& object_;
  std::string where_;
  Error err_;
};

Error NotObject(const nlohmann::json& v, const std::string& field) {
  return WrongKind(v, field, "object");
}

Error DecodeSubFile(const nlohmann::json& j, const std::string& where, SubFile* s) {
  if (!j.is_object()) return NotObject(j, where);
  Decoder d(j, where);
  d.Int("subIndex", &s->SubIndex);
  d.Text("name", &s->Name);
  d.Int("size", &s->Size);
  d.Int("duration", &s->Duration);
  d.Text("alarmSource", &s->AlarmSource);
  d.Text("startTime", &s->StartTime);
  d.Text("endTime", &s->EndTime);
  d.Text("recPath", &s->RecPath);
  return d.error();
}

Error DecodeFile(const nlohmann::json& j, const std::string& where, File* f) {
  if (!j.is_object()) return NotObject(j, where);
  Decoder d(j, where);
  d.Int("channel", &f->Channel);
  d.Text("channelName", &f->ChannelName);
  d.Text("streamType", &f->StreamType);
  d.Text("recordType", &f->RecordType);
  d.Text("tag1", &f->Tag1);
  d.Text("tag2", &f->Tag2);
  d.Int("cameraType", &f->CameraType);
  d.Text("previewImageName", &f->PreviewImageName);
  if (const auto* list = d.List("subFileList")) {
    for (size_t i = 0; i < list->size() && !d.error(); ++i) {
      d.Fail(DecodeSubFile((*list)[i], fmt::format("{}.subFileList[{}]", where, i),
                           &f->SubFileList.emplace_back()));
    }
  }
  return d.error();
}

// ---------------------------------------------------------------- rendering

std::string FormatSubFile(const SubFile& s) {
  return fmt::format(
      "{{SubIndex:{} Name:{} Size:{} Duration:{} AlarmSource:{} StartTime:{} EndTime:{} "
      "RecPath:{}}}",
      s.SubIndex, s.Name, s.Size, s.Duration, s.AlarmSource, s.StartTime, s.EndTime, s.RecPath);
}

std::string FormatFile(const File& f) {
  std::vector<std::string> subs;
  for (const auto& s : f.SubFileList) subs.push_back(FormatSubFile(s));
  return fmt::format(
      "{{Channel:{} ChannelName:{} StreamType:{} RecordType:{} Tag1:{} Tag2:{} CameraType:{} "
      "PreviewImageName:{} SubFileList:[{}]}}",
      f.Channel, f.ChannelName, f.StreamType, f.RecordType, f.Tag1, f.Tag2, f.CameraType,
      f.PreviewImageName, fmt::join(subs, " "));
}

// ---------------------------------------------------------------- files

std::string JoinParts(const std::vector<std::string>& parts, size_t count) {
  return fmt::format("{}", fmt::join(parts.begin(), parts.begin() + count, "/"));
}

std::string OpError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, platform::ErrnoText(err));
}

Result<std::string> ReadFile(const std::string& path) {
  // The meta file itself must not be a link out of the tree either.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(OpError("open", path, errno));
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(OpError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// Gives one entry of the open directory mode 0644, provided it is a regular
// file; a link (even one swapped in after the look) is never followed, so a
// link placed in the tree cannot make this process change its target.
Error FixMode(int dir_fd, const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error(OpError("chmod", path, errno));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) == 0644) return {};
  int fd =
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return {};  // became a link meanwhile: leave it
    return Error(OpError("chmod", path, errno));
  }
  Error err;
  if (::fstat(fd, &st) != 0) {
    err = Error(OpError("chmod", path, errno));
  } else if (S_ISREG(st.st_mode) && ::fchmod(fd, 0644) != 0) {
    err = Error(OpError("chmod", path, errno));
  }
  ::close(fd);
  return err;
}

// The entries of dir that may be plain files, in name order: directories
// and links are left out where the listing tells them apart.
Result<std::vector<std::string>> PlainFiles(int dir_fd, const std::string& dir) {
  int fd = ::dup(dir_fd);
  if (fd < 0) return Fail(OpError("open", dir, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(OpError("open", dir, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != ".." && (e->d_type == DT_REG || e->d_type == DT_UNKNOWN)) {
      names.emplace_back(name);
    }
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(OpError("readdirent", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

// Names from the meta file are joined onto the lesson directory: they must
// stay inside it.
Error CheckName(std::string_view what, const std::string& name) {
  bool bad = name.starts_with('/') || name.find('\0') != std::string::npos;
  for (const auto& part : record::system::tools::Split(name, "/")) bad = bad || part == "..";
  if (bad) return Error(fmt::format("invalid {} name: {}", what, platform::Quote(name)));
  return {};
}

// Asia/Shanghai has kept UTC+8 without daylight saving since 1991, long
// before any recorder wrote a meta file.
constexpr auto kShanghaiOffset = std::chrono::hours(8);

bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Error FromJSON(std::string_view text, WatcherFileMetaFile* meta) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  if (!j.is_object()) return NotObject(j, "metaFile");
  *meta = {};
  Decoder d(j, "");
  d.Text("metaFile", &meta->MetaFile);
  d.Text("recordId", &meta->RecordID);
  d.Text("liveId", &meta->LiveID);
  d.Text("creationTime", &meta->CreationTime);
  d.Text("endTime", &meta->EndTime);
  d.Text("eventFile", &meta->EventFile);
  d.Text("dirType", &meta->DirType);
  d.Text("fileName", &meta->FileName);
  if (const auto* list = d.List("fileList")) {
    for (size_t i = 0; i < list->size() && !d.error(); ++i) {
      d.Fail(
          DecodeFile((*list)[i], fmt::format("fileList[{}]", i), &meta->FileList.emplace_back()));
    }
  }
  if (const auto* info = d.Object("extendInfo")) {
    Decoder e(*info, "extendInfo");
    e.Text("ftpServerAddr", &meta->ExtendInfo.FtpServerAddr);
    e.Text("ftpServerDir", &meta->ExtendInfo.FtpServerDir);
    d.Fail(e.error());
  }
  return d.error();
}

std::string FormatMeta(const WatcherFileMetaFile& m) {
  std::vector<std::string> files;
  for (const auto& f : m.FileList) files.push_back(FormatFile(f));
  return fmt::format(
      "{{MetaFile:{} RecordID:{} LiveID:{} CreationTime:{} EndTime:{} EventFile:{} DirType:{} "
      "FileName:{} FileList:[{}] ExtendInfo:{{FtpServerAddr:{} FtpServerDir:{}}}}}",
      m.MetaFile, m.RecordID, m.LiveID, m.CreationTime, m.EndTime, m.EventFile, m.DirType,
      m.FileName, fmt::join(files, " "), m.ExtendInfo.FtpServerAddr, m.ExtendInfo.FtpServerDir);
}

FileDir parseFileDir(std::string_view name) {
  std::vector<std::string> parts;
  if (!name.empty()) parts = record::system::tools::Split(name, "_");
  FileDir dir;
  if (parts.size() >= 4) {
    dir.Grade = parts[0];
    dir.CourseName = parts[1];
    dir.TeacherName = parts[2];
    dir.TeacherSN = parts[3];
    if (parts.size() >= 5) dir.DeviceID = parts[4];
  } else if (parts.size() == 3) {
    dir.DeviceID = parts[0];
  } else {
    log::Warnf("invalid file name:{}", name);
  }
  return dir;
}

Result<model::Time> parseFileTime(std::string_view text) {
  // The recorder writes the milliseconds after a colon; read as a fraction.
  std::string t(text);
  if (auto at = t.rfind(':'); at != std::string::npos) t[at] = '.';
  auto bad = [&] {
    return Fail(fmt::format("parsing time {} as \"2006-01-02 15:04:05.000\": cannot parse",
                            platform::Quote(t)));
  };
  // 2006-01-02 15:04:05.000
  if (t.size() != 23 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' ||
      t[16] != ':' || t[19] != '.') {
    return bad();
  }
  int year, month, day, hour, minute, second, milli;
  if (!Digits(t, 0, 4, &year) || !Digits(t, 5, 2, &month) || !Digits(t, 8, 2, &day) ||
      !Digits(t, 11, 2, &hour) || !Digits(t, 14, 2, &minute) || !Digits(t, 17, 2, &second) ||
      !Digits(t, 20, 3, &milli)) {
    return bad();
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                            std::chrono::day(unsigned(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return Fail(fmt::format("parsing time {}: field out of range", platform::Quote(t)));
  }
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(milli) -
         kShanghaiOffset;
}

Result<WatcherFileMetaFile> parseMetaFile(const std::vector<std::string>& parts) {
  const std::string path = JoinParts(parts, parts.size());
  auto data = ReadFile(path);
  if (!data) {
    log::Errorf("read file error:{}", data.error());
    return Fail(data.error());
  }
  WatcherFileMetaFile meta;
  if (auto err = FromJSON(*data, &meta)) {
    log::Errorf("unmarshal json error:{}", err);
    return Fail(err);
  }

  // The directory that holds the lesson directory.
  std::string dir = parts.size() >= 2 ? JoinParts(parts, parts.size() - 2) : "";
  if (dir.empty() && !path.empty() && path[0] == '/') dir = "/";
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Result<std::vector<std::string>> files =
      dir_fd < 0 ? Fail(OpError("open", dir, errno)) : PlainFiles(dir_fd, dir);
  if (!files) {
    if (dir_fd >= 0) ::close(dir_fd);
    log::Errorf("read dir error:{}", files.error());
    return Fail(files.error());
  }
  log::Debugf("new metaFile: {}", FormatMeta(meta));
  meta.MetaFile = parts.empty() ? "" : parts.back();
  for (const auto& name : *files) {
    if (auto err = FixMode(dir_fd, dir == "/" ? "" : dir, name)) log::Warnf("chmod error:{}", err);
  }
  ::close(dir_fd);
  return meta;
}

Result<model::Course> path2Course(const std::vector<std::string>& parts) {
  if (parts.size() < 3) {
    const std::string text = fmt::format("invalid file name: [{}]", fmt::join(parts, " "));
    log::Warnf("{}", text);
    return Fail(text);
  }
  auto meta = parseMetaFile(parts);
  if (!meta) {
    log::Errorf("parse meta file error:{}", meta.error());
    return Fail(Error::Wrap("parse meta file error: ", meta.error()));
  }
  const FileDir dir = parseFileDir(parts[parts.size() - 2]);
  auto started = parseFileTime(meta->CreationTime);
  if (!started) {
    log::Errorf("parse time error:{}", started.error());
    return Fail(Error::Wrap("parse time error: ", started.error()));
  }

  model::Course course;
  course.SN = tools::SnowflakeCode();
  course.Name = dir.CourseName;
  course.Grade = dir.Grade;
  course.TeacherSN = dir.TeacherSN;
  course.TeacherName = dir.TeacherName;
  course.DeviceID = dir.DeviceID;
  course.RecordSN = dir.RecordSN;
  course.JSONPath = JoinParts(parts, parts.size());
  course.LiveID = meta->LiveID;
  course.StartedAt = *started;

  const std::string lesson = JoinParts(parts, parts.size() - 1);
  for (const auto& file : meta->FileList) {
    if (!file.PreviewImageName.empty()) {
      if (auto err = CheckName("cover", file.PreviewImageName)) return Fail(err);
    }
    int64_t channel_duration = 0;
    for (const auto& sub : file.SubFileList) {
      if (auto err = CheckName("media", sub.Name)) return Fail(err);
      auto at = parseFileTime(sub.StartTime);
      if (!at) {
        log::Errorf("parse media time error:{}", at.error());
        return Fail(Error::Wrap("parse media time error: ", at.error()));
      }
      course.Medias.push_back(model::Media{
          .CourseSN = course.SN,
          .Channel = file.ChannelName,
          .Path = lesson + "/" + sub.Name,
          .Size = sub.Size,
          .Duration = sub.Duration,
          .Cover = file.PreviewImageName.empty() ? "" : lesson + "/" + file.PreviewImageName,
          .StartedAt = *at,
          .Status = 1,
      });
      ++course.MediasCount;
      channel_duration += sub.Duration;
    }
    course.MediaDuration += channel_duration;
    course.Duration = std::max(course.Duration, channel_duration);
  }
  return course;
}

}  // namespace internal::watcher
