/*
 * Turns a lesson's meta file into a Course. FromJSON decodes the recorder's JSON, first hiding
 * bytes that are not UTF-8 behind a noncharacter marker and restoring them once parsed.
 * parseMetaFile reads and decodes the file, then gives plain files in the directory above the
 * lesson directory mode 0644. path2Course checks the meta file's path, calls parseMetaFile, takes
 * names from the lesson directory's name and the start from the meta file, and builds one Media
 * per recorded file. All paths come from the parts vector joined with "/"; writer_done decides
 * whether an early end of the text is left unlogged for a later try.
 */
#include "internal/watcher/meta.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/dao/dao.h"
#include "platform/file/file.h"
#include "platform/log/log.h"
#include "platform/text.h"
#include "record/system/tools/split.h"
#include "tools/codes/snowflake.h"
#include "tools/json/json.h"

namespace internal::watcher {

namespace json = tools::json;
namespace log = platform::log;
using platform::Error;
using platform::Fail;
using platform::Result;

// The recorder's JSON, read as its replies are. Found by argument-dependent
// lookup from the checked reader, so they sit in this namespace.
constexpr json::Options kMetaJSON{.wording = json::Wording::kRecorder, .max_depth = 16};

// Each Read fills the field beside its key, under the wording and depth bound kMetaJSON sets.
Error ReadJSON(const nlohmann::json& j, std::string_view path, SubFile* out) {
  return json::ReadObject(j, path, kMetaJSON, [&](json::ObjectReader& r) {
    r.Read("subIndex", &out->SubIndex)
        .Read("name", &out->Name)
        .Read("size", &out->Size)
        .Read("duration", &out->Duration)
        .Read("alarmSource", &out->AlarmSource)
        .Read("startTime", &out->StartTime)
        .Read("endTime", &out->EndTime)
        .Read("recPath", &out->RecPath);
  });
}

// subFileList is decoded element by element through the SubFile overload above.
Error ReadJSON(const nlohmann::json& j, std::string_view path, File* out) {
  return json::ReadObject(j, path, kMetaJSON, [&](json::ObjectReader& r) {
    r.Read("channel", &out->Channel)
        .Read("channelName", &out->ChannelName)
        .Read("streamType", &out->StreamType)
        .Read("recordType", &out->RecordType)
        .Read("tag1", &out->Tag1)
        .Read("tag2", &out->Tag2)
        .Read("cameraType", &out->CameraType)
        .Read("previewImageName", &out->PreviewImageName)
        .Read("subFileList", &out->SubFileList);
  });
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, MetaExtendInfo* out) {
  return json::ReadObject(j, path, kMetaJSON, [&](json::ObjectReader& r) {
    r.Read("ftpServerAddr", &out->FtpServerAddr).Read("ftpServerDir", &out->FtpServerDir);
  });
}

// fileList and extendInfo go through the File and MetaExtendInfo overloads above.
Error ReadJSON(const nlohmann::json& j, std::string_view path, WatcherFileMetaFile* out) {
  return json::ReadObject(j, path, kMetaJSON, [&](json::ObjectReader& r) {
    r.Read("metaFile", &out->MetaFile)
        .Read("recordId", &out->RecordID)
        .Read("liveId", &out->LiveID)
        .Read("creationTime", &out->CreationTime)
        .Read("endTime", &out->EndTime)
        .Read("eventFile", &out->EventFile)
        .Read("dirType", &out->DirType)
        .Read("fileName", &out->FileName)
        .Read("fileList", &out->FileList)
        .Read("extendInfo", &out->ExtendInfo);
  });
}

namespace {

// ---------------------------------------------------------------- rendering

std::string FormatSubFile(const SubFile& s) {
  // Doubled braces are literal ones, so a sub-file renders as {SubIndex:1 Name:a.mp4 ...} with
  // fields in declaration order.
  return fmt::format(
      "{{SubIndex:{} Name:{} Size:{} Duration:{} AlarmSource:{} StartTime:{} EndTime:{} "
      "RecPath:{}}}",
      s.SubIndex, s.Name, s.Size, s.Duration, s.AlarmSource, s.StartTime, s.EndTime, s.RecPath);
}

std::string FormatFile(const File& f) {
  // Each channel's sub-files are rendered first, then joined with single spaces inside the
  // brackets.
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
  // Joins the first count parts with "/"; count must not exceed parts.size(). A leading empty part
  // gives an absolute path: {"", "up", "L", "m.json"} with count 4 gives "/up/L/m.json".
  return fmt::format("{}", fmt::join(parts.begin(), parts.begin() + count, "/"));
}

std::string OpError(std::string_view op, std::string_view path, int err) {
  return fmt::format("{} {}: {}", op, path, platform::ErrnoText(err));
}

// Gives one entry of the open directory mode 0644, provided it is a regular
// file; a link (even one swapped in after the look) is never followed, so a
// link placed in the tree cannot make this process change its target.
Error FixMode(int dir_fd, const std::string& dir, const std::string& name) {
  // path only names the entry in error texts; every call below works on name relative to dir_fd.
  const std::string path = dir + "/" + name;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Error(OpError("chmod", path, errno));
  }
  // The mask keeps the permission, setuid, setgid and sticky bits, so 0644 plus any of those is
  // still changed; a file already at 0644, or anything not regular, is left alone without being
  // opened.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) == 0644) return {};
  // The look and the open are two steps, so the entry may be swapped between them: O_NOFOLLOW
  // turns a link into ELOOP, O_NONBLOCK keeps a FIFO from blocking the open, and fstat on the open
  // descriptor checks the type again before fchmod.
  platform::file::Fd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return {};  // became a link meanwhile: leave it
    return Error(OpError("chmod", path, errno));
  }
  if (::fstat(fd.get(), &st) != 0) return Error(OpError("chmod", path, errno));
  if (S_ISREG(st.st_mode) && ::fchmod(fd.get(), 0644) != 0) {
    return Error(OpError("chmod", path, errno));
  }
  return {};
}

// Names from the meta file are joined onto the lesson directory: they must
// stay inside it.
Error CheckName(std::string_view what, const std::string& name) {
  // The test is on parts, not substrings: "a/../../x" has a ".." part and is refused, while "..a"
  // or "a..b" passes.
  bool bad = name.starts_with('/') || name.find('\0') != std::string::npos;
  for (const auto& part : record::system::tools::Split(name, "/")) bad = bad || part == "..";
  if (bad) return Error(fmt::format("invalid {} name: {}", what, platform::Quote(name)));
  return {};
}

// ---------------------------------------------------------------- bytes that are not UTF-8

// The first noncharacter of U+FDD0..U+FDEF (set aside for a program's
// internal use) that text holds neither as such nor escaped, in UTF-8;
// nothing when it holds them all.
std::optional<std::string> markerFor(std::string_view text) {
  const std::string lower = platform::ToLowerASCII(text);
  // Each candidate is encoded as three UTF-8 bytes; U+FDD0 gives EF B7 90.
  for (char32_t cp = 0xFDD0; cp <= 0xFDEF; ++cp) {
    const std::string raw = {static_cast<char>(0xE0 | (cp >> 12)),
                             static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                             static_cast<char>(0x80 | (cp & 0x3F))};
    if (text.find(raw) != std::string_view::npos) continue;
    // The escaped form counts too, because the parser turns such an escape into the same bytes,
    // which undisguise would then take for a marker. Lowering the text lets one pattern match
    // escapes written in either case.
    if (lower.find(fmt::format("\\u{:04x}", static_cast<uint32_t>(cp))) != std::string::npos) {
      continue;
    }
    return raw;
  }
  return std::nullopt;
}

// Every byte of text that is not part of valid UTF-8 as mark and its two
// hex digits.
std::string disguise(std::string_view text, const std::string& mark) {
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    // Utf8Length gives the length of a valid sequence at the start, or 0; only a byte that begins
    // none is replaced, so a lone 0xD1 becomes mark followed by "d1".
    const size_t n = platform::Utf8Length(text.substr(i));
    if (n > 0) {
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    out += mark;
    out += fmt::format("{:02x}", static_cast<unsigned char>(text[i]));
    ++i;
  }
  return out;
}

// The bytes disguise hid, back in every text value of j. The reader's depth
// bound holds the walk.
void undisguise(nlohmann::json& j, const std::string& mark) {
  if (j.is_structured()) {
    // Iterating a structured value visits array elements and object values, so text anywhere below
    // j is restored.
    for (auto& v : j) undisguise(v, mark);
    return;
  }
  if (!j.is_string()) return;
  std::string& s = j.get_ref<std::string&>();
  if (s.find(mark) == std::string::npos) return;
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // Two hex digits must follow the marker. from_chars may stop after one, so the end pointer is
    // checked too; a marker without two digits after it is copied as it stands.
    if (s.compare(i, mark.size(), mark) == 0 && i + mark.size() + 2 <= s.size()) {
      unsigned byte = 0;
      auto [p, ec] =
          std::from_chars(s.data() + i + mark.size(), s.data() + i + mark.size() + 2, byte, 16);
      if (ec == std::errc() && p == s.data() + i + mark.size() + 2) {
        out += static_cast<char>(byte);
        i += mark.size() + 2;
        continue;
      }
    }
    out += s[i++];
  }
  s = std::move(out);
}

// Asia/Shanghai has kept UTC+8 without daylight saving since 1991, long
// before any recorder wrote a meta file.
constexpr auto kShanghaiOffset = std::chrono::hours(8);

// Callers have made sure at + n lies within s; digits are read left to right, so "08" gives 8.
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
  // A recorder may write a name in a legacy encoding (GBK), which the JSON
  // reader refuses: each such byte passes it in disguise and is put back
  // once read, so names keep their very bytes and free texts are fitted
  // when stored, as any text that is not UTF-8.
  std::string disguised, mark;
  // Valid UTF-8 is parsed as it is, and mark stays empty so undisguise is skipped.
  if (!platform::ValidUtf8(text)) {
    auto chosen = markerFor(text);
    if (!chosen) return Error("meta file: bytes that are not UTF-8 beside every marker");
    mark = std::move(*chosen);
    disguised = disguise(text, mark);
    text = disguised;
  }
  nlohmann::json j;
  if (Error err = json::Parse(text, &j, kMetaJSON)) return err;
  if (!mark.empty()) undisguise(j, mark);
  *meta = {};
  return json::ReadValue(j, "", meta, kMetaJSON);
}

bool Unfinished(const Error& err) { return err.Is(json::ErrUnexpectedEnd()); }

std::string FormatMeta(const WatcherFileMetaFile& m) {
  std::vector<std::string> files;
  for (const auto& f : m.FileList) files.push_back(FormatFile(f));
  return fmt::format(
      "{{MetaFile:{} RecordID:{} LiveID:{} CreationTime:{} EndTime:{} EventFile:{} DirType:{} "
      "FileName:{} FileList:[{}] ExtendInfo:{{FtpServerAddr:{} FtpServerDir:{}}}}}",
      m.MetaFile, m.RecordID, m.LiveID, m.CreationTime, m.EndTime, m.EventFile, m.DirType,
      m.FileName, fmt::join(files, " "), m.ExtendInfo.FtpServerAddr, m.ExtendInfo.FtpServerDir);
}

namespace {

std::vector<std::string> nameParts(std::string_view name) {
  if (name.empty()) return {};
  return record::system::tools::Split(name, "_");
}

}  // namespace

bool IsLessonDirName(std::string_view name) { return nameParts(name).size() >= 3; }

// Example: "G3_Math_T_T01_D9" gives grade G3, course Math, teacher name T, teacher number T01 and
// device D9, while "D9_a_b" gives only the device D9.
FileDir parseFileDir(std::string_view name) {
  const std::vector<std::string> parts = nameParts(name);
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
  // rfind takes the last colon, so a text ending in "08:00:00:250" ends in "08:00:00.250". A text
  // that already has a dot loses its seconds colon instead and fails the layout check below.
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
  // The length and separator checks above keep every Digits read inside t.
  int year, month, day, hour, minute, second, milli;
  if (!Digits(t, 0, 4, &year) || !Digits(t, 5, 2, &month) || !Digits(t, 8, 2, &day) ||
      !Digits(t, 11, 2, &hour) || !Digits(t, 14, 2, &minute) || !Digits(t, 17, 2, &second) ||
      !Digits(t, 20, 3, &milli)) {
    return bad();
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(unsigned(month)),
                            std::chrono::day(unsigned(day))};
  // date.ok() refuses days such as February 30 and months outside 1 to 12; a second of 60 is
  // refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return Fail(fmt::format("parsing time {}: field out of range", platform::Quote(t)));
  }
  // Shanghai wall time minus eight hours is UTC: 08:00:00.250 local becomes 00:00:00.250 UTC, and
  // a time before 08:00 falls on the previous day.
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + milliseconds(milli) -
         kShanghaiOffset;
}

Result<WatcherFileMetaFile> parseMetaFile(const std::vector<std::string>& parts, bool writer_done) {
  const std::string path = JoinParts(parts, parts.size());
  auto data = platform::file::ReadFile(path, kMaxMetaFile, platform::file::Writer::kOthers);
  if (!data) {
    log::Errorf("read file error:{}", data.error());
    return Fail(data.error());
  }
  WatcherFileMetaFile meta;
  if (auto err = FromJSON(*data, &meta)) {
    // Still being written: not a fault of the file yet.
    if (!writer_done && Unfinished(err)) return Fail(err);
    log::Errorf("unmarshal json error:{}", err);
    return Fail(err);
  }

  // The directory that holds the lesson directory.
  std::string dir = parts.size() >= 2 ? JoinParts(parts, parts.size() - 2) : "";
  if (dir.empty() && !path.empty() && path[0] == '/') dir = "/";
  auto dir_fd = platform::file::OpenDir(dir);
  // A failed open carries its error into entries, so the single check below covers both, and
  // dir_fd holds a descriptor whenever the loop runs.
  auto entries = dir_fd ? platform::file::ListDir(dir_fd->get(), dir) : Fail(dir_fd.error());
  if (!entries) {
    log::Errorf("read dir error:{}", entries.error());
    return Fail(entries.error());
  }
  // Logged before MetaFile is replaced, so the line shows the value the file itself wrote.
  log::Debugf("new metaFile: {}", FormatMeta(meta));
  meta.MetaFile = parts.empty() ? "" : parts.back();
  for (const auto& e : *entries) {
    // Directories and links are left out where the listing tells them apart.
    if (e.type != DT_REG && e.type != DT_UNKNOWN) continue;
    // For "/" an empty dir is passed so error texts read "/name", not "//name"; the descriptor,
    // not this text, locates the entry.
    if (auto err = FixMode(dir_fd->get(), dir == "/" ? "" : dir, e.name)) {
      log::Warnf("chmod error:{}", err);
    }
  }
  return meta;
}

namespace {

Error notCatalogued(const std::vector<std::string>& parts, const Error& why) {
  // The quoted path is the parts without the meta file, so parts must not be empty; why goes in
  // both as text and as the second argument.
  return Error(fmt::format("lesson directory {} is not catalogued: {}",
                           platform::Quote(JoinParts(parts, parts.size() - 1)), why),
               why);
}

}  // namespace

const Error& ErrPathRefused() {
  // Built once and never freed, so the reference stays valid until exit and every caller sees the
  // same object.
  static const Error* const kErr = new Error("meta file path cannot be stored");
  return *kErr;
}

Error CheckMetaPath(const std::vector<std::string>& parts) {
  // A course holding only JSONPath makes CheckCoursePaths judge that one path.
  const model::Course course{.JSONPath = JoinParts(parts, parts.size())};
  Error why = dao::Dao::CheckCoursePaths(course);
  if (!why) return {};
  // The text of why is kept while ErrPathRefused is passed as the second argument, then the whole
  // is wrapped in the not-catalogued message.
  return notCatalogued(parts, Error(why.Message(), ErrPathRefused()));
}

Result<model::Course> path2Course(const std::vector<std::string>& parts, bool writer_done) {
  // Three parts are the fewest that name a meta file, its lesson directory and the directory above
  // it, which parts[size - 2] and parseMetaFile rely on.
  if (parts.size() < 3) {
    const std::string text = fmt::format("invalid file name: [{}]", fmt::join(parts, " "));
    log::Warnf("{}", text);
    return Fail(text);
  }
  // Paths are stored as they are or not at all; the meta file's own is
  // looked at before anything is read.
  if (Error err = CheckMetaPath(parts)) return Fail(err);
  const std::string lesson = JoinParts(parts, parts.size() - 1);
  model::Course course;
  course.JSONPath = JoinParts(parts, parts.size());

  auto meta = parseMetaFile(parts, writer_done);
  if (!meta) {
    // The unfinished case comes back unwrapped and unlogged, as in parseMetaFile, so Unfinished
    // still matches it for the caller.
    if (!writer_done && Unfinished(meta.error())) return Fail(meta.error());
    log::Errorf("parse meta file error:{}", meta.error());
    return Fail(Error::Wrap("parse meta file error: ", meta.error()));
  }
  const FileDir dir = parseFileDir(parts[parts.size() - 2]);
  // CreationTime uses the same layout as each sub-file's StartTime.
  auto started = parseFileTime(meta->CreationTime);
  if (!started) {
    log::Errorf("parse time error:{}", started.error());
    return Fail(Error::Wrap("parse time error: ", started.error()));
  }

  // Each call draws a new number, and every Media below takes it as CourseSN.
  course.SN = tools::codes::SnowflakeCode();
  course.Name = dir.CourseName;
  course.Grade = dir.Grade;
  course.TeacherSN = dir.TeacherSN;
  course.TeacherName = dir.TeacherName;
  course.DeviceID = dir.DeviceID;
  // Always empty here, as parseFileDir never sets RecordSN.
  course.RecordSN = dir.RecordSN;
  course.LiveID = meta->LiveID;
  course.StartedAt = *started;

  // A bad cover or media name refuses the whole lesson, and the Media built so far go with course.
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
    // Example: channel A with sub-files of 60 and 40, and channel B with one of 90, give
    // MediaDuration 190, Duration 100 and MediasCount 3.
    course.Duration = std::max(course.Duration, channel_duration);
  }
  // This second check covers the media and cover paths built above, along with JSONPath.
  if (Error err = dao::Dao::CheckCoursePaths(course)) return Fail(notCatalogued(parts, err));
  return course;
}

}  // namespace internal::watcher
