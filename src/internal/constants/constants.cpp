/*
 * Builds Redis key names by appending the given token, user id or course number to a fixed
 * colon-separated prefix. fmt writes the numbers in decimal.
 */
#include "internal/constants/constants.h"

#include <fmt/format.h>

namespace internal::constants {

// An empty token yields only the prefix "user:token:".
std::string GetUserToken(std::string_view token) { return fmt::format("user:token:{}", token); }

std::string GetBaiduToken(int64_t user_id) { return fmt::format("user:baidu:token:{}", user_id); }

std::string GetBaiduRefresh(int64_t user_id) {
  return fmt::format("user:baidu:refresh:{}", user_id);
}

std::string GetBaiduRefreshTasks(int64_t user_id) {
  return fmt::format("user:baidu:refresh-tasks:{}", user_id);
}

// Both parts go in as given, the course number first and then the user id.
std::string GetCourseShare(std::string_view course_sn, int64_t user_id) {
  return fmt::format("course:share:{}:{}", course_sn, user_id);
}

std::string GetCourseShareLock(std::string_view course_sn, int64_t user_id) {
  return fmt::format("course:share-lock:{}:{}", course_sn, user_id);
}

std::string DeviceStatusKey(int64_t device_id) {
  return fmt::format("device:status:{}", device_id);
}

}  // namespace internal::constants
