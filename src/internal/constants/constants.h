// Redis key names and task types shared by the data layer and the services
// that read them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace internal::constants {

// "user:token:" + the session token: the session user's JSON, 1 hour.
std::string GetUserToken(std::string_view token);
// "user:baidu:token:%d": the user's netdisk token reply.
std::string GetBaiduToken(int64_t user_id);
// "user:baidu:refresh:%d": the digest of the user's current netdisk refresh token, without
// lifetime: written by a bind or a refresh, deleted by an unbind, so a refresh queued before
// an unbind finds it gone.
std::string GetBaiduRefresh(int64_t user_id);
// "user:baidu:refresh-tasks:%d": the ids of the user's queued netdisk refresh tasks, without
// lifetime: their payloads carry refresh tokens, so an unbind deletes them.
std::string GetBaiduRefreshTasks(int64_t user_id);
// "course:share:%s:%d": the state of sharing one course to one user's netdisk.
std::string GetCourseShare(std::string_view course_sn, int64_t user_id);
// "course:share-lock:%s:%d": held by the upload job of that share while it runs.
std::string GetCourseShareLock(std::string_view course_sn, int64_t user_id);
// "device:status:%d": a recorder's last polled status, by device row id.
std::string DeviceStatusKey(int64_t device_id);

// Task types on the queue.
inline constexpr std::string_view kTaskBaiduUploadFile = "task:user:baidu:upload_file";
inline constexpr std::string_view kTaskBaiduRefreshToken = "task:user:baidu:refresh_token";
inline constexpr std::string_view kTaskBasicRefreshToken = "task:user:basic:refresh_token";

}  // namespace internal::constants
