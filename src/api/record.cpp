// /record: courses, their media and downloads. Every route here passes the
// course guard; a request that names courses is refused as a whole when
// the session user may not touch one of them.
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/handle.h"
#include "internal/protocol/course_json.h"
#include "internal/protocol/json.h"
#include "internal/protocol/share_json.h"
#include "platform/text.h"

namespace api::handlers {

namespace protocol = internal::protocol;

// A download's request is its query.
template <>
platform::Error Read(web::Context& ctx, protocol::RecordDownloadRequest* req) {
  *req = {.RecordID = ctx.Query("record_id"), .FilePath = ctx.Query("file_path")};
  // Reading the query never fails. A missing or odd key is left for the course guard and the
  // Helper to judge.
  return {};
}

namespace {

// A single-course request is viewed as a one-element span over its own RecordID, without copying
// it. The span lives only as long as req does.
std::span<const std::string> courseIDs(const protocol::RecordIDRequest& req) {
  return {&req.RecordID, 1};
}
std::span<const std::string> courseIDs(const protocol::RecordModifyRequest& req) {
  return {&req.RecordID, 1};
}
std::span<const std::string> courseIDs(const protocol::RecordDownloadRequest& req) {
  return {&req.RecordID, 1};
}
std::span<const std::string> courseIDs(const protocol::ShareRecordReq& req) {
  return {&req.RecordID, 1};
}
// A batch names every course in RecordIDs. An empty list gives an empty span, which coursesAllowed
// passes without asking the Helper about anything.
std::span<const std::string> courseIDs(const protocol::RecordBatchRequest& req) {
  return req.RecordIDs;
}

// Checks the courses in order and stops at the first failure. No session user gives 401, a lookup
// error gives 500 with its message, and a course the user may not touch gives 403 for the whole
// request. For IDs {"a","b"} where only "b" is refused, "a" is checked, then the request fails on
// "b" and op never runs.
web::Error coursesAllowed(Helper& h, const web::Context& ctx, std::span<const std::string> sns) {
  const auto* user = SessionUser(ctx);
  if (user == nullptr) return web::WithUnauthorizedError();
  for (const auto& sn : sns) {
    auto allowed = h.CourseAllowed(*user, sn);
    if (!allowed) return web::WithInternalError(allowed.error());
    if (!*allowed) return web::WithForbiddenError();
  }
  return {};
}

// Handle, with the courses the request names checked before op runs.
template <class Req, class Op>
auto ForCourses(const Env& env, web::Context& ctx, Op&& op) {
  // The return type is whatever Answer makes of op's result, so the guard's Fail and op's answer
  // share one type.
  return Handle<Req>(env, ctx, [&](Helper& h, Req& req) -> decltype(Answer(op(h, req))) {
    // The guard runs before op, so a refused course never reaches the Helper or adds the audit
    // lines that Logged would add.
    if (web::Error err = coursesAllowed(h, ctx, courseIDs(req))) return web::Fail(err);
    return Answer(op(h, req));
  });
}

// The one audit line, naming the course, that the single-course routes here log.
std::vector<std::string> courseLine(const std::string& sn) {
  return {fmt::format("课程 ID：{}", sn)};
}

}  // namespace

// No ForCourses check, since the list names no course. The session user, which may be null, is
// passed on to RecordList.
web::HandlerResult courseList(const Env& env, web::Context& ctx) {
  return Handle<protocol::RecordListRequest>(
      env, ctx, [&](Helper& h, const auto& req) { return h.RecordList(SessionUser(ctx), req); });
}

web::HandlerResult mediaList(const Env& env, web::Context& ctx) {
  return ForCourses<protocol::RecordIDRequest>(
      env, ctx, [](Helper& h, const auto& req) { return h.MediaList(req.RecordID); });
}

// Logged pairs the Helper's result with three audit lines: the ID, the new course name and the
// teacher name.
web::HandlerResult modifyCourse(const Env& env, web::Context& ctx) {
  return ForCourses<protocol::RecordModifyRequest>(env, ctx, [&](Helper& h, const auto& req) {
    return Logged(
        ctx, h.ModifyCourse(req.RecordID, req.TeacherName, req.CourseName),
        {fmt::format("课程 ID：{}", req.RecordID), fmt::format("课程名称：{}", req.CourseName),
         fmt::format("老师姓名：{}", req.TeacherName)});
  });
}

// A share is the session user's, to their netdisk; the course's ownership is checked as on
// every course route.
web::HandlerResult shareCourse(const Env& env, web::Context& ctx) {
  return ForCourses<protocol::ShareRecordReq>(env, ctx, [&](Helper& h, const auto& req) {
    // SessionUser is dereferenced without a null check because coursesAllowed has already answered
    // 401 when there is no user.
    return Logged(ctx, h.ShareCourse(SessionUser(ctx)->ID, req.RecordID, req.ExpiredDay),
                  courseLine(req.RecordID));
  });
}

web::HandlerResult shareStatus(const Env& env, web::Context& ctx) {
  return ForCourses<protocol::RecordIDRequest>(env, ctx, [&](Helper& h, const auto& req) {
    return h.ShareStatus(SessionUser(ctx)->ID, req.RecordID);
  });
}

web::FileResult downloadMedia(const Env& env, web::Context& ctx) {
  // Nothing catalogued is named by bytes that are not UTF-8, and the
  // database would refuse to look them up.
  if (!platform::ValidUtf8(ctx.Query("record_id")) ||
      !platform::ValidUtf8(ctx.Query("file_path"))) {
    // Bad bytes get 404 before the course guard or any Helper call runs.
    return web::Fail(web::NewError(web::kNotFound));
  }
  return ForCourses<
      protocol::
          RecordDownloadRequest>(env, ctx, [&](Helper& h, const auto& req) -> web::FileResult {
    auto media = h.DownloadMedia(req.RecordID, req.FilePath);
    // A lookup failure is 500. The audit lines come only after the file is found, so a failed
    // download names no file.
    if (!media) return web::Fail(web::WithInternalError(media.error()));
    // Downloads end the chain, so these lines are never stored.
    ctx.AddLog({fmt::format("课程 ID：{}", req.RecordID), fmt::format("文件名：{}", media->Name)});
    return web::Download{.name = media->Name, .path = media->Path};
  });
}

web::HandlerResult deleteCourse(const Env& env, web::Context& ctx) {
  return ForCourses<protocol::RecordIDRequest>(env, ctx, [&](Helper& h, const auto& req) {
    return Logged(ctx, h.DeleteCourse(req.RecordID), courseLine(req.RecordID));
  });
}

web::HandlerResult backCourse(const Env& env, web::Context& ctx) {
  return ForCourses<protocol::RecordIDRequest>(env, ctx, [&](Helper& h, const auto& req) {
    return Logged(ctx, h.BackCourse(req.RecordID), courseLine(req.RecordID));
  });
}

web::HandlerResult batchCourse(const Env& env, web::Context& ctx) {
  return ForCourses<protocol::RecordBatchRequest>(env, ctx, [&](Helper& h, const auto& req) {
    // Action 1 is logged as delete, 3 as permanent delete, and every other value as restore. For
    // example, Action 2 and Action 0 both log as restore.
    std::string_view what = req.Action == 1 ? "删除" : req.Action == 3 ? "彻底删除" : "恢复";
    // The IDs are joined with commas into one line, so {"a","b"} logs a line ending in "a,b".
    return Logged(ctx, h.BatchAction(req.RecordIDs, req.Action),
                  {fmt::format("批量操作：{}", what),
                   fmt::format("课程 ID：{}", fmt::join(req.RecordIDs, ","))});
  });
}

web::HandlerResult removeMedias(const Env& env, web::Context& ctx) {
  return ForCourses<protocol::RecordIDRequest>(env, ctx, [&](Helper& h, const auto& req) {
    return Logged(ctx, h.RemoveMedias(req.RecordID), courseLine(req.RecordID));
  });
}

}  // namespace api::handlers
