/*
 * Converts the model records to and from JSON and issues record serial numbers. Times are written
 * as local RFC 3339 text with the zone offset, and read back through a checked parser. Time fields
 * are read through a small TimeMember wrapper, so the checked reader validates their text before
 * storing it. Has-many lists are written as null when empty. Record SNs are 14-digit local
 * wall-clock stamps, and NextRecordSN moves each one a second past the last. A few helpers at the
 * end shape devices, audit logs and basics for API responses under other key names.
 */
#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "internal/model/model.h"
#include "internal/model/model_json.h"
#include "platform/localtime.h"
#include "record/system/tools/datetime.h"
#include "tools/json/json.h"

namespace internal::model {

namespace {

namespace json = tools::json;
using nlohmann::ordered_json;
using platform::Error;
using namespace std::chrono;

// Truncates to whole seconds before converting, so a sub-second part never rounds the calendar
// fields up.
struct tm LocalTm(Time t) {
  time_t secs = system_clock::to_time_t(floor<seconds>(t));
  return platform::LocalTm(secs);
}

// Local date and time come from the broken-down time; milliseconds follow with trailing zeros
// dropped and the zone last. For example 250 ms is written ".25", and 0 ms writes no fraction at
// all.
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
  // tm_gmtoff is the local offset east of UTC in seconds; 28800 is written "+08:00", and an offset
  // of zero is written as "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) return out + 'Z';
  char sign = off < 0 ? '-' : '+';
  // The sign is taken first so hours and minutes come from the magnitude: -19800 gives "-05:30".
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off % 3600 / 60);
}

// RFC 3339, any fraction, Z or ±hh:mm; nullopt for anything else.
std::optional<Time> ParseTimeText(const std::string& s) {
  // %n stores how many characters the six fields used, without counting toward the returned 6, so
  // the fraction and zone are parsed from that position on.
  int y, mo, d, h, mi, sec, n = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6) {
    return std::nullopt;
  }
  std::size_t pos = static_cast<std::size_t>(n);
  nanoseconds frac{0};
  if (pos < s.size() && s[pos] == '.') {
    // Each digit is worth a tenth of the one before, starting at 100 ms: ".25" gives 250,000,000
    // ns. From the tenth digit on the scale is 0, so further digits are consumed but add nothing.
    int64_t scale = 100000000;
    for (++pos; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      frac += nanoseconds((s[pos] - '0') * scale);
      scale /= 10;
    }
  }
  int offset = 0;
  // A numeric offset is subtracted to reach UTC: "+08:00" is 28800 s, so 08:00 at +08:00 becomes
  // 00:00 UTC.
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::nullopt;
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  } else if (pos >= s.size() || (s[pos] != 'Z' && s[pos] != 'z')) {
    return std::nullopt;
  }
  // The fields are combined as if they were UTC and then shifted by the offset; the fraction is
  // added last, cast to Time's resolution, which truncates.
  sys_days day =
      year(y) / month(static_cast<unsigned>(mo)) / std::chrono::day(static_cast<unsigned>(d));
  return Time(day + hours(h) + minutes(mi) + seconds(sec) - seconds(offset)) +
         duration_cast<Time::duration>(frac);
}

ordered_json TimeJson(Time t) { return TimeText(t); }
// An unset optional time is written as JSON null; a set one gets the same text as a plain time.
ordered_json TimeJson(const std::optional<Time>& t) {
  return t ? ordered_json(TimeText(*t)) : ordered_json(nullptr);
}

// A time member: its text must be an RFC 3339 time. Found by the checked
// reader through argument-dependent lookup, as the records are.
struct TimeMember {
  // readTime sets exactly one of the two pointers, and ReadJSON writes the parsed time through
  // whichever is non-null.
  Time* time = nullptr;
  std::optional<Time>* optional = nullptr;
};

// The value is read as a string first, so a non-string fails with the reader's own error; a string
// that ParseTimeText rejects fails with the field path. Nothing is written unless parsing
// succeeds.
Error ReadJSON(const nlohmann::json& j, std::string_view path, TimeMember* out) {
  std::string text;
  if (Error err = json::ReadValue(j, path, &text, kModelJSON)) return err;
  auto t = ParseTimeText(text);
  if (!t) return Error(fmt::format("json: field {} is not an RFC 3339 time", path));
  if (out->time != nullptr) *out->time = *t;
  if (out->optional != nullptr) *out->optional = *t;
  return {};
}

// Wraps the target in a TimeMember, so the Read call checks the key's text as an RFC 3339 time
// through the ReadJSON above.
void readTime(json::ObjectReader& r, std::string_view key, Time* out) {
  TimeMember m{.time = out};
  r.Read(key, &m);
}

void readTime(json::ObjectReader& r, std::string_view key, std::optional<Time>* out) {
  TimeMember m{.optional = out};
  r.Read(key, &m);
}

// The list form of a has-many relation: an unloaded (empty) list is null.
template <class T>
ordered_json ListJson(const std::vector<T>& items) {
  // An empty list and a list that was never loaded therefore both serialize as null.
  return items.empty() ? ordered_json(nullptr) : ordered_json(items);
}

// Display form for the API helpers below, produced by the record tools' datetime formatter instead
// of RFC 3339.
std::string ShowTime(Time t) { return record::system::tools::GetDatetimeStr(t); }

}  // namespace

namespace {

// Record numbers are wall-clock readings, so they are stepped on the
// calendar, not on the zone's instants.
std::string recordSN(local_seconds t) {
  // Splits the local stamp into calendar day and time of day, then writes four digits for the year
  // and two each for month, day, hour, minute and second.
  const auto day = floor<days>(t);
  const year_month_day ymd(day);
  const hh_mm_ss hms(t - day);
  return fmt::format("{:04d}{:02d}{:02d}{:02d}{:02d}{:02d}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The inverse of recordSN. Anything that is not exactly 14 ASCII digits forming a valid date and
// time gives nullopt, so such an SN is treated as having no previous value.
std::optional<local_seconds> recordTime(std::string_view sn) {
  if (sn.size() != 14) return std::nullopt;
  int v[6] = {};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  size_t at = 0;
  for (int i = 0; i < 6; ++i) {
    for (int k = 0; k < widths[i]; ++k, ++at) {
      if (sn[at] < '0' || sn[at] > '9') return std::nullopt;
      // Digits accumulate left to right within each field, so "0912" read as two fields gives 9
      // and 12.
      v[i] = v[i] * 10 + (sn[at] - '0');
    }
  }
  const year_month_day ymd{year(v[0]), month(static_cast<unsigned>(v[1])),
                           day(static_cast<unsigned>(v[2]))};
  // ymd.ok() rejects impossible dates such as month 13 or day 31 of a 30-day month; a seconds
  // field above 59 is refused too.
  if (!ymd.ok() || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
  return local_days(ymd) + hours(v[3]) + minutes(v[4]) + seconds(v[5]);
}

}  // namespace

// Takes now's local wall-clock second; if the last SN parses to that second or later, the new SN
// is one second after it. If the last SN ends in 05 and now falls in that same second, the new one
// ends in 06; a clock set back never yields an SN at or below the last.
std::string NextRecordSN(Time now, std::string_view last) {
  const struct tm tm = LocalTm(now);
  // tm_year counts from 1900 and tm_mon from 0, hence the adjustments before building the calendar
  // date.
  local_seconds at = local_days(year(tm.tm_year + 1900) / (tm.tm_mon + 1) / tm.tm_mday) +
                     hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
  if (auto prev = recordTime(last); prev && *prev >= at) at = *prev + seconds(1);
  return recordSN(at);
}

// No previous SN is given, so the SN is simply now's local second, with no stepping past an
// earlier record.
void Record::BeforeCreate(Time now) { SN = NextRecordSN(now, ""); }

// Fsid goes under the key "fsis", and ReadJSON reads the same key; changing either side alone
// breaks the round trip.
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

Error ReadJSON(const nlohmann::json& j, std::string_view path, Upload* out) {
  return json::ReadObject(j, path, kModelJSON, [&](json::ObjectReader& r) {
    r.Read("id", &out->ID);
    r.Read("fsis", &out->Fsid);
    r.Read("net_path", &out->NetPath);
    r.Read("media_id", &out->MediaID);
    r.Read("user_id", &out->UserId);
    readTime(r, "created_at", &out->CreatedAt);
    readTime(r, "updated_at", &out->UpdatedAt);
    readTime(r, "deleted_at", &out->DeletedAt);
  });
}

// CourseSN is written under "course_id", and uploads are written as null when the list is empty.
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

Error ReadJSON(const nlohmann::json& j, std::string_view path, Media* out) {
  return json::ReadObject(j, path, kModelJSON, [&](json::ObjectReader& r) {
    r.Read("id", &out->ID);
    r.Read("course_id", &out->CourseSN);
    r.Read("channel", &out->Channel);
    r.Read("path", &out->Path);
    r.Read("size", &out->Size);
    r.Read("duration", &out->Duration);
    r.Read("cover", &out->Cover);
    readTime(r, "started_at", &out->StartedAt);
    r.Read("status", &out->Status);
    r.Read("failed_reason", &out->FailedReason);
    readTime(r, "created_at", &out->CreatedAt);
    readTime(r, "updated_at", &out->UpdatedAt);
    r.Read("uploads", &out->Uploads);
  });
}

// SpaceName is written under "space_location", matching the key ReadJSON reads; medias is null
// when empty.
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

Error ReadJSON(const nlohmann::json& j, std::string_view path, Course* out) {
  return json::ReadObject(j, path, kModelJSON, [&](json::ObjectReader& r) {
    r.Read("id", &out->ID);
    r.Read("sn", &out->SN);
    r.Read("name", &out->Name);
    r.Read("grade", &out->Grade);
    r.Read("teacher_sn", &out->TeacherSN);
    r.Read("teacher_name", &out->TeacherName);
    r.Read("json_path", &out->JSONPath);
    r.Read("duration", &out->Duration);
    readTime(r, "started_at", &out->StartedAt);
    r.Read("medias_count", &out->MediasCount);
    r.Read("media_duration", &out->MediaDuration);
    r.Read("live_id", &out->LiveID);
    r.Read("device_id", &out->DeviceID);
    r.Read("record_sn", &out->RecordSN);
    r.Read("space_id", &out->SpaceID);
    r.Read("space_location", &out->SpaceName);
    r.Read("classroom", &out->Classroom);
    r.Read("status", &out->Status);
    readTime(r, "created_at", &out->CreatedAt);
    readTime(r, "updated_at", &out->UpdatedAt);
    r.Read("medias", &out->Medias);
  });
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

Error ReadJSON(const nlohmann::json& j, std::string_view path, Record* out) {
  return json::ReadObject(j, path, kModelJSON, [&](json::ObjectReader& r) {
    r.Read("id", &out->ID);
    r.Read("sn", &out->SN);
    r.Read("teacher_sn", &out->TeacherSN);
    r.Read("teacher_name", &out->TeacherName);
    r.Read("course_name", &out->CourseName);
    r.Read("space_id", &out->SpaceID);
    r.Read("space_name", &out->SpaceName);
    readTime(r, "used_at", &out->UsedAt);
    readTime(r, "created_at", &out->CreatedAt);
    readTime(r, "updated_at", &out->UpdatedAt);
  });
}

// Includes the credentials; ToMap below, which builds the API form, leaves username and password
// out.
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

Error ReadJSON(const nlohmann::json& j, std::string_view path, Device* out) {
  return json::ReadObject(j, path, kModelJSON, [&](json::ObjectReader& r) {
    r.Read("id", &out->ID);
    r.Read("name", &out->Name);
    r.Read("ip", &out->IP);
    r.Read("position", &out->Position);
    r.Read("dev_id", &out->DeviceID);
    r.Read("username", &out->Username);
    r.Read("password", &out->Password);
    readTime(r, "created_at", &out->CreatedAt);
    readTime(r, "updated_at", &out->UpdatedAt);
  });
}

void to_json(ordered_json& j, const Basic& v) {
  j = ordered_json{{"id", v.ID}, {"name", v.Name}, {"logo", v.Logo}};
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, Basic* out) {
  return json::ReadObject(j, path, kModelJSON, [&](json::ObjectReader& r) {
    r.Read("id", &out->ID);
    r.Read("name", &out->Name);
    r.Read("logo", &out->Logo);
  });
}

// user_id and username are written only when non-zero and non-empty; every other field is always
// present.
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

Error ReadJSON(const nlohmann::json& j, std::string_view path, AuditLog* out) {
  return json::ReadObject(j, path, kModelJSON, [&](json::ObjectReader& r) {
    r.Read("id", &out->ID);
    r.Read("user_id", &out->UserID);
    r.Read("username", &out->Username);
    r.Read("ip", &out->IP);
    r.Read("action", &out->Action);
    r.Read("description", &out->Description);
    r.Read("payload", &out->Payload);
    r.Read("response", &out->Response);
    readTime(r, "created_at", &out->CreatedAt);
    readTime(r, "updated_at", &out->UpdatedAt);
  });
}

void to_json(ordered_json& j, const SimpleMedia& v) {
  j = ordered_json{{"id", v.ID}, {"path", v.Path}};
}

Error ReadJSON(const nlohmann::json& j, std::string_view path, SimpleMedia* out) {
  return json::ReadObject(j, path, kModelJSON, [&](json::ObjectReader& r) {
    r.Read("id", &out->ID);
    r.Read("path", &out->Path);
  });
}

// reason, access_token and share_id are written only when non-empty, so a datum without a token
// carries no access_token key. An unset media list is written as null, which keeps it apart from
// an empty list.
void to_json(ordered_json& j, const ShareDatum& v) {
  j = ordered_json{{"status", v.Status}};
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.AccessToken.empty()) j["access_token"] = v.AccessToken;
  j["record_sn"] = v.RecordSN;
  j["user_id"] = v.UserId;
  j["medias"] = v.Medias ? ordered_json(*v.Medias) : ordered_json(nullptr);
  if (!v.ShareID.empty()) j["share_id"] = v.ShareID;
}

// Reads the same keys that to_json writes, so a datum survives a round trip through ToJSON and
// FromJSON.
Error ReadJSON(const nlohmann::json& j, std::string_view path, ShareDatum* out) {
  return json::ReadObject(j, path, kModelJSON, [&](json::ObjectReader& r) {
    r.Read("status", &out->Status);
    r.Read("reason", &out->Reason);
    r.Read("access_token", &out->AccessToken);
    r.Read("record_sn", &out->RecordSN);
    r.Read("user_id", &out->UserId);
    r.Read("medias", &out->Medias);
    r.Read("share_id", &out->ShareID);
  });
}

// Serializes through the ordered to_json above, so keys keep the order in which it writes them.
std::string ToJSON(const ShareDatum& v) { return tools::api::Dump(ordered_json(v)); }

// Delegates to the generic FromJSON for ShareDatum and prefixes any parse error with "share
// record: "; success returns an empty Error.
Error FromJSON(std::string_view text, ShareDatum* v) {
  if (Error err = FromJSON<ShareDatum>(text, v)) return Error::Wrap("share record: ", err);
  return {};
}

// The API form of a device: no credentials, and the times in the ShowTime display format.
void ToMap(tools::api::JSONWriter& out, const Device& d) {
  out.Member("id", d.ID)
      .Member("name", d.Name)
      .Member("ip", d.IP)
      .Member("dev_id", d.DeviceID)
      .Member("position", d.Position)
      .Member("created_at", ShowTime(d.CreatedAt))
      .Member("updated_at", ShowTime(d.UpdatedAt));
}

// Renames fields for the list view: CreatedAt becomes "at", Response "result", Action "type" and
// Description "detail".
void AsListItem(tools::api::JSONWriter& out, const AuditLog& l) {
  out.Member("id", l.ID)
      .Member("at", ShowTime(l.CreatedAt))
      .Member("ip", l.IP)
      .Member("result", l.Response)
      .Member("type", l.Action)
      .Member("detail", l.Description)
      .Member("user_name", l.Username);
}

// The same three keys as the Basic to_json, built directly as a response object.
ordered_json ToResponse(const Basic& b) {
  return ordered_json{{"id", b.ID}, {"name", b.Name}, {"logo", b.Logo}};
}

}  // namespace internal::model
