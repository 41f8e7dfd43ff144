// Sharing a course to the session user's netdisk: the request, its state and the upload job.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/helper/helper.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/redis/redis.h"

namespace internal::helper {

namespace log = platform::log;
using platform::Error;
using platform::Fail;
using platform::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFolder = "/录播管理平台";
constexpr std::string_view kNotBound = "未绑定百度网盘账号";
// Lease and record renewals come every this many ticks.
constexpr int kRenewTicks = 10;
// A share's end is written this many times, this far apart, while Redis fails: one left
// uploading would read so until its record ran out.
constexpr int kEndWrites = 3;
constexpr auto kEndWriteWait = 500ms;

// The token of a user who has bound an account; kNotBound for one who has not.
Result<tools::netdisk::Oauth2Response> boundToken(dao::Dao& dao, int64_t user_id) {
  auto token = dao.GetBaiduToken(user_id);
  if (!token && token.error().Is(platform::redis::ErrNil())) return Fail(std::string(kNotBound));
  return token;
}

// The datum over the same share while its job has not ended (Dao::UpdateShareRecord), tried
// again while Redis fails. False: that share has ended, or the record is another's.
Result<bool> writeEnd(dao::Dao& dao, const std::string& key, const model::ShareDatum& datum) {
  for (int attempt = 1;; ++attempt) {
    auto wrote = dao.UpdateShareRecord(key, datum);
    if (wrote || attempt == kEndWrites) return wrote;
    log::Errorf("save share record error: {}", wrote.error());
    std::this_thread::sleep_for(kEndWriteWait);
  }
}

uint64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Keeps a running job's lease and record alive and tells its uploads to stop once the queue
// has given up on the run or the lease was lost. Beats run on the pool's timer; Stop waits
// for one that is running, so none outlives the job.
class ShareBeat : public std::enable_shared_from_this<ShareBeat> {
 public:
  ShareBeat(platform::workerpool::Pool& pool, std::shared_ptr<dao::Dao> dao, std::string record_key,
            std::string lock_key, std::string owner, std::chrono::milliseconds tick,
            std::chrono::milliseconds lease, std::function<bool()> cancelled, std::stop_source stop)
      : pool_(pool),
        dao_(std::move(dao)),
        record_key_(std::move(record_key)),
        lock_key_(std::move(lock_key)),
        owner_(std::move(owner)),
        tick_(tick),
        lease_(lease),
        cancelled_(std::move(cancelled)),
        stop_(std::move(stop)) {}

  void Start() { schedule(); }

  void Stop() {
    std::lock_guard lock(mu_);
    active_ = false;
  }

 private:
  void schedule() {
    std::weak_ptr<ShareBeat> self = weak_from_this();
    // A closed pool drops the beat: the process is ending, and the job with it.
    (void)pool_.After(tick_, [self] {
      if (auto beat = self.lock()) beat->beat();
    });
  }

  void beat() {
    std::lock_guard lock(mu_);
    if (!active_) return;
    if (cancelled_ && cancelled_()) stop_.request_stop();
    if (++ticks_ % kRenewTicks == 0) {
      auto held = dao_->RenewLock(lock_key_, owner_, lease_);
      if (held && !*held) {
        // Another run has the share now: this one must not go on beside it.
        log::Errorf("upload file: lost the lease of {}", record_key_);
        stop_.request_stop();
      } else if (!held) {
        log::Errorf("upload file: renew lease error: {}", held.error());
      }
      if (auto kept = dao_->KeepShareRecord(record_key_); !kept) {
        log::Errorf("save share record error: {}", kept.error());
      }
    }
    schedule();
  }

  platform::workerpool::Pool& pool_;
  std::shared_ptr<dao::Dao> dao_;
  const std::string record_key_, lock_key_, owner_;
  const std::chrono::milliseconds tick_, lease_;
  const std::function<bool()> cancelled_;
  std::stop_source stop_;

  std::mutex mu_;  // guards active_ and ticks_, and is held through a beat
  bool active_ = true;
  int ticks_ = 0;
};

}  // namespace

std::chrono::milliseconds ShareJobTimeout(uint64_t bytes) {
  constexpr uint64_t kPerMinute = 50u << 20;
  return 30min + std::chrono::minutes((bytes + kPerMinute - 1) / kPerMinute);
}

std::string NetdiskPath(std::string_view local_path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= local_path.size();) {
    size_t slash = local_path.find('/', start);
    if (slash == std::string_view::npos) slash = local_path.size();
    if (slash > start) parts.push_back(local_path.substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty()) return std::string(kFolder);
  if (parts.size() < 2) return fmt::format("{}/{}", kFolder, parts.back());
  return fmt::format("{}/{}/{}", kFolder, parts[parts.size() - 2], parts.back());
}

Result<model::ShareDatum> Helper::medias2ShareDatum(std::string_view access_token,
                                                    const model::Course& course, bool strict) {
  model::ShareDatum datum{.Status = 1, .Medias = std::vector<model::SimpleMedia>{}};
  for (const model::Media& m : course.Medias) {
    bool listed = m.Uploads.empty() || m.Uploads.front().Fsid.empty();
    if (!listed) {
      auto nd = netdisk();
      auto meta = nd ? (*nd)->FileExists(access_token, m.Uploads.front().Fsid)
                     : Result<tools::netdisk::MetaResponse>(Fail(nd.error()));
      if (!meta) {
        log::Errorf("check file exists failed, err: {}", meta.error());
        if (strict) return Fail(meta.error());
        listed = true;
      } else {
        listed = meta->List.empty();
      }
    }
    if (listed) datum.Medias->push_back({.ID = m.ID, .Path = m.Path});
  }
  return datum;
}

Result<protocol::ShareRecordResp> Helper::ShareCourse(int64_t user_id, std::string_view sn,
                                                      int64_t) {
  auto token = boundToken(*dao_, user_id);
  if (!token) return Fail(token.error());
  const std::string key = constants::GetCourseShare(sn, user_id);
  // A failed read counts as no record: the record is only started when absent anyway.
  if (auto rec = dao_->GetShareRecord(key); rec && *rec) {
    return protocol::ShareRecordResp{.Reason = (*rec)->Reason, .Status = (*rec)->Status};
  }
  auto course = dao_->RecordDetailWithUpload(user_id, sn);
  if (!course) return Fail(course.error());
  model::ShareDatum datum = *medias2ShareDatum(token->AccessToken, *course);
  if (datum.Medias->empty()) return protocol::ShareRecordResp{.Status = 3};
  datum.RecordSN = std::string(sn);
  datum.UserId = user_id;
  auto id = platform::random::Hex(8);
  if (!id) return Fail(id.error());
  datum.ShareID = std::move(*id);

  auto started = dao_->SaveShareRecordIfAbsent(key, datum);
  if (!started) return Fail(started.error());
  if (!*started) {
    // Another request got there first and queued the job.
    auto rec = dao_->GetShareRecord(key);
    if (rec && *rec) {
      return protocol::ShareRecordResp{.Reason = (*rec)->Reason, .Status = (*rec)->Status};
    }
    return protocol::ShareRecordResp{.Status = 1};
  }
  uint64_t bytes = 0;
  for (const auto& m : *datum.Medias) bytes += fileSize(m.Path);
  if (Error err = dao_->CreateUploadTask(datum, ShareJobTimeout(bytes))) {
    datum.Status = 4;
    datum.Reason = err.Message();
    if (Error saved = dao_->SaveShareRecord(key, datum)) {
      log::Errorf("save share record error: {}", saved);
    }
    return Fail(err);
  }
  return protocol::ShareRecordResp{.Status = 1};
}

Result<protocol::ShareRecordResp> Helper::ShareStatus(int64_t user_id, std::string_view sn) {
  auto rec = dao_->GetShareRecord(constants::GetCourseShare(sn, user_id));
  if (!rec) return Fail(rec.error());
  if (!*rec) return protocol::ShareRecordResp{.Status = 0};
  protocol::ShareRecordResp resp{.Reason = (*rec)->Reason, .Status = (*rec)->Status};
  if (resp.Status == 3) {
    auto course = dao_->RecordDetailWithUpload(user_id, sn);
    if (!course) return Fail(course.error());
    std::vector<std::string> paths;
    for (const auto& m : course->Medias) {
      for (const auto& u : m.Uploads) paths.push_back(u.NetPath);
    }
    resp.Path = fmt::format("{}", fmt::join(paths, "，"));
  }
  return resp;
}

Error Helper::ShareGivenUp(model::ShareDatum datum, std::string_view reason) {
  datum.Status = 4;
  datum.Reason = std::string(reason);
  auto failed = writeEnd(*dao_, constants::GetCourseShare(datum.RecordSN, datum.UserId), datum);
  return failed ? Error() : failed.error();
}

Error Helper::UploadMedia(std::stop_token stop, int64_t user_id, std::string_view access_token,
                          int64_t media_id, const std::string& path) {
  auto nd = netdisk();
  if (!nd) return nd.error();
  auto created = (*nd)->UploadFile(std::move(stop), access_token, path, NetdiskPath(path));
  if (!created) return created.error();
  return dao_->SaveUpload(model::Upload{.Fsid = std::to_string(created->FsID),
                                        .NetPath = created->Path,
                                        .MediaID = media_id,
                                        .UserId = user_id});
}

Error Helper::UploadShare(const ShareRun& run, model::ShareDatum datum) {
  if (datum.Status != 1) return {};
  const std::string key = constants::GetCourseShare(datum.RecordSN, datum.UserId);
  const std::string lock_key = constants::GetCourseShareLock(datum.RecordSN, datum.UserId);
  auto cancelled = [&] {
    return (run.cancelled && run.cancelled()) || std::chrono::system_clock::now() >= run.deadline;
  };

  // A run of the same share may still be going (one the queue gave up on, or a crashed
  // server's until its lease runs out): never beside it.
  auto owner = platform::random::Hex(16);
  if (!owner) return owner.error();
  for (;;) {
    auto locked = dao_->TryLock(lock_key, *owner, share_lease_);
    if (!locked) return locked.error();
    if (*locked) break;
    if (cancelled()) return Error("context canceled");
    std::this_thread::sleep_for(share_tick_);
  }
  struct Release {
    dao::Dao& dao;
    const std::string& key;
    const std::string& owner;
    ~Release() {
      if (Error err = dao.Unlock(key, owner))
        log::Errorf("upload file: release lease error: {}", err);
    }
  } release{*dao_, lock_key, *owner};

  // A run that comes late (a second delivery of the job, one that outlived its time limit)
  // must not bring back a share already reported, nor end one the queue has failed, nor
  // touch a share started after its own: every write goes only over the same share still
  // queued or uploading.
  //
  // The ends are tried again while Redis fails. A failed attempt leaves the share uploading,
  // kept for the queue's next attempt; the last one fails it, and the queue's give-up
  // (ShareGivenUp) then finds it failed already: the failure is read once, whether or not
  // the queue's own step came through.
  auto end = [&](int status, std::string reason) {
    datum.Status = status;
    datum.Reason = std::move(reason);
    auto saved = writeEnd(*dao_, key, datum);
    return saved ? Error() : Error(saved.error());
  };
  auto fail = [&](const Error& err) {
    if (run.last) {
      if (Error saved = end(4, err.Message())) log::Errorf("save share record error: {}", saved);
      return err;
    }
    datum.Status = 2;
    if (auto saved = dao_->UpdateShareRecord(key, datum); !saved) {
      log::Errorf("save share record error: {}", saved.error());
    }
    return err;
  };

  auto token = boundToken(*dao_, datum.UserId);
  if (!token) return fail(token.error());

  // What still has to go, worked out again: a retry does not repeat an upload that finished
  // before the failure, and the paths are the catalogue's.
  auto course = dao_->RecordDetailWithUpload(datum.UserId, datum.RecordSN);
  if (!course) return fail(course.error());
  std::vector<int64_t> wanted;
  for (const auto& m : datum.Medias.value_or(std::vector<model::SimpleMedia>{})) {
    wanted.push_back(m.ID);
  }
  model::Course listed = *course;
  std::erase_if(listed.Medias, [&](const model::Media& m) {
    return std::find(wanted.begin(), wanted.end(), m.ID) == wanted.end();
  });
  auto todo_datum = medias2ShareDatum(token->AccessToken, listed, /*strict=*/true);
  if (!todo_datum) return fail(todo_datum.error());
  const auto todo = *todo_datum->Medias;

  // Media paths come from the recorders' meta files and the files go off-site: only what
  // lies below the upload tree is read.
  std::vector<model::SimpleMedia> files;
  for (const auto& m : todo) {
    auto real = mediaFile(m.Path);
    if (!real) return fail(Error(fmt::format("{}: {}", m.Path, real.error().Message())));
    files.push_back({.ID = m.ID, .Path = real->string()});
  }
  if (files.empty()) return end(3, "");

  datum.Status = 2;
  auto started = dao_->UpdateShareRecord(key, datum);
  if (!started) return fail(started.error());
  if (!*started) {
    log::Infof("upload file: the share {} has ended; nothing is sent", key);
    return {};
  }

  std::stop_source stop;
  auto beat = std::make_shared<ShareBeat>(*pool_, dao_, key, lock_key, *owner, share_tick_,
                                          share_lease_, cancelled, stop);
  beat->Start();
  std::mutex mu;  // guards first
  Error first;
  // After the first failure no further file starts; the uploads on their way finish, so
  // that what they sent is kept and the next attempt does not send it again.
  std::atomic<bool> failed{false};
  std::atomic<size_t> next{0};
  {
    platform::workerpool::Batch batch(*pool_, kParallelUploads);
    for (size_t i = 0; i < std::min(kParallelUploads, files.size()); ++i) {
      batch.Add([&] {
        for (size_t k = next++; k < files.size() && !stop.stop_requested() && !failed.load();
             k = next++) {
          Error err = UploadMedia(stop.get_token(), datum.UserId, token->AccessToken, files[k].ID,
                                  files[k].Path);
          if (err) {
            // After a stop, an upload's error is the stop's doing, not a failure of its own.
            std::lock_guard lock(mu);
            if (!first && !stop.stop_requested()) first = err;
            failed.store(true);
            return;
          }
        }
      });
    }
    batch.Wait();
  }
  beat->Stop();

  if (first) return fail(first);
  if (stop.stop_requested()) {
    if (std::chrono::system_clock::now() >= run.deadline) {
      return fail(Error("context deadline exceeded"));
    }
    // A shutdown: the queue runs the job again, so the record stays as it is.
    return Error("context canceled");
  }
  return end(3, "");
}

}  // namespace internal::helper
