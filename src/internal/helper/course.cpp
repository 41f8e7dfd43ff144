// Courses, their media, downloads and the audit log.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "record/system/tools/datetime.h"
#include "tools/files/file.h"

namespace internal::helper {

namespace fs = std::filesystem;
using platform::Error;
using platform::Fail;
using platform::Result;
using protocol::SiteLoginResponseUser;
using record::system::tools::GetDatetimeStr;

namespace {

// 2: every media has an upload of the user; 1: some; 0: none, or no media.
int32_t uploadState(const model::Course& course) {
  // Counts the medias that have at least one upload. For example, 3 medias with 2 uploaded counts
  // 2, so the state is 1; 3 of 3 gives 2.
  size_t uploaded = std::count_if(course.Medias.begin(), course.Medias.end(),
                                  [](const model::Media& m) { return !m.Uploads.empty(); });
  // The empty test must come first: with no medias both counts are 0, and the equality below would
  // report 2.
  if (course.Medias.empty() || uploaded == 0) return 0;
  return uploaded == course.Medias.size() ? 2 : 1;
}

// Title is always left empty. Del is 1 only when State is exactly 1; any other state gives 0. All
// three times go through GetDatetimeStr.
protocol::RecordListResponseItem courseToResp(const model::Course& c) {
  return protocol::RecordListResponseItem{.RecordID = c.SN,
                                          .LiveID = c.LiveID,
                                          .School = c.Classroom,
                                          .Grade = c.Grade,
                                          .TeacherSN = c.TeacherSN,
                                          .TeacherName = c.TeacherName,
                                          .Title = "",
                                          .CourseName = c.Name,
                                          .CourseTime = GetDatetimeStr(c.StartedAt),
                                          .SpaceName = c.SpaceName,
                                          .CourseDuration = c.Duration,
                                          .MediaNum = c.MediasCount,
                                          .MediaDuration = c.MediaDuration,
                                          .UploadState = uploadState(c),
                                          .Del = c.State == 1 ? 1 : 0,
                                          .AddTime = GetDatetimeStr(c.CreatedAt),
                                          .UpdateTime = GetDatetimeStr(c.UpdatedAt)};
}

}  // namespace

// A user with no Sn is treated like one allowed to see all courses.
bool Helper::SeesEveryCourse(const SiteLoginResponseUser& user) {
  return user.CanShowAllCourse() || user.Sn.empty();
}

// Wide users pass without a database read. A missing course answers false rather than an error.
// Any other lookup failure is passed up. Otherwise the course's teacher SN must equal the user's
// Sn.
Result<bool> Helper::CourseAllowed(const SiteLoginResponseUser& user, std::string_view sn) {
  if (SeesEveryCourse(user)) return true;
  auto course = dao_->RecordDetail(sn);
  if (!course) {
    if (course.error().Is(platform::sql::ErrRecordNotFound())) return false;
    return Fail(course.error());
  }
  return course->TeacherSN == user.Sn;
}

// The DAO gets the path as requested and, only if it differs, its lexically normalised form. For
// example, "a/./b//c.mp4" also sends "a/b/c.mp4". An already normal path is not sent twice.
Result<bool> Helper::FileAllowed(const SiteLoginResponseUser& user, std::string_view file_path) {
  if (SeesEveryCourse(user)) return true;
  // Stored paths are written whole by the ingest; a request may spell the
  // same file with "." or doubled slashes.
  std::vector<std::string> paths = {std::string(file_path)};
  std::string normal = fs::path(file_path).lexically_normal().string();
  if (normal != paths[0]) paths.push_back(std::move(normal));
  return dao_->TeacherHasFile(user.Sn, paths);
}

Result<protocol::RecordListResponse> Helper::RecordList(const SiteLoginResponseUser* user,
                                                        protocol::RecordListRequest req) {
  // The request is taken by value so that a Limit of 0 can be replaced by the default of 20 here.
  if (user == nullptr) return Fail("user not found");
  if (req.Limit == 0) req.Limit = 20;
  const dao::CourseQuery query{.Del = req.Del,
                               .CourseName = req.CourseName,
                               .TeacherName = req.TeacherName,
                               .SpaceName = req.SpaceName,
                               .TimeStart = req.TimeStart,
                               .TimeEnd = req.TimeEnd,
                               .Page = req.Page,
                               .Limit = req.Limit};
  // The DAO gets the permission flag, user ID and Sn so it can restrict the rows. Count is the
  // DAO's total, not the size of this page.
  auto page = dao_->RecordList(query, user->CanShowAllCourse(), user->ID, user->Sn);
  if (!page) return Fail(page.error());
  protocol::RecordListResponse out;
  out.Count = page->Total;
  out.List.reserve(page->List.size());
  for (const auto& course : page->List) out.List.push_back(courseToResp(course));
  return out;
}

// Cover and file paths are turned into request paths by ftp_. A DAO failure is returned as is.
Result<std::vector<protocol::RecordInfoResponseItem>> Helper::MediaList(std::string_view sn) {
  auto medias = dao_->MediaList(sn);
  if (!medias) return Fail(medias.error());
  std::vector<protocol::RecordInfoResponseItem> out;
  out.reserve(medias->size());
  for (const auto& m : *medias) {
    out.push_back({.Channel = m.Channel,
                   .ImgPath = ftp_.GetRequestPath(m.Cover),
                   .FilePath = ftp_.GetRequestPath(m.Path),
                   .FileSize = m.Size,
                   .FileDuration = m.Duration,
                   .StartTime = GetDatetimeStr(m.StartedAt),
                   .AddTime = GetDatetimeStr(m.CreatedAt)});
  }
  return out;
}

Error Helper::ModifyCourse(std::string_view sn, std::string_view teacher_name,
                           std::string_view course_name) {
  // Both columns are passed together, whatever their values.
  return dao_->ModifyCourse(sn, {{"teacher_name", teacher_name}, {"name", course_name}});
}

Error Helper::DeleteCourse(std::string_view sn) { return dao_->DeleteCourse(sn); }

Error Helper::BackCourse(std::string_view sn) { return dao_->BackCourse(sn); }

Error Helper::RemoveMedias(std::string_view sn) {
  // A single SN is wrapped into a one-element batch.
  return dao_->BatchRemoveMedias({std::string(sn)});
}

Error Helper::BatchAction(const std::vector<std::string>& sns, int32_t action) {
  return dao_->BatchAction(sns, action);
}

// canonical resolves links and "..", and fails when the file does not exist. The root is resolved
// the same way, and an empty upload path is refused. With root /srv/ftp, /srv/ftp/a/b.mp4 gives
// "a/b.mp4" and passes. /srv/other gives "../other" and is refused. The root itself gives "." and
// is refused.
Result<fs::path> Helper::mediaFile(std::string_view path) const {
  // A catalogued path may still lead out of the tree (".." or a link).
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(path), ec);
  if (ec) return Fail("media file not found");
  const fs::path root = fs::canonical(ftp_.Path(), ec);
  if (ec || ftp_.Path().empty()) return Fail("media file is outside the upload tree");
  const fs::path rel = real.lexically_relative(root);
  if (rel.empty() || rel == "." || *rel.begin() == "..") {
    return Fail("media file is outside the upload tree");
  }
  return real;
}

Result<MediaDownload> Helper::DownloadMedia(std::string_view sn, std::string_view web_path) {
  // The web path is mapped back to the stored form, and the DAO looks it up under the course SN to
  // get the download name. Only then is the file checked against the upload tree.
  const std::string file = ftp_.FromRequestPath(web_path);
  auto name = dao_->DownloadMedia(sn, file);
  if (!name) return Fail(name.error());
  auto real = mediaFile(file);
  if (!real) return Fail(real.error());
  // The name is the stored name, a dot, then the extension GetFileExt takes from the stored path.
  return MediaDownload{.Name = fmt::format("{}.{}", *name, tools::files::GetFileExt(file)),
                       .Path = real->string()};
}

Result<LogListResult> Helper::LogList(const protocol::LogListRequest& req) {
  auto page = dao_->LogList({.StartDate = req.StartDate,
                             .EndDate = req.EndDate,
                             .Limit = req.Limit,
                             .Page = req.Page,
                             .Search = req.Search});
  if (!page) return Fail(page.error());
  // The page's list is moved into the result, not copied.
  return LogListResult{.List = std::move(page->List), .Total = page->Total};
}

}  // namespace internal::helper
