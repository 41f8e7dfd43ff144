#include <time.h>

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "internal/model/model.h"
#include "internal/model/model_json.h"
#include "record/system/tools/datetime.h"

namespace internal::model {

namespace {

using nlohmann::ordered_json;
using namespace std::chrono;

struct tm LocalTm(Time t) {
  time_t secs = system_clock::to_time_t(floor<seconds>(t));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

std::string TimeText(Time t) {
  auto ms = floor<milliseconds>(t);
  auto secs = floor<seconds>(ms);
  int millis = static_cast<int>((ms - secs).count());
  struct tm tm = LocalTm(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (millis != 0) {
    std::string frac = fmt::format("{:03d}", millis);
    while (frac.back() == '0') frac.pop_back();
    out += '.' + frac;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + 'Z';
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
}

// RFC 3339, any fraction, Z or ±hh:mm.
Time ParseTimeText(const std::string& s) {
  int y, mo, d, h, mi, sec, n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6) {
    throw nlohmann::detail::other_error::create(501, "not an RFC 3339 time: " + s, nullptr);
  }
  std::size_t pos = static_cast<std::size_t>(n);
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    int64_t scale = 100000000;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
    }
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) {
      throw nlohmann::detail::other_error::create(501, "bad time offset: " + s, nullptr);
    }
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else if (pos >= s.size() || (s[pos] != 'Z' && s[pos] != 'z')) {
    throw nlohmann::detail::other_error::create(501, "time without offset: " + s, nullptr);
  }
  sys_days day =
      year(y) / month(static_cast<unsigned>(mo)) / std::chrono::day(static_cast<unsigned>(d));
  return Time(day + hours(h) + minutes(mi) + seconds(sec) - seconds(offset)) +
         duration_cast<Time::duration>(frac);
}

ordered_json TimeJson(Time t) { return TimeText(t); }
ordered_json TimeJson(const std::optional<Time>& t) {
  return t ? ordered_json(TimeText(*t)) : ordered_json(nullptr);
}

// Missing and null members leave the zero value, as the records' readers
// expect of a partial document.
template <class T>
void Get(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out = T{};
    return;
  }
  it->get_to(out);
}

// An optional member: missing or null leaves it empty.
template <class T>
void Get(const ordered_json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
  } else {
    out = it->get<T>();
  }
}

void GetTime(const ordered_json& j, const char* key, Time& out) {
  auto it = j.find(key);
  out = (it == j.end() || it->is_null()) ? Time{} : ParseTimeText(it->get<std::string>());
}

void GetTime(const ordered_json& j, const char* key, std::optional<Time>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    out.reset();
  } else {
    out = ParseTimeText(it->get<std::string>());
  }
}

// The list form of a has-many relation: an unloaded (empty) list is null.
template <class T>
ordered_json ListJson(const std::vector<T>& items) {
  return items.empty() ? ordered_json(nullptr) : ordered_json(items);
}

std::string ShowTime(Time t) { return record::system::tools::GetDatetimeStr(t); }

}  // namespace

void Record::BeforeCreate(Time now) {
  struct tm tm = LocalTm(now);
  SN = fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void to_json(ordered_json& j, const Upload& v) {
  j = ordered_json{{"id", v.ID},
                   {"fsis", v.Fsid},
                   {"net_path", v.NetPath},
                   {"media_id", v.MediaID},
                   {"user_id", v.UserId},
                   {"created_at", TimeJson(v.CreatedAt)},
                   {"updated_at", TimeJson(v.UpdatedAt)},
                   {"deleted_at", TimeJson(v.DeletedAt)}};
}

void from_json(const ordered_json& j, Upload& v) {
  Get(j, "id", v.ID);
  Get(j, "fsis", v.Fsid);
  Get(j, "net_path", v.NetPath);
  Get(j, "media_id", v.MediaID);
  Get(j, "user_id", v.UserId);
  GetTime(j, "created_at", v.CreatedAt);
  GetTime(j, "updated_at", v.UpdatedAt);
  GetTime(j, "deleted_at", v.DeletedAt);
}

void to_json(ordered_json& j, const Media& v) {
  j = ordered_json{{"id", v.ID},
                   {"course_id", v.CourseSN},
                   {"channel", v.Channel},
                   {"path", v.Path},
                   {"size", v.Size},
                   {"duration", v.Duration},
                   {"cover", v.Cover},
                   {"started_at", TimeJson(v.StartedAt)},
                   {"status", v.Status},
                   {"failed_reason", v.FailedReason},
                   {"created_at", TimeJson(v.CreatedAt)},
                   {"updated_at", TimeJson(v.UpdatedAt)},
                   {"uploads", ListJson(v.Uploads)}};
}

void from_json(const ordered_json& j, Media& v) {
  Get(j, "id", v.ID);
  Get(j, "course_id", v.CourseSN);
  Get(j, "channel", v.Channel);
  Get(j, "path", v.Path);
  Get(j, "size", v.Size);
  Get(j, "duration", v.Duration);
  Get(j, "cover", v.Cover);
  GetTime(j, "started_at", v.StartedAt);
  Get(j, "status", v.Status);
  Get(j, "failed_reason", v.FailedReason);
  GetTime(j, "created_at", v.CreatedAt);
  GetTime(j, "updated_at", v.UpdatedAt);
  Get(j, "uploads", v.Uploads);
}

void to_json(ordered_json& j, const Course& v) {
  j = ordered_json{{"id", v.ID},
                   {"sn", v.SN},
                   {"name", v.Name},
                   {"grade", v.Grade},
                   {"teacher_sn", v.TeacherSN},
                   {"teacher_name", v.TeacherName},
                   {"json_path", v.JSONPath},
                   {"duration", v.Duration},
                   {"started_at", TimeJson(v.StartedAt)},
                   {"medias_count", v.MediasCount},
                   {"media_duration", v.MediaDuration},
                   {"live_id", v.LiveID},
                   {"device_id", v.DeviceID},
                   {"record_sn", v.RecordSN},
                   {"space_id", v.SpaceID},
                   {"space_location", v.SpaceName},
                   {"classroom", v.Classroom},
                   {"status", v.Status},
                   {"created_at", TimeJson(v.CreatedAt)},
                   {"updated_at", TimeJson(v.UpdatedAt)},
                   {"medias", ListJson(v.Medias)}};
}

void from_json(const ordered_json& j, Course& v) {
  Get(j, "id", v.ID);
  Get(j, "sn", v.SN);
  Get(j, "name", v.Name);
  Get(j, "grade", v.Grade);
  Get(j, "teacher_sn", v.TeacherSN);
  Get(j, "teacher_name", v.TeacherName);
  Get(j, "json_path", v.JSONPath);
  Get(j, "duration", v.Duration);
  GetTime(j, "started_at", v.StartedAt);
  Get(j, "medias_count", v.MediasCount);
  Get(j, "media_duration", v.MediaDuration);
  Get(j, "live_id", v.LiveID);
  Get(j, "device_id", v.DeviceID);
  Get(j, "record_sn", v.RecordSN);
  Get(j, "space_id", v.SpaceID);
  Get(j, "space_location", v.SpaceName);
  Get(j, "classroom", v.Classroom);
  Get(j, "status", v.Status);
  GetTime(j, "created_at", v.CreatedAt);
  GetTime(j, "updated_at", v.UpdatedAt);
  Get(j, "medias", v.Medias);
}

void to_json(ordered_json& j, const Record& v) {
  j = ordered_json{{"id", v.ID},
                   {"sn", v.SN},
                   {"teacher_sn", v.TeacherSN},
                   {"teacher_name", v.TeacherName},
                   {"course_name", v.CourseName},
                   {"space_id", v.SpaceID},
                   {"space_name", v.SpaceName},
                   {"used_at", TimeJson(v.UsedAt)},
                   {"created_at", TimeJson(v.CreatedAt)},
                   {"updated_at", TimeJson(v.UpdatedAt)}};
}

void from_json(const ordered_json& j, Record& v) {
  Get(j, "id", v.ID);
  Get(j, "sn", v.SN);
  Get(j, "teacher_sn", v.TeacherSN);
  Get(j, "teacher_name", v.TeacherName);
  Get(j, "course_name", v.CourseName);
  Get(j, "space_id", v.SpaceID);
  Get(j, "space_name", v.SpaceName);
  GetTime(j, "used_at", v.UsedAt);
  GetTime(j, "created_at", v.CreatedAt);
  GetTime(j, "updated_at", v.UpdatedAt);
}

void to_json(ordered_json& j, const Device& v) {
  j = ordered_json{{"id", v.ID},
                   {"name", v.Name},
                   {"ip", v.IP},
                   {"position", v.Position},
                   {"dev_id", v.DeviceID},
                   {"username", v.Username},
                   {"password", v.Password},
                   {"created_at", TimeJson(v.CreatedAt)},
                   {"updated_at", TimeJson(v.UpdatedAt)}};
}

void from_json(const ordered_json& j, Device& v) {
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "ip", v.IP);
  Get(j, "position", v.Position);
  Get(j, "dev_id", v.DeviceID);
  Get(j, "username", v.Username);
  Get(j, "password", v.Password);
  GetTime(j, "created_at", v.CreatedAt);
  GetTime(j, "updated_at", v.UpdatedAt);
}

void to_json(ordered_json& j, const Basic& v) {
  j = ordered_json{{"id", v.ID}, {"name", v.Name}, {"logo", v.Logo}};
}

void from_json(const ordered_json& j, Basic& v) {
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "logo", v.Logo);
}

void to_json(ordered_json& j, const AuditLog& v) {
  j = ordered_json{{"id", v.ID}};
  if (v.UserID != 0) j["user_id"] = v.UserID;
  if (!v.Username.empty()) j["username"] = v.Username;
  j["ip"] = v.IP;
  j["action"] = v.Action;
  j["description"] = v.Description;
  j["payload"] = v.Payload;
  j["response"] = v.Response;
  j["created_at"] = TimeJson(v.CreatedAt);
  j["updated_at"] = TimeJson(v.UpdatedAt);
}

void from_json(const ordered_json& j, AuditLog& v) {
  Get(j, "id", v.ID);
  Get(j, "user_id", v.UserID);
  Get(j, "username", v.Username);
  Get(j, "ip", v.IP);
  Get(j, "action", v.Action);
  Get(j, "description", v.Description);
  Get(j, "payload", v.Payload);
  Get(j, "response", v.Response);
  GetTime(j, "created_at", v.CreatedAt);
  GetTime(j, "updated_at", v.UpdatedAt);
}

void to_json(ordered_json& j, const SimpleMedia& v) {
  j = ordered_json{{"id", v.ID}, {"path", v.Path}};
}

void from_json(const ordered_json& j, SimpleMedia& v) {
  Get(j, "id", v.ID);
  Get(j, "path", v.Path);
}

void to_json(ordered_json& j, const ShareDatum& v) {
  j = ordered_json{{"status", v.Status}};
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.AccessToken.empty()) j["access_token"] = v.AccessToken;
  j["record_sn"] = v.RecordSN;
  j["user_id"] = v.UserId;
  j["medias"] = v.Medias ? ordered_json(*v.Medias) : ordered_json(nullptr);
}

void from_json(const ordered_json& j, ShareDatum& v) {
  Get(j, "status", v.Status);
  Get(j, "reason", v.Reason);
  Get(j, "access_token", v.AccessToken);
  Get(j, "record_sn", v.RecordSN);
  Get(j, "user_id", v.UserId);
  Get(j, "medias", v.Medias);
}

ordered_json ToMap(const Device& d) {
  return ordered_json{{"id", d.ID},
                      {"name", d.Name},
                      {"ip", d.IP},
                      {"dev_id", d.DeviceID},
                      {"position", d.Position},
                      {"created_at", ShowTime(d.CreatedAt)},
                      {"updated_at", ShowTime(d.UpdatedAt)}};
}

ordered_json AsListItem(const AuditLog& l) {
  return ordered_json{{"id", l.ID},
                      {"at", ShowTime(l.CreatedAt)},
                      {"ip", l.IP},
                      {"result", l.Response},
                      {"type", l.Action},
                      {"detail", l.Description},
                      {"user_name", l.Username}};
}

ordered_json ToResponse(const Basic& b) {
  return ordered_json{{"id", b.ID}, {"name", b.Name}, {"logo", b.Logo}};
}

}  // namespace internal::model
