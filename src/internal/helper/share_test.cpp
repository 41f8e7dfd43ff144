// Sharing courses: the request, the state and the upload job, on both engines against the
// fake netdisk.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "internal/helper/helper_testing.h"
#include "platform/redis/testing.h"
#include "tests/support/wait.h"

namespace internal::helper {
namespace {

namespace nd = tests::fakes::netdisk;
using namespace std::chrono_literals;
using testing::NetdiskDbTest;

constexpr uint64_t kMiB = 1 << 20;

TEST(NetdiskPathTest, TheFileGoesUnderItsFoldersName) {
  struct Case {
    const char* local;
    const char* net;
  };
  for (const Case& c : {
           Case{"/srv/ftp/day/g1_math/a.mp4", "/录播管理平台/g1_math/a.mp4"},
           Case{"g1_math/a.mp4", "/录播管理平台/g1_math/a.mp4"},
           Case{"/g1_math//a.mp4", "/录播管理平台/g1_math/a.mp4"},
           Case{"a.mp4", "/录播管理平台/a.mp4"},
           Case{"/a.mp4", "/录播管理平台/a.mp4"},
       }) {
    EXPECT_EQ(NetdiskPath(c.local), c.net) << c.local;
  }
}

TEST(ShareJobTimeoutTest, ThirtyMinutesAndAMinutePer50MiB) {
  EXPECT_EQ(ShareJobTimeout(0), 30min);
  EXPECT_EQ(ShareJobTimeout(1), 31min);
  EXPECT_EQ(ShareJobTimeout(50 * kMiB), 31min);
  EXPECT_EQ(ShareJobTimeout(50 * kMiB + 1), 32min);
  EXPECT_EQ(ShareJobTimeout(uint64_t{10} << 30), 30min + 205min);
}

class ShareTest : public NetdiskDbTest {
 protected:
  // The job of the share recorded for course and user, run here as the queue would run its
  // last try: a failure that is not a cancellation gives the job up.
  platform::Error RunJob(const model::Course& course, int64_t user, ShareRun run = {}) {
    auto rec = dao()->GetShareRecord(ShareKey(course.SN, user));
    EXPECT_TRUE(rec && *rec);
    if (!rec || !*rec) return platform::Error("no share record");
    model::ShareDatum payload = **rec;
    payload.Status = 1;  // as queued
    run.last = true;
    platform::Error err = helper()->UploadShare(run, payload);
    if (err && !(run.cancelled && run.cancelled())) {
      EXPECT_FALSE(helper()->ShareGivenUp(payload, err.Message()));
    }
    return err;
  }
  int Status(const model::Course& course, int64_t user) {
    auto s = helper()->ShareStatus(user, course.SN);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? s->Status : -1;
  }
  size_t Creates() {
    size_t n = 0;
    for (const auto& u : netdisk().Uploads()) n += u.created;
    return n;
  }
};

TEST_P(ShareTest, TheRequestQueuesOneJobForWhatIsLeft) {
  const int64_t user = NewUser();
  const auto course = AddCourse("T1", {{"a.mp4", 3 * kMiB}, {"b.mp4", 100}});
  const std::string key = ShareKey(course.SN, user);

  auto unbound = helper()->ShareCourse(user, course.SN, 7);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().Message(), "未绑定百度网盘账号");
  EXPECT_TRUE(UploadTasks().empty());

  Bind(user);
  // Several requests at once: one record, one job.
  std::vector<std::thread> requests;
  std::vector<int> answers(6, -1);
  for (size_t i = 0; i < answers.size(); ++i) {
    requests.emplace_back([&, i] {
      auto r = helper()->ShareCourse(user, course.SN, 7);
      answers[i] = r ? r->Status : -1;
    });
  }
  for (auto& t : requests) t.join();
  EXPECT_EQ(answers, std::vector<int>(6, 1));
  auto tasks = UploadTasks();
  ASSERT_EQ(tasks.size(), 1u);
  model::ShareDatum payload;
  ASSERT_FALSE(model::FromJSON(tasks[0].payload, &payload));
  EXPECT_EQ(payload.Status, 1);
  EXPECT_EQ(payload.RecordSN, course.SN);
  EXPECT_EQ(payload.UserId, user);
  EXPECT_EQ(payload.AccessToken, "");
  ASSERT_TRUE(payload.Medias);
  ASSERT_EQ(payload.Medias->size(), 2u);
  EXPECT_EQ((*payload.Medias)[0].ID, course.Medias[0].ID);
  EXPECT_EQ((*payload.Medias)[0].Path, course.Medias[0].Path);
  EXPECT_EQ(tasks[0].timeout, ShareJobTimeout(3 * kMiB + 100));
  EXPECT_EQ(tasks[0].payload.find("access_token"), std::string::npos);

  // While the job runs the request only reports it.
  ASSERT_FALSE(dao()->SaveShareRecord(key, {.Status = 2, .RecordSN = course.SN, .UserId = user}));
  auto running = helper()->ShareCourse(user, course.SN, 7);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->Status, 2);
  EXPECT_EQ(UploadTasks().size(), 1u);

  // A job that cannot be queued: the share is recorded as failed, and the request fails.
  ASSERT_EQ(*redis()->Del(key), 1);
  auto nowhere = platform::redis::testing::ServerOptions();
  nowhere.address = "127.0.0.1:1";
  auto broken_dao =
      std::make_shared<dao::Dao>(engine(), redis(),
                                 std::make_shared<platform::taskqueue::Client>(
                                     std::make_shared<platform::redis::Pool>(nowhere), "nowhere:"),
                                 ftp_root());
  Helper broken(broken_dao, HelperOptions{.ftp = helper()->ftp(), .netdisk = client()});
  auto failed = broken.ShareCourse(user, course.SN, 7);
  ASSERT_FALSE(failed);
  auto rec = dao()->GetShareRecord(key);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->Status, 4);
  EXPECT_EQ((*rec)->Reason, failed.error().Message());
  EXPECT_FALSE(failed.error().Message().empty());
}

TEST_P(ShareTest, TheJobUploadsAndTheStateIsReportedOnce) {
  const int64_t user = NewUser();
  const auto course = AddCourse("T1", {{"a.mp4", 5 * kMiB}, {"b.mp4", 10}});
  Bind(user);
  ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1);
  ASSERT_FALSE(RunJob(course, user));

  auto done = helper()->ShareStatus(user, course.SN);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->Status, 3);
  const std::string dir = std::filesystem::path(course.Medias[0].Path).parent_path().filename();
  EXPECT_EQ(done->Path, "/录播管理平台/" + dir + "/a.mp4，/录播管理平台/" + dir + "/b.mp4");
  EXPECT_EQ(Status(course, user), 0);
  auto stored = dao()->RecordDetailWithUpload(user, course.SN);
  ASSERT_TRUE(stored);
  for (const auto& m : stored->Medias) {
    ASSERT_EQ(m.Uploads.size(), 1u);
    EXPECT_FALSE(m.Uploads[0].Fsid.empty());
  }

  // Everything is there: nothing to queue.
  const size_t tasks = UploadTasks().size();
  auto again = helper()->ShareCourse(user, course.SN, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, 3);
  EXPECT_EQ(UploadTasks().size(), tasks);

  // A file deleted on the netdisk goes again, alone.
  ASSERT_TRUE(netdisk().DeleteFile(std::stoull(stored->Medias[1].Uploads[0].Fsid)));
  ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1);
  auto rec = dao()->GetShareRecord(ShareKey(course.SN, user));
  ASSERT_TRUE(rec && *rec && (*rec)->Medias);
  ASSERT_EQ((*rec)->Medias->size(), 1u);
  EXPECT_EQ((*rec)->Medias->at(0).ID, stored->Medias[1].ID);
  const size_t creates = Creates();
  ASSERT_FALSE(RunJob(course, user));
  EXPECT_EQ(Creates(), creates + 1);
  EXPECT_EQ(Status(course, user), 3);
}

TEST_P(ShareTest, AFailureStartsNoFurtherFileAndARetrySendsOnlyWhatIsMissing) {
  const int64_t user = NewUser();
  const auto course = AddCourse("T1", {{"a.mp4", 9 * kMiB},
                                       {"b.mp4", 9 * kMiB},
                                       {"c.mp4", 9 * kMiB},
                                       {"d.mp4", 9 * kMiB},
                                       {"e.mp4", 9 * kMiB}});
  Bind(user);
  ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1);

  // Three at once, never more. Each block is held long enough for all three
  // to be in even on a loaded machine.
  netdisk().HoldUploads(300ms);
  ASSERT_FALSE(RunJob(course, user));
  EXPECT_EQ(netdisk().MostUploadsAtOnce(), static_cast<int>(kParallelUploads));
  EXPECT_EQ(Status(course, user), 3);

  // A block refused while others are on their way: those finish, and no further file starts.
  auto uploaded = dao()->RecordDetailWithUpload(user, course.SN);
  ASSERT_TRUE(uploaded);
  for (const auto& media : uploaded->Medias) {
    ASSERT_TRUE(netdisk().DeleteFile(std::stoull(media.Uploads.at(0).Fsid)));
  }
  netdisk().HoldUploads(200ms);
  const size_t before = netdisk().http().Requests(nd::kUploadPath).size();
  ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1);
  // Let three blocks through, then refuse.
  std::thread refuse([&] {
    tests::support::WaitUntil(
        [&] { return netdisk().http().Requests(nd::kUploadPath).size() >= before + 3; }, 20s);
    netdisk().Inject(nd::kUploadPath, nd::FakeNetdisk::Errno(31364, "too big"), 1);
  });
  platform::Error failed = RunJob(course, user);
  refuse.join();
  EXPECT_EQ(failed.Message(), "errno: 31364, 超出分片大小限制, too big");
  EXPECT_EQ(netdisk().UploadsInFlight(), 0);
  const size_t sent = netdisk().http().Requests(nd::kUploadPath).size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(netdisk().http().Requests(nd::kUploadPath).size(), sent);  // nothing after
  EXPECT_EQ(netdisk().Files().size(), kParallelUploads - 1);
  auto failure = helper()->ShareStatus(user, course.SN);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Status, 4);
  EXPECT_EQ(failure->Reason, "errno: 31364, 超出分片大小限制, too big");
  EXPECT_EQ(Status(course, user), 0);

  // The retry (the same payload) leaves out what was uploaded before the failure.
  auto partly = dao()->RecordDetailWithUpload(user, course.SN);
  std::set<std::string> present;
  for (const auto& f : netdisk().Files()) present.insert(f.path);
  netdisk().HoldUploads(0ms);
  const size_t creates = Creates();
  ASSERT_FALSE(dao()->SaveShareRecord(
      ShareKey(course.SN, user),
      {.Status = 1,
       .RecordSN = course.SN,
       .UserId = user,
       .Medias = std::vector<model::SimpleMedia>{{course.Medias[0].ID, course.Medias[0].Path},
                                                 {course.Medias[1].ID, course.Medias[1].Path},
                                                 {course.Medias[2].ID, course.Medias[2].Path},
                                                 {course.Medias[3].ID, course.Medias[3].Path},
                                                 {course.Medias[4].ID, course.Medias[4].Path}}}));
  ASSERT_FALSE(RunJob(course, user));
  EXPECT_EQ(Creates(), creates + (5 - present.size()));
  EXPECT_EQ(netdisk().Files().size(), 5u);
  EXPECT_EQ(Status(course, user), 3);
}

// Two runs of one share (a second delivery of its job beside the first, or a retry beside a
// second share's job) send every file once, and one that comes after the end was reported
// neither sends nor reports anything again.
TEST_P(ShareTest, RunsOfOneShareSendEachFileOnceAndReportTheEndOnce) {
  const int64_t user = NewUser();
  const auto course = AddCourse("T1", {{"a.mp4", 5 * kMiB}, {"b.mp4", 10}, {"c.mp4", 10}});
  Bind(user);
  ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1);
  auto queued = dao()->GetShareRecord(ShareKey(course.SN, user));
  ASSERT_TRUE(queued && *queued);
  const model::ShareDatum payload = **queued;
  netdisk().HoldUploads(100ms);
  platform::Error results[2];
  {
    std::thread first([&] { results[0] = helper()->UploadShare({}, payload); });
    std::thread second([&] { results[1] = helper()->UploadShare({}, payload); });
    first.join();
    second.join();
  }
  EXPECT_FALSE(results[0]) << results[0].Message();
  EXPECT_FALSE(results[1]) << results[1].Message();
  EXPECT_EQ(Creates(), 3u);
  EXPECT_EQ(netdisk().Files().size(), 3u);
  EXPECT_EQ(Status(course, user), 3);
  EXPECT_EQ(Status(course, user), 0);

  // A run that comes late: it only checks that the files are still there.
  const size_t before = netdisk().http().Requests().size();
  EXPECT_FALSE(helper()->UploadShare({}, payload));
  EXPECT_EQ(Status(course, user), 0);
  const auto after = netdisk().http().Requests();
  for (size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].path, nd::kMultimediaPath);
}

TEST_P(ShareTest, TheJobReadsOnlyFilesBelowTheUploadTree) {
  const int64_t user = NewUser();
  Bind(user);
  const auto outside_dir = scratch() / "elsewhere";
  std::filesystem::create_directories(outside_dir);
  std::ofstream(outside_dir / "secret.mp4") << "not a lesson";
  std::filesystem::create_symlink(outside_dir / "secret.mp4", ftp_root() / "link.mp4");
  for (const std::string& path :
       {(outside_dir / "secret.mp4").string(), (ftp_root() / "link.mp4").string(),
        (ftp_root() / ".." / "elsewhere" / "secret.mp4").string()}) {
    auto course = AddCourse("T1", {{"ok.mp4", 10}});
    ASSERT_TRUE(
        engine().Exec("UPDATE medias SET path = ? WHERE id = ?", {path, course.Medias[0].ID}));
    ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1) << path;
    platform::Error err = RunJob(course, user);
    EXPECT_EQ(err.Message(), path + ": media file is outside the upload tree");
    auto state = helper()->ShareStatus(user, course.SN);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Status, 4);
    EXPECT_EQ(state->Reason, err.Message());
  }
  EXPECT_TRUE(netdisk().http().Requests(nd::kFilePath).empty());
  EXPECT_TRUE(netdisk().http().Requests(nd::kUploadPath).empty());
}

TEST_P(ShareTest, ARunWaitsForTheOneStillGoingAndStopsWhenCancelled) {
  const int64_t user = NewUser();
  const auto course = AddCourse("T1", {{"a.mp4", 9 * kMiB}});
  Bind(user);
  ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1);
  const std::string lock = constants::GetCourseShareLock(course.SN, user);

  // Another run holds the share: this one waits until it lets go.
  ASSERT_TRUE(*dao()->TryLock(lock, "other-run", 30s));
  platform::Error result;
  std::thread job([&] { result = RunJob(course, user); });
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(netdisk().http().Requests(nd::kFilePath).empty());
  ASSERT_FALSE(dao()->Unlock(lock, "other-run"));
  job.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(Status(course, user), 3);

  // A crashed run's lease runs out.
  auto again = AddCourse("T1", {{"a.mp4", 10}});
  ASSERT_EQ(helper()->ShareCourse(user, again.SN, 0)->Status, 1);
  ASSERT_TRUE(*dao()->TryLock(constants::GetCourseShareLock(again.SN, user), "crashed", 400ms));
  ASSERT_FALSE(RunJob(again, user));
  EXPECT_EQ(Status(again, user), 3);

  // Cancelled by the queue after the first block: the job stops between blocks; a shutdown
  // leaves the record for the run that follows.
  auto slow = AddCourse("T1", {{"a.mp4", 12 * kMiB}});
  ASSERT_EQ(helper()->ShareCourse(user, slow.SN, 0)->Status, 1);
  const size_t before = netdisk().http().Requests(nd::kUploadPath).size();
  netdisk().HoldUploads(300ms);
  ShareRun run{
      .cancelled = [&] { return netdisk().http().Requests(nd::kUploadPath).size() > before; }};
  platform::Error stopped = RunJob(slow, user, run);
  EXPECT_TRUE(stopped.Message().ends_with("context canceled")) << stopped.Message();
  EXPECT_LE(netdisk().http().Requests(nd::kUploadPath).size(), before + 2);
  auto state = helper()->ShareStatus(user, slow.SN);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Status, 2);

  // Past its deadline: failed, with the reason.
  platform::Error late = RunJob(slow, user, {.deadline = std::chrono::system_clock::now() + 200ms});
  EXPECT_EQ(late.Message(), "context deadline exceeded");
  EXPECT_EQ(helper()->ShareStatus(user, slow.SN)->Reason, "context deadline exceeded");
}

// A netdisk that cannot tell whether a file sent before is still there fails the try, and
// the next one looks again, rather than send the file a second time.
TEST_P(ShareTest, AFileTheNetdiskCannotTellOfIsNotSentTwice) {
  const int64_t user = NewUser();
  const auto course = AddCourse("T1", {{"a.mp4", 10}, {"b.mp4", 10}});
  Bind(user);
  ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1);
  ASSERT_FALSE(RunJob(course, user));
  ASSERT_EQ(Status(course, user), 3);
  auto stored = dao()->RecordDetailWithUpload(user, course.SN);
  ASSERT_TRUE(stored);
  ASSERT_TRUE(netdisk().DeleteFile(std::stoull(stored->Medias[1].Uploads.at(0).Fsid)));

  // The request cannot tell of a.mp4 either: it lists it, for the job to look again.
  const auto busy = nd::FakeNetdisk::Errno(31034, "busy");
  netdisk().Inject(nd::kMultimediaPath, busy, 1);
  ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1);
  auto queued = dao()->GetShareRecord(ShareKey(course.SN, user));
  ASSERT_TRUE(queued && *queued && (*queued)->Medias);
  ASSERT_EQ((*queued)->Medias->size(), 2u);

  // A try that cannot tell fails before anything is sent, and the share reads uploading.
  const size_t creates = Creates();
  netdisk().Inject(nd::kMultimediaPath, busy, 1);
  EXPECT_EQ(helper()->UploadShare({}, **queued).Message(), "errno: 31034, 命中接口频控, busy");
  EXPECT_EQ(Creates(), creates);
  EXPECT_EQ(Status(course, user), 2);
  // The next finds a.mp4 there and sends b.mp4 alone.
  ASSERT_FALSE(RunJob(course, user));
  std::map<std::string, int> sent;
  for (const auto& u : netdisk().Uploads())
    sent[std::filesystem::path(u.path).filename()] += u.created;
  EXPECT_EQ(sent, (std::map<std::string, int>{{"a.mp4", 1}, {"b.mp4", 2}}));
  EXPECT_EQ(Status(course, user), 3);
}

// A late run of a share's job (a second delivery, one past its time limit) and a late
// give-up never land on a share that has ended, nor on one started after it: nothing is sent,
// and the record stays as it was.
TEST_P(ShareTest, ALateRunNeverTouchesAnEndedOrANewerShare) {
  const int64_t user = NewUser();
  Bind(user);
  enum class Now { kFailed, kRead, kNewerQueued, kNewerUploading };
  const struct {
    const char* name;
    Now now;
  } cases[] = {
      {"failed by the queue meanwhile", Now::kFailed},
      {"its end read already", Now::kRead},
      {"a newer share queued", Now::kNewerQueued},
      {"a newer share uploading", Now::kNewerUploading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto course = AddCourse("T1", {{"a.mp4", 10}});
    const std::string key = ShareKey(course.SN, user);
    ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1);
    auto queued = dao()->GetShareRecord(key);
    ASSERT_TRUE(queued && *queued);
    const model::ShareDatum late = **queued;
    ASSERT_FALSE(helper()->ShareGivenUp(late, "task deadline exceeded"));
    if (c.now != Now::kFailed) ASSERT_EQ(Status(course, user), 4);
    if (c.now == Now::kNewerQueued || c.now == Now::kNewerUploading) {
      ASSERT_EQ(helper()->ShareCourse(user, course.SN, 0)->Status, 1);
      auto newer = dao()->GetShareRecord(key);
      ASSERT_TRUE(newer && *newer);
      ASSERT_NE((*newer)->ShareID, late.ShareID);
      model::ShareDatum uploading = **newer;
      uploading.Status = 2;
      if (c.now == Now::kNewerUploading) ASSERT_TRUE(*dao()->UpdateShareRecord(key, uploading));
    }
    auto before = redis()->Get(key);
    const size_t requests = netdisk().http().Requests().size();

    EXPECT_FALSE(helper()->UploadShare({.last = true}, late));
    EXPECT_FALSE(helper()->ShareGivenUp(late, "late"));
    EXPECT_EQ(netdisk().http().Requests().size(), requests);  // nothing sent, nothing asked
    auto after = redis()->Get(key);
    ASSERT_EQ(after.has_value(), before.has_value());
    if (before) EXPECT_EQ(*after, *before);
  }
}

QUARN_DB_ENGINES(ShareTest);

}  // namespace
}  // namespace internal::helper
