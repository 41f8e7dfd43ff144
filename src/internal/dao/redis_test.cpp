// Sessions, netdisk tokens, share records, device status and the queued
// tasks, on the test Redis server.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "internal/constants/constants.h"
#include "internal/dao/dao.h"
#include "internal/dao/dao_testing.h"
#include "platform/random/random.h"
#include "platform/redis/redis.h"
#include "platform/redis/testing.h"
#include "tools/codes/md5.h"

namespace internal::dao {
namespace {

using namespace std::chrono;
using platform::taskqueue::TaskInfo;
using platform::taskqueue::TaskState;

// Ids and tokens of their own, so runs in parallel never share a key.
int64_t FreshID() {
  // The result lies between 1,000,000 and 1,000,999,999. For example, a draw of 2,500,000,123
  // leaves 500,000,123 modulo a billion, which gives 501,000,123.
  return 1'000'000 + static_cast<int64_t>(platform::random::Generator()() % 1'000'000'000);
}

// Each test gets its own testing::Queue and a Dao built on that queue's pool and client. The
// destructor deletes the keys noted through Key, and it also runs after a failed ASSERT, so no
// keys are left behind.
class RedisTest : public ::testing::Test {
 protected:
  // queue_ is declared before dao_, so it is built first, and its pool and client exist when dao_
  // takes them.
  RedisTest()
      : dao_(tools::db::Engine(), queue_.pool(), queue_.client(),
             std::filesystem::path("/nonexistent")) {}
  ~RedisTest() override {
    // Deletion errors are discarded, so a key that the code under test has already removed does no
    // harm.
    for (const auto& k : keys_) (void)queue_.pool()->Del(k);
  }

  // key, removed at the end.
  const std::string& Key(std::string key) { return keys_.emplace_back(std::move(key)); }
  // The key's lifetime; nullopt for none, -1 ms for a missing key.
  std::optional<milliseconds> TTL(const std::string& key) {
    auto ttl = queue_.pool()->TTL(key);
    // A failed TTL call on the pool becomes -1 ms. Otherwise the pool's optional is passed on
    // unchanged, so nullopt stays nullopt.
    if (!ttl) return milliseconds(-1);
    return *ttl;
  }
  // If the count is not exactly one, the test is marked failed but carries on. An empty queue
  // yields a default TaskInfo, so the caller's field checks fail instead of reading past the end.
  TaskInfo OnlyTask() {
    auto tasks = queue_.Tasks();
    EXPECT_EQ(tasks.size(), 1u);
    return tasks.empty() ? TaskInfo() : tasks.front();
  }

  // dao_ is built from this member's pool and client.
  testing::Queue queue_;
  Dao dao_;
  // A deque keeps the references that Key hands out valid as more keys are added, which a vector's
  // reallocation would not.
  std::deque<std::string> keys_;
};

// A session whose platform token expires in expire_in_seconds; the texts
// stand for the web's records, which the data layer stores as they are.
Session Login(int64_t expire_in_seconds) {
  Session s;
  // A random token per call gives each session a key of its own.
  s.Token = platform::random::Hex(16).value();
  s.Lifetime = seconds(expire_in_seconds);
  // The doubled braces are fmt's escape for literal ones. The id is fresh, so users never coincide
  // across runs.
  s.User = fmt::format(R"({{"id":{},"basic_token":"platform-token","name":"alice"}})", FreshID());
  // The refresh text names the session token and an absolute expiry in Unix seconds: the current
  // second plus expire_in_seconds, for example now + 7200.
  s.Refresh = fmt::format(
      R"({{"token":"{}","expire":{}}})", s.Token,
      duration_cast<seconds>(system_clock::now().time_since_epoch()).count() + expire_in_seconds);
  return s;
}

// Within two seconds of want.
void ExpectNear(system_clock::time_point got, system_clock::time_point want, const char* what) {
  // Taking abs of the millisecond difference accepts got being early or late. 2000 ms covers the
  // time between the store and the check.
  EXPECT_LT(abs(duration_cast<milliseconds>(got - want).count()), 2000) << what;
}

TEST_F(RedisTest, SessionKeepsTheUserForAnHourAndQueuesTheRefresh) {
  Session login = Login(7200);
  // This is taken right after Login, so it is within a moment of the expiry written into Refresh.
  // The queued refresh is measured against it.
  const auto expire = system_clock::now() + login.Lifetime;
  // SetUserToken returns an error, so ASSERT_FALSE means the store succeeded.
  ASSERT_FALSE(dao_.SetUserToken(login));
  const std::string& key = Key(constants::GetUserToken(login.Token));

  auto user = dao_.GetUserByToken(login.Token);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_EQ(*user, login.User);
  // The session key lives one hour even though the platform token lasts 7200 s. The 10 s slack
  // covers the calls in between.
  EXPECT_GT(*TTL(key), 3590s);
  EXPECT_LE(*TTL(key), 3600s);

  // The whole reply, with the token that names the key, 300 s before expiry.
  TaskInfo task = OnlyTask();
  EXPECT_EQ(task.type, "task:user:basic:refresh_token");
  EXPECT_EQ(task.queue, "default");
  // The payload is the Refresh text exactly as given, not rebuilt.
  EXPECT_EQ(task.payload, login.Refresh);
  EXPECT_EQ(task.max_retry, 1);
  EXPECT_EQ(task.group, "default");
  EXPECT_EQ(task.state, TaskState::kScheduled);
  // With a 7200 s lifetime the refresh is due 300 s before expiry, about 6900 s from now, matching
  // the first row of PlatformRefreshTest.
  ExpectNear(task.next_process_at, expire - 300s, "refresh");

  // Renewed, deleted, and then missing as "redis: nil".
  ASSERT_TRUE(queue_.pool()->Expire(key, 10s));
  ASSERT_FALSE(dao_.AddTokenExpiredTime(login.Token));
  EXPECT_GT(*TTL(key), 3590s);
  ASSERT_FALSE(dao_.DelUserToken(login.Token));
  auto gone = dao_.GetUserByToken(login.Token);
  ASSERT_FALSE(gone);
  // The missing session is reported with the pool's ErrNil, both by identity and by message.
  EXPECT_TRUE(gone.error().Is(platform::redis::ErrNil()));
  EXPECT_EQ(gone.error().Message(), "redis: nil");
  // Renewing a session that is gone creates nothing.
  EXPECT_FALSE(dao_.AddTokenExpiredTime(login.Token));
  // -1 ms means no key: renewing a missing session wrote nothing.
  EXPECT_EQ(TTL(key), milliseconds(-1));
}

TEST(PlatformRefreshTest, NeverDueSoonerThanHalfTheLifetimeNorThirtySeconds) {
  struct Case {
    seconds lifetime;
    milliseconds want;
  };
  // The delay is the largest of three values: lifetime − 300 s, half the lifetime, and 30 s. For
  // 599 s that is 299 s against 299.5 s, so 299500 ms. For 40 s, half is 20 s, so 30 s wins. A
  // lifetime of seconds::max() is treated as 100 years.
  const Case cases[] = {
      {7200s, 6900s},  // 300 s before expiry
      {601s, 301s},   {600s, 300s}, {599s, 299500ms},
      {300s, 150s},   {200s, 100s}, {61s, 30500ms},
      {60s, 30s},     {40s, 30s},   {1s, 30s},
      {0s, 30s},      {-200s, 30s}, {seconds::max(), seconds(years(100)) - 300s},
  };
  for (const auto& c : cases) {
    // The message names the lifetime in seconds, because the cases carry no labels.
    EXPECT_EQ(PlatformRefreshDelay(c.lifetime), c.want) << c.lifetime.count() << " s";
  }
}

TEST_F(RedisTest, SessionWithAGivenTokenAndASoonExpiringPlatformToken) {
  Session login = Login(100);
  // The key is built from the caller's token as it stands, and GetUserByToken finds it there.
  login.Token = "given-" + std::to_string(FreshID());
  const auto stored = system_clock::now();
  ASSERT_FALSE(dao_.SetUserToken(login));
  Key(constants::GetUserToken(login.Token));
  EXPECT_TRUE(dao_.GetUserByToken(login.Token));
  // A session needs its token: nothing is stored or queued without one.
  Session nameless = Login(100);
  // With an empty token, SetUserToken must return an error; EXPECT_TRUE checks the error.
  nameless.Token.clear();
  EXPECT_TRUE(dao_.SetUserToken(nameless));
  // Not due at once: half the lifetime after the store.
  TaskInfo task = OnlyTask();
  EXPECT_EQ(task.state, TaskState::kScheduled);
  // For a 100 s lifetime, 100 − 300 is negative and 30 s is smaller than half, so half the
  // lifetime, 50 s, wins.
  ExpectNear(task.next_process_at, stored + 50s, "half the lifetime");
}

TEST_F(RedisTest, RenewWritesOnlyWhileTheSessionExists) {
  Session login = Login(7200);
  ASSERT_FALSE(dao_.SetUserToken(login));
  const std::string& key = Key(constants::GetUserToken(login.Token));
  ASSERT_TRUE(queue_.pool()->Expire(key, 10s));

  // A live session takes the fresh user for another hour, under the same token.
  Session renewed = login;
  // Only User changes; the token, lifetime and refresh text stay the login's.
  renewed.User = R"({"basic_token":"platform-token-2"})";
  auto written = dao_.RenewUserToken(renewed);
  ASSERT_TRUE(written) << written.error().Message();
  // The Result's value says whether anything was written: true because the key still existed.
  EXPECT_TRUE(*written);
  EXPECT_EQ(*dao_.GetUserByToken(login.Token), renewed.User);
  EXPECT_GT(*TTL(key), 3590s);
  // Two tasks: one from SetUserToken and one from this renewal.
  EXPECT_EQ(queue_.Tasks().size(), 2u);

  // After a logout nothing comes back and nothing more is queued.
  ASSERT_FALSE(dao_.DelUserToken(login.Token));
  written = dao_.RenewUserToken(renewed);
  ASSERT_TRUE(written) << written.error().Message();
  // Success with false: a logged-out session is not recreated, and no task is added.
  EXPECT_FALSE(*written);
  EXPECT_EQ(TTL(key), milliseconds(-1));
  EXPECT_EQ(queue_.Tasks().size(), 2u);

  renewed.Token.clear();
  // An empty token is an error here, unlike the missing session above, which succeeds with false.
  EXPECT_FALSE(dao_.RenewUserToken(renewed));
}

// A token reply with every field filled in from refresh. expires_in defaults to 7200 s, so a case
// can vary just the lifetime or blank a single field.
tools::netdisk::Oauth2Response Token(const std::string& refresh, int64_t expires_in = 7200) {
  tools::netdisk::Oauth2Response token;
  token.ExpiresIn = expires_in;
  token.RefreshToken = refresh;
  token.AccessToken = "access-" + refresh;
  token.SessionSecret = "s";
  token.SessionKey = "k";
  token.Scope = "basic netdisk";
  return token;
}

TEST_F(RedisTest, BaiduTokenLivesForItsExpiryAndQueuesItsRefresh) {
  const int64_t user = FreshID();
  const std::string& key = Key(constants::GetBaiduToken(user));
  // Both keys are noted for cleanup before the store, so a failed assertion still removes them.
  const std::string& current = Key(constants::GetBaiduRefresh(user));
  const auto token = Token("refresh-1");
  ASSERT_FALSE(dao_.SetBaiduToken(user, token));

  // The token key's TTL follows ExpiresIn, which is 7200 s here.
  EXPECT_GT(*TTL(key), 7190s);
  EXPECT_LE(*TTL(key), 7200s);
  auto stored = dao_.GetBaiduToken(user);
  ASSERT_TRUE(stored) << stored.error().Message();
  // Comparing the JSON forms checks that every field round-trips.
  EXPECT_EQ(tools::netdisk::ToJSON(*stored), tools::netdisk::ToJSON(token));
  // The current refresh token: a digest, without lifetime.
  EXPECT_EQ(TTL(current), std::nullopt);
  EXPECT_EQ(*queue_.pool()->Get(current), tools::codes::Sha256("refresh-1"));
  // Only the refresh token whose digest is stored counts as current.
  EXPECT_TRUE(*dao_.IsCurrentBaiduRefresh(user, "refresh-1"));
  EXPECT_FALSE(*dao_.IsCurrentBaiduRefresh(user, "refresh-2"));

  TaskInfo task = OnlyTask();
  EXPECT_EQ(task.type, "task:user:baidu:refresh_token");
  EXPECT_EQ(task.queue, "default");
  EXPECT_EQ(task.payload,
            "{\"refresh_token\":\"refresh-1\",\"user_id\":" + std::to_string(user) + "}");
  // The Baidu refresh gets five retries and a group of its own, unlike the session refresh with
  // one retry in the default group.
  EXPECT_EQ(task.max_retry, 5);
  EXPECT_EQ(task.group, "baidu:refresh_token");
  EXPECT_EQ(task.state, TaskState::kScheduled);
  // It is due at about the token's full lifetime, with no 300 s lead as the session refresh has.
  ExpectNear(task.next_process_at, system_clock::now() + 7200s, "refresh");

  // Unbound: both keys go, the refresh token is no longer current, and its queued refresh
  // goes too.
  ASSERT_FALSE(dao_.DelBaiduToken(user));
  EXPECT_TRUE(dao_.GetBaiduToken(user).error().Is(platform::redis::ErrNil()));
  EXPECT_FALSE(*dao_.IsCurrentBaiduRefresh(user, "refresh-1"));
  EXPECT_TRUE(queue_.Tasks().empty());
  // The per-user tasks key is absent afterwards. Passing it through Key also notes it for cleanup.
  EXPECT_EQ(*TTL(Key(constants::GetBaiduRefreshTasks(user))), milliseconds(-1));
  // A second unbind, with nothing left, returns no error.
  EXPECT_FALSE(dao_.DelBaiduToken(user));  // nothing bound is no error
}

TEST_F(RedisTest, TokensThatCannotBeRefreshedAreNeverStored) {
  const int64_t user = FreshID();
  Key(constants::GetBaiduToken(user));
  Key(constants::GetBaiduRefresh(user));
  Key(constants::GetBaiduRefreshTasks(user));
  ASSERT_FALSE(dao_.SetBaiduToken(user, Token("good")));
  // The good token's stored text is kept to show, at the end, that the rejected replies changed
  // nothing.
  const std::string good = *queue_.pool()->Get(constants::GetBaiduToken(user));
  struct Case {
    tools::netdisk::Oauth2Response token;
    std::string error;
  };
  std::vector<Case> cases = {{Token("r", 0), "token reply with expires_in 0"},
                             {Token("r", -1), "token reply with expires_in -1"},
                             {Token(""), "token reply without refresh_token"},
                             {Token("r"), "token reply without access_token"}};
  // The last case starts as a valid reply; only its access token is blanked.
  cases.back().token.AccessToken = "";
  for (const auto& c : cases) {
    EXPECT_EQ(dao_.SetBaiduToken(user, c.token).Message(), c.error);
    // The refresh uses the current token, so any refusal comes from checking the reply, not from a
    // stale compare.
    auto refreshed = dao_.RefreshBaiduToken(user, "good", c.token);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().Message(), c.error);
  }
  // The good token stays, and only its own refresh was queued.
  EXPECT_EQ(*queue_.pool()->Get(constants::GetBaiduToken(user)), good);
  EXPECT_TRUE(*dao_.IsCurrentBaiduRefresh(user, "good"));
  // One task, the good token's own: none of the eight rejected calls left a task queued.
  EXPECT_EQ(queue_.Tasks().size(), 1u);
}

TEST_F(RedisTest, ARefreshIsStoredOnlyWhileItsTokenIsCurrent) {
  const int64_t user = FreshID();
  Key(constants::GetBaiduToken(user));
  Key(constants::GetBaiduRefresh(user));
  ASSERT_FALSE(dao_.SetBaiduToken(user, Token("r1")));

  // Refreshing with the current token r1 stores r2, and the key's TTL now follows the new reply's
  // 3600 s.
  auto first = dao_.RefreshBaiduToken(user, "r1", Token("r2", 3600));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_EQ(dao_.GetBaiduToken(user)->RefreshToken, "r2");
  EXPECT_GT(*TTL(constants::GetBaiduToken(user)), 3590s);
  EXPECT_TRUE(*dao_.IsCurrentBaiduRefresh(user, "r2"));

  // r1 was used up: a second refresh with it stores nothing.
  auto stale = dao_.RefreshBaiduToken(user, "r1", Token("r3"));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(*stale);
  EXPECT_EQ(dao_.GetBaiduToken(user)->RefreshToken, "r2");

  // After an unbind nothing comes back.
  ASSERT_FALSE(dao_.DelBaiduToken(user));
  // After the unbind, even r2 is not current, so r4 is refused the same way.
  auto after = dao_.RefreshBaiduToken(user, "r2", Token("r4"));
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  EXPECT_TRUE(dao_.GetBaiduToken(user).error().Is(platform::redis::ErrNil()));
  EXPECT_FALSE(*dao_.IsCurrentBaiduRefresh(user, "r4"));
  // Each refresh queued the next before it compared, and took it back when the compare
  // failed; the unbind took the rest: nothing holds a token of the account.
  EXPECT_EQ(queue_.Tasks().size(), 0u);
}

TEST_F(RedisTest, UnreachableQueueKeepsTheSessionButStoresNoBaiduToken) {
  auto nowhere_options = platform::redis::testing::ServerOptions();
  // Port 1 on loopback, where the task client built on it is expected to reach no server.
  nowhere_options.address = "127.0.0.1:1";
  auto nowhere = std::make_shared<platform::redis::Pool>(nowhere_options);
  // Only the task client is unreachable; keys are still written through the working pool.
  Dao dao(tools::db::Engine(), queue_.pool(),
          std::make_shared<platform::taskqueue::Client>(nowhere, "unused:"),
          std::filesystem::path("/"));

  Session login = Login(7200);
  // SetUserToken reports the queue failure, yet the session it stored stays readable.
  EXPECT_TRUE(dao.SetUserToken(login));
  Key(constants::GetUserToken(login.Token));
  EXPECT_TRUE(dao.GetUserByToken(login.Token));

  const int64_t user = FreshID();
  Key(constants::GetBaiduToken(user));
  Key(constants::GetBaiduRefresh(user));
  // SetBaiduToken fails too, and here neither the token nor the current-refresh digest remains.
  EXPECT_TRUE(dao.SetBaiduToken(user, Token("r1")));
  EXPECT_TRUE(dao.GetBaiduToken(user).error().Is(platform::redis::ErrNil()));
  EXPECT_FALSE(*dao.IsCurrentBaiduRefresh(user, "r1"));
}

TEST_F(RedisTest, ShareRecordsLiveTwoHoursAndFinalStatesAreReadOnce) {
  const std::string sn = "S" + std::to_string(FreshID());
  const std::string& key = Key(constants::GetCourseShare(sn, 7));
  // An absent record means success with an empty optional, not an error.
  auto missing = dao_.GetShareRecord(key);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);

  model::ShareDatum datum{.Status = 1,
                          .RecordSN = sn,
                          .UserId = 7,
                          .Medias = std::vector<model::SimpleMedia>{{.ID = 3, .Path = "/a.mp4"}}};
  ASSERT_FALSE(dao_.SaveShareRecord(key, datum));
  EXPECT_GT(*TTL(key), 7190s);
  EXPECT_LE(*TTL(key), 7200s);
  for (int i = 0; i < 2; ++i) {  // not final: read as often as asked
    auto got = dao_.GetShareRecord(key);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->Status, 1);
    ASSERT_TRUE((*got)->Medias);
    EXPECT_EQ((*got)->Medias->at(0).Path, "/a.mp4");
  }
  // Statuses 3 and 4 are final: the first read returns the record, and a second read finds none.
  for (int final_state : {3, 4}) {
    datum.Status = final_state;
    ASSERT_FALSE(dao_.SaveShareRecord(key, datum));
    auto got = dao_.GetShareRecord(key);
    ASSERT_TRUE(got && *got) << final_state;
    EXPECT_EQ((*got)->Status, final_state);
    auto again = dao_.GetShareRecord(key);
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << final_state;
  }
  // The text is 13 bytes long, so the parse error is placed at byte 14, just past its end.
  ASSERT_FALSE(queue_.pool()->Set(key, "{\"status\": 3,"));
  auto broken = dao_.GetShareRecord(key);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "share record: json: invalid JSON at byte 14");
}

TEST_F(RedisTest, ShareRecordsAreStartedOnceAndKeptAliveOnlyWhileUploading) {
  const std::string sn = "S" + std::to_string(FreshID());
  const std::string& key = Key(constants::GetCourseShare(sn, 7));
  model::ShareDatum datum{.Status = 1, .RecordSN = sn, .UserId = 7};
  // true: the record was created, with the two-hour TTL.
  EXPECT_TRUE(*dao_.SaveShareRecordIfAbsent(key, datum));
  datum.Status = 2;
  // false: a record already exists, and it stays at status 1, as the next line shows.
  EXPECT_FALSE(*dao_.SaveShareRecordIfAbsent(key, datum));
  EXPECT_EQ((*dao_.GetShareRecord(key))->Status, 1);
  EXPECT_GT(*TTL(key), 7190s);

  // Kept alive at 2 only.
  EXPECT_FALSE(*dao_.KeepShareRecord(key));  // still 1
  // The TTL is cut to 60 s, so a renewal would show as the TTL going back above 7190 s.
  ASSERT_TRUE(*queue_.pool()->Expire(key, 60s));
  EXPECT_FALSE(*dao_.KeepShareRecord(key));
  EXPECT_LE(*TTL(key), 60s);
  ASSERT_FALSE(dao_.SaveShareRecord(key, datum));  // 2
  ASSERT_TRUE(*queue_.pool()->Expire(key, 60s));
  // Status 2 is the one status whose record is renewed.
  EXPECT_TRUE(*dao_.KeepShareRecord(key));
  EXPECT_GT(*TTL(key), 7190s);
  for (int final_state : {3, 4}) {
    datum.Status = final_state;
    ASSERT_FALSE(dao_.SaveShareRecord(key, datum));
    ASSERT_TRUE(*queue_.pool()->Expire(key, 60s));
    EXPECT_FALSE(*dao_.KeepShareRecord(key)) << final_state;
    EXPECT_LE(*TTL(key), 60s);
    EXPECT_EQ((*dao_.GetShareRecord(key))->Status, final_state);  // and it is not brought back
  }
  // The final record was consumed by the read in the loop, so the key is gone and there is nothing
  // to keep.
  EXPECT_FALSE(*dao_.KeepShareRecord(key));  // none
  EXPECT_EQ(TTL(key), milliseconds(-1));
}

// Only over the same share while its job has not ended: a late write never ends a share
// reported already, nor one started after it.
TEST_F(RedisTest, AShareIsUpdatedOnlyWhileItsJobHasNotEnded) {
  const std::string sn = "S" + std::to_string(FreshID());
  const std::string& key = Key(constants::GetCourseShare(sn, 7));
  model::ShareDatum ended{
      .Status = 4, .Reason = "errno: 2", .RecordSN = sn, .UserId = 7, .ShareID = "a1"};
  // Taken together, the cases write only when the share ids match and the stored status is 1 or 2.
  // A record with an empty id matches only a writer with an empty id.
  const struct {
    std::optional<int> before;  // nullopt: no record
    std::string before_id;
    std::string id;  // the writer's
    bool written;
  } cases[] = {
      {1, "a1", "a1", true},
      {2, "a1", "a1", true},
      {3, "a1", "a1", false},
      {4, "a1", "a1", false},
      {std::nullopt, "", "a1", false},
      {1, "b2", "a1", false},  // a newer share
      {2, "b2", "a1", false},
      {2, "", "a1", false},
      {2, "a1", "", false},
      {2, "", "", true},  // both of an earlier version
  };
  for (const auto& c : cases) {
    // The trace names the case, with 0 standing for no record.
    SCOPED_TRACE(fmt::format("{} {} {}", c.before.value_or(0), c.before_id, c.id));
    (void)queue_.pool()->Del(key);
    if (c.before) {
      ASSERT_FALSE(dao_.SaveShareRecord(key, {.Status = *c.before,
                                              .Reason = "before",
                                              .RecordSN = sn,
                                              .UserId = 7,
                                              .ShareID = c.before_id}));
      // The TTL is cut to 60 s, so the final check can see whether a written update renews it.
      ASSERT_TRUE(*queue_.pool()->Expire(key, 60s));
    }
    ended.ShareID = c.id;
    auto wrote = dao_.UpdateShareRecord(key, ended);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, c.written);
    auto got = dao_.GetShareRecord(key);
    ASSERT_TRUE(got);
    // With no record before, the update must not create one.
    if (!c.before) {
      EXPECT_FALSE(*got);  // nothing brought back
      continue;
    }
    ASSERT_TRUE(*got);
    // Either every field is the writer's or every field is the old record's; nothing is mixed.
    EXPECT_EQ((*got)->Status, c.written ? 4 : *c.before);
    EXPECT_EQ((*got)->Reason, c.written ? "errno: 2" : "before");
    EXPECT_EQ((*got)->ShareID, c.written ? c.id : c.before_id);
  }
  ended.ShareID = "a1";
  ASSERT_FALSE(
      dao_.SaveShareRecord(key, {.Status = 2, .RecordSN = sn, .UserId = 7, .ShareID = "a1"}));
  ASSERT_TRUE(*queue_.pool()->Expire(key, 60s));
  // A written update also restores the two-hour lifetime, from 60 s back above 7190 s.
  ASSERT_TRUE(*dao_.UpdateShareRecord(key, ended));
  EXPECT_GT(*TTL(key), 7190s);
}

TEST_F(RedisTest, LeasesAreHeldByOneOwnerUntilReleasedOrRunOut) {
  const std::string& key = Key(constants::GetCourseShareLock("S" + std::to_string(FreshID()), 7));
  // TryLock takes the lease only when nobody holds it. The owner string decides who may renew or
  // release it.
  EXPECT_TRUE(*dao_.TryLock(key, "run-a", 10s));
  EXPECT_FALSE(*dao_.TryLock(key, "run-b", 10s));
  EXPECT_FALSE(*dao_.RenewLock(key, "run-b", 60s));
  EXPECT_TRUE(*dao_.RenewLock(key, "run-a", 60s));
  EXPECT_GT(*TTL(key), 50s);
  ASSERT_FALSE(dao_.Unlock(key, "run-b"));  // not theirs: stays
  EXPECT_FALSE(*dao_.TryLock(key, "run-b", 10s));
  ASSERT_FALSE(dao_.Unlock(key, "run-a"));
  // A 200 ms lease is short enough to run out during the 400 ms sleep below.
  EXPECT_TRUE(*dao_.TryLock(key, "run-b", 200ms));
  // A crashed owner: the lease runs out.
  std::this_thread::sleep_for(400ms);
  // Once run out, the lease cannot be renewed even by its last owner.
  EXPECT_FALSE(*dao_.RenewLock(key, "run-b", 10s));
  EXPECT_TRUE(*dao_.TryLock(key, "run-c", 10s));
}

TEST_F(RedisTest, UploadTaskCarriesTheShare) {
  model::ShareDatum datum{.Status = 0, .RecordSN = "C1", .UserId = 7};
  ASSERT_FALSE(dao_.CreateUploadTask(datum));
  TaskInfo task = OnlyTask();
  EXPECT_EQ(task.type, "task:user:baidu:upload_file");
  EXPECT_EQ(task.queue, "default");
  // The whole datum as JSON; unset medias is written as null.
  EXPECT_EQ(task.payload, "{\"status\":0,\"record_sn\":\"C1\",\"user_id\":7,\"medias\":null}");
  EXPECT_EQ(task.max_retry, 1);
  EXPECT_EQ(task.group, "netdisk:upload");
  EXPECT_EQ(task.state, TaskState::kScheduled);
  // Without a given timeout, the task carries 0 ms.
  EXPECT_EQ(task.timeout, milliseconds(0));
  // It is due about one second after the call.
  ExpectNear(task.next_process_at, system_clock::now() + 1s, "upload");

  // A second queue keeps this task apart from the fixture's, so its list holds only the one with a
  // timeout.
  testing::Queue other;
  Dao dao(tools::db::Engine(), other.pool(), other.client(), std::filesystem::path("/"));
  // 95 min is passed as the timeout and read back in milliseconds.
  ASSERT_FALSE(dao.CreateUploadTask(datum, 95min));
  ASSERT_EQ(other.Tasks().size(), 1u);
  EXPECT_EQ(other.Tasks()[0].timeout, milliseconds(95min));
}

TEST_F(RedisTest, DeviceStatusLivesAnHour) {
  const int64_t id = FreshID();
  const std::string& key = Key(constants::DeviceStatusKey(id));
  // -1 when no status is stored.
  EXPECT_EQ(dao_.GetDeviceState(id), -1);
  ASSERT_FALSE(dao_.UpdateDeviceState(id, 2));
  EXPECT_EQ(dao_.GetDeviceState(id), 2);
  EXPECT_GT(*TTL(key), 3590s);
  EXPECT_LE(*TTL(key), 3600s);
  // A value that is not a whole number reads as -1, the same as a missing one.
  ASSERT_FALSE(queue_.pool()->Set(key, "2x"));
  EXPECT_EQ(dao_.GetDeviceState(id), -1);

  // Many at once: written in one go, read in one go, in the order asked.
  const int64_t other = FreshID(), never = FreshID();
  // -1 is stored like any other status, with the same one-hour TTL.
  ASSERT_FALSE(dao_.UpdateDeviceStates({{id, 3}, {other, -1}}));
  // Results follow the order of the ids asked, duplicates included; an id never written gives -1.
  EXPECT_EQ(dao_.GetDeviceStates({other, never, id, id}), (std::vector<int>{-1, -1, 3, 3}));
  EXPECT_GT(*TTL(Key(constants::DeviceStatusKey(other))), 3590s);
  ASSERT_FALSE(queue_.pool()->Set(constants::DeviceStatusKey(id), "x"));
  // The unparsable value for id also reads as -1 in the batch.
  EXPECT_EQ(dao_.GetDeviceStates({id, other}), (std::vector<int>{-1, -1}));
  // Empty input gives an empty vector on reads and no error on writes.
  EXPECT_TRUE(dao_.GetDeviceStates({}).empty());
  EXPECT_FALSE(dao_.UpdateDeviceStates({}));
}

}  // namespace
}  // namespace internal::dao
