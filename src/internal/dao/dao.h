// Dao: the one data-access object of the process. Every SQL statement and
// Redis command of the business code, and every task put on the queue, goes
// through it.
//
// It holds three shared clients (the SQL engine, the Redis pool, the
// task-queue client), all safe for concurrent use, and no state of its own
// beyond the serialisation of record numbers; one Dao serves every thread.
// Soft-deleted rows (deleted_at set) are never seen by any operation; devices
// are really deleted. A query for one row that finds none fails with
// platform::sql::ErrRecordNotFound() ("record not found"); a missing Redis key
// with platform::redis::ErrNil() ("redis: nil"). Errors are returned as the
// engine or Redis gave them unless an operation says otherwise; none retries.
//
// The SQL layer has no cancellation, so operations take no context: each is
// bounded by its engine's own time-outs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/dao/list_cache.h"
#include "internal/model/model.h"
#include "platform/error.h"
#include "platform/sql/value.h"
#include "platform/taskqueue/taskqueue.h"
#include "tools/db/db.h"
#include "tools/db/redis_client.h"
#include "tools/netdisk/netdisk.h"

namespace internal::dao {

// One page of a list query and the number of all matching rows.
template <class T>
struct Page {
  std::vector<T> List{};
  int64_t Total = 0;
};

// The course list's filters and page, filled by Helper from the web's request.
struct CourseQuery {
  int32_t Del = 0;            // 0 the list, 1 the recycle bin
  std::string CourseName{};   // part of the name
  std::string TeacherName{};  // part of the teacher's name
  std::string SpaceName{};    // part of the space name
  std::string TimeStart{};    // compared as given with the start time
  std::string TimeEnd{};      // the last day, YYYY-MM-DD
  int64_t Page = 0;           // from 0
  int64_t Limit = 0;          // 0 is 20
};

// The audit-log list's filters and page.
struct LogQuery {
  std::string StartDate{};  // compared as given with the creation time
  std::string EndDate{};    // likewise; a bare day ends at its midnight
  int64_t Limit = 0;
  int64_t Page = 0;      // from 0
  std::string Search{};  // part of the action
};

// A session as the data layer keeps it. The two texts are the JSON of the
// web's records (the session user, the whole login reply), which the data
// layer stores as they are.
struct Session {
  std::string Token{};    // names the key "user:token:" + Token; never empty
  std::string User{};     // the key's value
  std::string Refresh{};  // the payload of its platform-token refresh
  // The platform token's lifetime as the sign-on reply gave it; stored
  // right after that reply, so its refresh is timed from the store.
  std::chrono::seconds Lifetime{0};
};

// How long after the reply that gave a platform token its refresh is due:
// 300 s before the token expires, but never sooner than half its lifetime
// nor than 30 s, so short (or absent) lifetimes cannot set off a storm of
// refreshes.
std::chrono::milliseconds PlatformRefreshDelay(std::chrono::seconds lifetime);

// The payload of "task:user:baidu:refresh_token".
struct RefreshTokenPayload {
  std::string RefreshToken{};  // refresh_token
  int64_t UserID = 0;          // user_id
};
std::string ToJSON(const RefreshTokenPayload& p);
platform::Error FromJSON(std::string_view text, RefreshTokenPayload* p);

class Dao {
 public:
  // How long a list's total may miss a change made outside this server.
  static constexpr std::chrono::seconds kListRecount{1};

  // ftp_root is the upload tree ("ftp.path"): purges remove lesson
  // directories only strictly below it. Unset, it is FtpPathParser().Path().
  // now is the clock of record numbers; unset, the system's.
  Dao(tools::db::Engine db, std::shared_ptr<tools::db::RedisClient> rdb,
      std::shared_ptr<platform::taskqueue::Client> queue,
      std::optional<std::filesystem::path> ftp_root = std::nullopt,
      std::function<model::Time()> now = nullptr);

  // Closes the SQL engine. (The Redis pool closes its connections when its
  // last holder lets go of it.) Nothing in the server calls it.
  platform::Error Close();
  // The newest dump's file name, or "" (also when it cannot be told).
  std::string BackupPath() const;

  // The task-queue client's enqueue, callable on the Dao.
  platform::Result<platform::taskqueue::TaskInfo> Enqueue(
      const platform::taskqueue::Task& task, const platform::taskqueue::EnqueueOptions& options);

  // ---- Devices ("devices")

  // Inserts the row; when (device_id, ip) exists, that row takes the new
  // name, position, username and password instead.
  platform::Error CreateDevice(const model::Device& device);
  // One transaction for the whole batch: each (device_id, ip) that exists
  // takes the new name, username and password (its position stays). A pair
  // given twice counts once, the last one. No devices: "empty slice found".
  platform::Error UpsertDevices(const std::vector<model::Device>& devices);
  // Sets name, position, username, password, ip and device_id, empty texts
  // included.
  platform::Error UpdateDevice(int64_t id, const model::Device& device);
  platform::Error UpdateDeviceIP(int64_t id, std::string_view ip);
  // The first row with that ip.
  platform::Result<model::Device> GetDeviceByIP(std::string_view ip);
  // No such row is false, not an error.
  platform::Result<bool> ExistDeviceByIP(std::string_view ip);
  platform::Result<bool> ExistDeviceByDeviceID(std::string_view device_id);
  platform::Result<model::Device> GetDeviceByID(int64_t id);
  // The first row whose device_id is the number in decimal.
  platform::Result<model::Device> GetDeviceByDeviceID(int64_t device_id);
  platform::Error DeleteDevice(int64_t id);
  // Rows whose ip and name hold the given texts (empty: no filter) and, when
  // ids are given, whose id is among them; one page in id order
  // (PaginateWithZero) and the count of all matches.
  platform::Result<Page<model::Device>> DeviceList(std::string_view ip, std::string_view name,
                                                   int64_t page, int64_t page_size,
                                                   const std::vector<int64_t>& ids = {});
  // Up to limit rows whose id is above after_id (and among ids, when given),
  // in id order: a walk from after_id 0, each step after the last id seen,
  // visits every row that stays throughout once, whatever is inserted or
  // deleted meanwhile, and never counts.
  platform::Result<std::vector<model::Device>> DevicesAfter(int64_t after_id, int64_t limit,
                                                            const std::vector<int64_t>& ids = {});
  // all: every row; otherwise the rows with those ids (none for no ids).
  platform::Result<std::vector<model::Device>> CurrentDeviceList(const std::vector<int64_t>& ids,
                                                                 bool all);

  // ---- Site settings ("basics")

  // Inserts the first row, or sets name, logo and watermark on it.
  platform::Error SaveBasic(std::string_view name, std::string_view logo,
                            std::string_view watermark);
  // The first row.
  platform::Result<model::Basic> GetBasic();
  // Moves the logo's address to host (name and port), keeping scheme, path
  // and query; with no row yet, inserts an empty one.
  platform::Error UpdateLogoHost(std::string_view host);

  // ---- Audit log ("audit_logs")

  // Inserts the row when its id is 0, else writes all its columns over the
  // row with that id. Texts are stored fitted to their columns (cut on a
  // character boundary, bytes that are not UTF-8 as U+FFFD, no NUL), so a
  // change is never left without its row for what it says.
  platform::Error SaveLog(const model::AuditLog& log);
  // Rows created between the request's dates (texts, compared as given) whose
  // action holds its search text; newest first. The total may miss a change
  // made outside this server for up to kListRecount.
  platform::Result<Page<model::AuditLog>> LogList(const LogQuery& req);
  platform::Result<int64_t> LogCount();

  // ---- Record numbers ("records")

  // Stores a record and returns its number: the local time of the insert as
  // 14 digits, or, when that number is taken, the next free second at once
  // (model::NextRecordSN). Numbers strictly increase across the process and
  // its restarts: the first call starts from the table's greatest number,
  // deleted rows included. Failure: "create record failed, err:%s".
  platform::Result<std::string> CreateRecord(std::string_view teacher_sn,
                                             std::string_view teacher_name,
                                             std::string_view course_name,
                                             std::string_view space_name, int64_t space_id);

  // ---- Courses and media ("courses", "medias", "uploads")

  // One page of courses, newest first, each with its media and, per media,
  // user_id's uploads. Filters: Del as the state; names and space by part;
  // TimeStart as given; TimeEnd (strictly YYYY-MM-DD) up to the end of that
  // day in the zone the times are stored in; and, unless show_all, only
  // teacher_sn's courses when it is not empty. Failures: "parse time failed,
  // err:%s", "query record count failed, err:%s", "query record list
  // failed, err:%s". The total may miss a change made outside this server
  // for up to kListRecount; a page that starts where a recent one of the
  // same filter ended is read from that row on, not skipped to.
  platform::Result<Page<model::Course>> RecordList(const CourseQuery& req, bool show_all,
                                                   int64_t user_id, std::string_view teacher_sn);
  // The first course with that number, with all its media.
  platform::Result<model::Course> RecordDetail(std::string_view sn);
  // RecordDetail, with user_id's uploads of each media.
  platform::Result<model::Course> RecordDetailWithUpload(int64_t user_id, std::string_view sn);
  // Whether a media of a listed or recycled course of teacher_sn has its
  // file or cover at exactly one of paths.
  platform::Result<bool> TeacherHasFile(std::string_view teacher_sn,
                                        const std::vector<std::string>& paths);
  // Stores a course and its media (course_sn set to its SN) in one
  // transaction: all of it or nothing. Ids and times are filled in. With a
  // record number, the course takes that number (unless it has one) and the
  // space of the record it names (none: space 0 and ""), and that record is
  // marked used at the course's start. The free texts of the course and its
  // media (names, ids, channels) are stored, and handed back, fitted to their
  // columns as SaveLog's are; its paths are stored exactly as they are, and a
  // course with one they cannot hold (CheckCoursePaths) is refused whole.
  platform::Error SaveCourse(std::string_view record_sn, model::Course& course);
  // Why the course's meta-file path or a media's file or cover path cannot be
  // stored as it is: "courses.json_path of 1081 characters is longer than its
  // 1024", "medias.path is not valid UTF-8", "... holds a NUL". A path is
  // never cut or repaired: either would name another file, or none.
  static platform::Error CheckCoursePaths(const model::Course& course);
  // The meta-file path of every course row, those in the recycle bin and
  // the deleted ones included: the lessons the catalogue has ever held. One
  // query.
  platform::Result<std::unordered_set<std::string>> CoursePaths();
  // Whether a course that is not purged holds that meta-file path (one in
  // the recycle bin does); a purged course's path is free again. Served by
  // an index that takes every path the column holds.
  platform::Result<bool> CourseAtPath(std::string_view json_path);
  // Whether a course row has that number, deleted or not.
  platform::Result<bool> CourseSaved(std::string_view sn);
  // Sets the given columns of the course with that number. Only the editable
  // columns are taken (name, grade, teacher_sn, teacher_name, live_id,
  // device_id, record_sn, space_id, space_name, classroom, status, duration,
  // medias_count, media_duration, started_at); any other key fails the call
  // and nothing is written.
  platform::Error ModifyCourse(std::string_view sn,
                               const std::map<std::string, platform::sql::Value>& columns);
  // Into the recycle bin (state 1) and out of it (state 0); no such course
  // is no error.
  platform::Error DeleteCourse(std::string_view sn);
  platform::Error BackCourse(std::string_view sn);
  // 1: into the bin; 2: out of it; 3: BatchRemoveMedias; other: nothing.
  platform::Error BatchAction(const std::vector<std::string>& sns, int32_t action);
  // Purge: removes the lesson of each listed course in the bin
  // (RemoveDirByChild of its meta-file path, with the media and cover files
  // its rows name that no other course's rows name), then soft-deletes the
  // course and media rows of every listed course, in one transaction. What
  // stays on disk is logged once, with its directory and why, and the rows
  // go all the same. The whole list's tree is read before anything is
  // removed: a tree that cannot be read (an error other than a name missing,
  // a link or a file on the way) fails the purge, "purge of course SN: open
  // /srv/ftp: permission denied", with every row kept, so it can be tried
  // again. A removal that fails part way rolls the rows back too (what was
  // removed stays removed).
  platform::Error BatchRemoveMedias(const std::vector<std::string>& sns);
  platform::Error RemoveMedias(std::string_view sn);
  // Removes the lesson whose meta file is at path. Its directory must lie
  // strictly below the upload root (path spelt from the root on, no link on
  // the way below it) and still hold that meta file; otherwise nothing is
  // removed and the error's cause is ErrLeftOnDisk(). Where no other *.json
  // lies anywhere below it, the directory goes whole (a link in it removed,
  // never followed). Otherwise it holds another lesson too: only the meta
  // file and those of own (the course's media and cover files) that are
  // regular files below it go, then each directory this leaves empty, up to
  // the lesson directory itself, and the error, whose cause is
  // ErrLeftOnDisk(), says what stays. A directory that does not exist is no
  // error. Any other error is a tree that cannot be read or a removal that
  // failed.
  platform::Error RemoveDirByChild(std::string_view path, const std::vector<std::string>& own = {});
  // The cause of RemoveDirByChild's refusals.
  static const platform::Error& ErrLeftOnDisk();
  // The download name of the course's media at exactly that path: grade,
  // name, teacher name, channel and start ("2006-01-02T15:04:05"), those not
  // empty, joined by "_". No such media: "media not found".
  platform::Result<std::string> DownloadMedia(std::string_view sn, std::string_view path);
  // The media of the course with that number. Failure: "query media list
  // failed, err:%s".
  platform::Result<std::vector<model::Media>> MediaList(std::string_view sn);
  // Inserts the upload; an existing (media_id, user_id) takes the new fsid,
  // net_path, times and the default status instead.
  platform::Error SaveUpload(const model::Upload& upload);

  // ---- Sessions ("user:token:" + token)

  // The stored session user's text.
  platform::Result<std::string> GetUserByToken(std::string_view token);
  // Stores session.User for an hour, then queues the platform-token refresh
  // ("task:user:basic:refresh_token" with session.Refresh, due in
  // PlatformRefreshDelay(session.Lifetime), 1 retry, group "default").
  // Returns the enqueue's error: the session stays stored when only that
  // fails.
  platform::Error SetUserToken(const Session& session);
  // The same for the session session.Token names, but only while that
  // session still exists: false, with nothing written or queued, once it has
  // ended (a refresh in flight must not undo a logout).
  platform::Result<bool> RenewUserToken(const Session& session);
  // One more hour; a missing key is no error.
  platform::Error AddTokenExpiredTime(std::string_view token);
  platform::Error DelUserToken(std::string_view token);

  // ---- Netdisk tokens ("user:baidu:token:%d", "user:baidu:refresh:%d",
  //      "user:baidu:refresh-tasks:%d")

  // Refuses a token that tools::netdisk::CheckToken refuses: nothing stored or queued. Else
  // queues its refresh ("task:user:baidu:refresh_token", due in expires_in seconds, 5
  // retries, group "baidu:refresh_token"), files it under the user's refresh tasks, and only
  // when that worked stores, in one transaction, the token for expires_in seconds and its
  // refresh token as the user's current one (kept as a digest, without lifetime).
  platform::Error SetBaiduToken(int64_t user_id, const tools::netdisk::Oauth2Response& token);
  // Whether refresh_token is the user's current one; false once unbound or bound anew.
  platform::Result<bool> IsCurrentBaiduRefresh(int64_t user_id, std::string_view refresh_token);
  // SetBaiduToken for the token a refresh with used gave, stored only while used is still
  // the user's current refresh token: compared and stored in one step, so an unbind that
  // comes in between wins. False when it was not current: nothing stored, and the refresh
  // queued for it deleted again.
  platform::Result<bool> RefreshBaiduToken(int64_t user_id, std::string_view used,
                                           const tools::netdisk::Oauth2Response& token);
  platform::Result<tools::netdisk::Oauth2Response> GetBaiduToken(int64_t user_id);
  // The token and the current refresh token, then every refresh task of the user, whatever
  // its state (their payloads carry refresh tokens); none there is no error.
  platform::Error DelBaiduToken(int64_t user_id);

  // ---- Share records (constants::GetCourseShare)

  // Two hours, replacing any earlier value.
  platform::Error SaveShareRecord(std::string_view key, const model::ShareDatum& datum);
  // Two hours, only when there is no record: false, and nothing written, when there is.
  platform::Result<bool> SaveShareRecordIfAbsent(std::string_view key,
                                                 const model::ShareDatum& datum);
  // Two more hours for a record whose status is 2 (uploading); false, with nothing
  // written, for any other record or none.
  platform::Result<bool> KeepShareRecord(std::string_view key);
  // The datum for two hours, only over a record of the same share (its ShareID) whose job is
  // still queued or uploading (1, 2): false, with nothing written, over a final one, another
  // share's or none, so a share that has ended (its end read, or written by another) is
  // neither brought back nor reported again, and one started after it is not touched.
  platform::Result<bool> UpdateShareRecord(std::string_view key, const model::ShareDatum& datum);
  // nullopt for a missing key. A final state (3 or 4) is read and deleted in
  // one atomic step, so it is reported once.
  platform::Result<std::optional<model::ShareDatum>> GetShareRecord(std::string_view key);
  // Queues "task:user:baidu:upload_file" with the datum (due in 1 s, 1 retry,
  // group "netdisk:upload", each run limited to timeout, unset: the queue's 30 min).
  platform::Error CreateUploadTask(const model::ShareDatum& datum,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // ---- Leases: a key held by one owner until released or lease has run out

  // Takes the key for owner; false when someone holds it.
  platform::Result<bool> TryLock(std::string_view key, std::string_view owner,
                                 std::chrono::milliseconds lease);
  // A fresh lease, only while owner still holds the key; false otherwise.
  platform::Result<bool> RenewLock(std::string_view key, std::string_view owner,
                                   std::chrono::milliseconds lease);
  // Lets go of a key owner holds; one taken over by another owner stays theirs.
  platform::Error Unlock(std::string_view key, std::string_view owner);

  // ---- Device status ("device:status:%d")

  // For an hour.
  platform::Error UpdateDeviceState(int64_t id, int status);
  // UpdateDeviceState for each (id, status), in one round trip.
  platform::Error UpdateDeviceStates(const std::vector<std::pair<int64_t, int>>& states);
  // The stored status; -1 on any failure, a missing key included.
  int GetDeviceState(int64_t id);
  // GetDeviceState of each id, in order, in one round trip.
  std::vector<int> GetDeviceStates(const std::vector<int64_t>& ids);

 private:
  // Stores the session (only over an existing key when existing_only), then
  // queues its refresh; false when existing_only found no key.
  platform::Result<bool> storeSession(const Session& session, bool existing_only);
  // err, after a write to the courses: their lists count again.
  platform::Error courseWritten(platform::Error err);
  // The same for the devices.
  platform::Error deviceWritten(platform::Error err);

  tools::db::Engine db_;
  std::shared_ptr<tools::db::RedisClient> rdb_;
  std::shared_ptr<platform::taskqueue::Client> queue_;
  std::filesystem::path ftp_root_;

  // Takes the record number of a record created at now.
  platform::Result<std::string> takeRecordSN(model::Time now);

  std::function<model::Time()> now_;
  // CreateRecord hands out one number at a time.
  std::mutex record_mu_;         // guards the two below
  bool record_sn_read_ = false;  // the table's greatest is in last_record_sn_
  std::string last_record_sn_;

  // The lists' totals and where their pages ended, per filter.
  ListCache audit_lists_{kListRecount};
  ListCache course_lists_{kListRecount};
  ListCache device_lists_{kListRecount};
};

// Builds the process's Dao from the configuration sections db_key and
// redis_key, its task queue under the key prefix queue_namespace, once;
// later calls do nothing. A failure is logged at panic level ("new db
// client error: %v", "new redis client error: %v"), which ends the
// process. The daily dump runs on a scheduler that lives as long.
void InitDao(std::string_view db_key, std::string_view redis_key, std::string_view queue_namespace);
// The Dao InitDao built; nullptr before.
std::shared_ptr<Dao> GetDao();

}  // namespace internal::dao
