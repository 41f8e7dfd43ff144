// Devices, site settings, the audit log and record numbers, on both engines.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/dao/dao.h"
#include "internal/dao/dao_testing.h"
#include "platform/sql/sql.h"
#include "tests/support/clock.h"

namespace internal::dao {
namespace {

using namespace std::chrono;
using model::Device;
using testing::DaoDbTest;
using tests::support::ManualClock;

class DeviceTest : public DaoDbTest {
 protected:
  // Both helpers report a failure but still return a value, so the test goes on to its later
  // checks.
  Device Stored(int64_t id) {
    auto d = dao().GetDeviceByID(id);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : Device();
  }
  int64_t IdOf(const std::string& ip) {
    auto d = dao().GetDeviceByIP(ip);
    EXPECT_TRUE(d) << ip;
    return d ? d->ID : 0;
  }
};

TEST_P(DeviceTest, UpsertsMatchOnDeviceIdAndIp) {
  ASSERT_FALSE(dao().CreateDevice({.Name = "a",
                                   .IP = "10.0.0.1",
                                   .Position = "front",
                                   .DeviceID = "7",
                                   .Username = "u1",
                                   .Password = "p1"}));
  const int64_t id = IdOf("10.0.0.1");
  // Kept to check that the second create does not move updated_at backwards.
  const auto created = Stored(id).UpdatedAt;

  // CreateDevice takes the position too.
  ASSERT_FALSE(dao().CreateDevice({.Name = "b",
                                   .IP = "10.0.0.1",
                                   .Position = "back",
                                   .DeviceID = "7",
                                   .Username = "u2",
                                   .Password = "p2"}));
  Device d = Stored(id);
  // Same device_id and ip, so the second create updated the one row instead of adding one.
  EXPECT_EQ(Count("devices"), 1);
  EXPECT_EQ(d.Name, "b");
  EXPECT_EQ(d.Position, "back");
  EXPECT_EQ(d.Username, "u2");
  EXPECT_EQ(d.Password, "p2");
  EXPECT_GE(d.UpdatedAt, created);

  // UpsertDevices keeps the stored position; a pair twice in a batch counts
  // once, the last; another ip is another device.
  ASSERT_FALSE(dao().UpsertDevices({
      {.Name = "c", .IP = "10.0.0.1", .Position = "side", .DeviceID = "7"},
      {.Name = "new", .IP = "10.0.0.2", .DeviceID = "7"},
      {.Name = "d", .IP = "10.0.0.1", .Position = "top", .DeviceID = "7", .Username = "u4"},
  }));
  d = Stored(id);
  EXPECT_EQ(Count("devices"), 2);
  EXPECT_EQ(d.Name, "d");
  EXPECT_EQ(d.Position, "back");
  EXPECT_EQ(d.Username, "u4");
  // The last device of the batch has no password, and the upsert overwrites that column.
  EXPECT_EQ(d.Password, "");
  EXPECT_GT(d.UpdatedAt, d.CreatedAt);
  EXPECT_EQ(Stored(IdOf("10.0.0.2")).Name, "new");
}

TEST_P(DeviceTest, UpsertDevicesIsOneTransactionOverChunks) {
  auto err = dao().UpsertDevices({});
  EXPECT_EQ(err.Message(), "empty slice found");

  std::vector<Device> many;
  // All 1200 rows share one ip but have distinct device ids, so they are 1200 new pairs and cross
  // two chunk boundaries of 500.
  for (int i = 0; i < 1200; ++i) {
    many.push_back(
        {.Name = "n" + std::to_string(i), .IP = "10.1.0.1", .DeviceID = std::to_string(i)});
  }
  ASSERT_FALSE(dao().UpsertDevices(many));
  EXPECT_EQ(Count("devices"), 1200);

  // A row that fails in the third chunk takes the first two with it.
  for (auto& d : many) d.IP = "10.2.0.1";
  // Index 1100 falls in the third chunk, which covers indexes 1000 to 1199.
  many[1100].Name = std::string(300, 'x');  // longer than the column
  EXPECT_TRUE(dao().UpsertDevices(many));
  // Still 1200, so the first two chunks were rolled back with the third.
  EXPECT_EQ(Count("devices"), 1200);
}

TEST_P(DeviceTest, LookupsUpdatesAndRealDelete) {
  ASSERT_FALSE(dao().CreateDevice({.Name = "a",
                                   .IP = "10.0.0.1",
                                   .Position = "p",
                                   .DeviceID = "1234567890123",
                                   .Username = "u",
                                   .Password = "pw"}));
  const int64_t id = IdOf("10.0.0.1");

  auto missing = dao().GetDeviceByIP("10.9.9.9");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::sql::ErrRecordNotFound()));
  EXPECT_EQ(missing.error().Message(), "record not found");
  EXPECT_TRUE(dao().GetDeviceByID(id + 100).error().Is(platform::sql::ErrRecordNotFound()));

  struct Exists {
    std::string what;
    platform::Result<bool> got;
    bool want;
  };
  // The four lookups run while the array is built, and each Result is checked for an error before
  // its value is read.
  const Exists exists[] = {
      {"ip", dao().ExistDeviceByIP("10.0.0.1"), true},
      {"no ip", dao().ExistDeviceByIP("10.9.9.9"), false},
      {"device id", dao().ExistDeviceByDeviceID("1234567890123"), true},
      {"no device id", dao().ExistDeviceByDeviceID("1"), false},
  };
  for (const auto& e : exists) {
    ASSERT_TRUE(e.got) << e.what << ": " << e.got.error().Message();
    EXPECT_EQ(*e.got, e.want) << e.what;
  }

  // The number matches the stored text "1234567890123".
  auto by_number = dao().GetDeviceByDeviceID(1234567890123);
  ASSERT_TRUE(by_number);
  EXPECT_EQ(by_number->ID, id);

  // Every field is written, empty ones included.
  ASSERT_FALSE(dao().UpdateDevice(id, {.Name = "b", .IP = "10.0.0.5", .DeviceID = "9"}));
  Device d = Stored(id);
  EXPECT_EQ(d.Name, "b");
  EXPECT_EQ(d.IP, "10.0.0.5");
  EXPECT_EQ(d.DeviceID, "9");
  EXPECT_EQ(d.Position, "");
  EXPECT_EQ(d.Username, "");
  EXPECT_EQ(d.Password, "");

  ASSERT_FALSE(dao().UpdateDeviceIP(id, "10.0.0.6"));
  EXPECT_EQ(Stored(id).IP, "10.0.0.6");

  ASSERT_FALSE(dao().DeleteDevice(id));
  EXPECT_EQ(Count("devices"), 0);
}

TEST_P(DeviceTest, ListsPageInIdOrderAndCountAllMatches) {
  std::vector<Device> devices;
  for (int i = 0; i < 25; ++i) {
    devices.push_back({.Name = (i % 2 ? "odd-" : "even-") + std::to_string(i),
                       .IP = "192.168.1." + std::to_string(i + 1),
                       .DeviceID = std::to_string(i)});
  }
  // Stored out of order, so an unordered read would show.
  std::reverse(devices.begin(), devices.end());
  ASSERT_FALSE(dao().UpsertDevices(devices));
  // The 25 ids, sorted, give the id order that the page cases index into.
  auto all = dao().CurrentDeviceList({}, true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 25u);
  std::vector<int64_t> ids;
  for (const auto& d : *all) ids.push_back(d.ID);
  std::sort(ids.begin(), ids.end());

  struct Case {
    std::string what;
    std::string ip, name;
    int64_t page, size;
    std::vector<int64_t> only;
    size_t first, count;  // positions in id order
    int64_t total;
  };
  // For "last page", page 2 of size 10 starts at position 20 and holds 5 rows. A page of -3 and a
  // size of 0 act as page 0 of size 20. Page 9 is empty, but the total stays 25.
  const Case cases[] = {
      {"first page", "", "", 0, 10, {}, 0, 10, 25},
      {"last page", "", "", 2, 10, {}, 20, 5, 25},
      {"page below 0, size below 1", "", "", -3, 0, {}, 0, 20, 25},
      {"past the end", "", "", 9, 10, {}, 0, 0, 25},
      {"ids", "", "", 0, 10, {ids[3], ids[4]}, 3, 2, 2},
      {"ip part", "168.1.2", "", 0, 20, {}, 0, 0, 7},  // .2 and .20 to .25
  };
  for (const auto& c : cases) {
    auto page = dao().DeviceList(c.ip, c.name, c.page, c.size, c.only);
    ASSERT_TRUE(page) << c.what << ": " << page.error().Message();
    EXPECT_EQ(page->Total, c.total) << c.what;
    // For the ip case only the total is checked.
    if (c.ip.empty()) {
      ASSERT_EQ(page->List.size(), c.count) << c.what;
      for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(page->List[i].ID, ids[c.first + i]) << c.what;
    }
  }
  auto named = dao().DeviceList("", "odd", 0, 100);
  ASSERT_TRUE(named);
  // Names odd-1 to odd-23: 12 of the indexes 0 to 24 are odd.
  EXPECT_EQ(named->Total, 12);
  EXPECT_TRUE(std::is_sorted(named->List.begin(), named->List.end(),
                             [](const Device& a, const Device& b) { return a.ID < b.ID; }));

  auto none = dao().CurrentDeviceList({}, false);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto some = dao().CurrentDeviceList({ids[0], ids[7]}, false);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 2u);
  // With all set, the single id given is ignored.
  auto ignored = dao().CurrentDeviceList({ids[0]}, true);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->size(), 25u);
}

// The list's total is counted at most once a second: the server's own
// writes show on the next call, a change from outside once it counts again.
TEST_P(DeviceTest, ListTotalFollowsOwnWritesAtOnceAndOutsideOnesWithinTheRecount) {
  auto total = [&](std::string_view ip) {
    auto page = dao().DeviceList(ip, "", 0, 10);
    EXPECT_TRUE(page) << page.error().Message();
    return page ? page->Total : -1;
  };
  ASSERT_FALSE(dao().CreateDevice({.Name = "a", .IP = "10.0.0.1", .DeviceID = "1"}));
  // These two totals are now cached, so each case below shows whether a Dao write clears them.
  ASSERT_EQ(total(""), 1);
  ASSERT_EQ(total("10.0.0.9"), 0);
  int64_t first = 0;
  struct Case {
    std::string what;
    std::function<platform::Error()> write;
    std::string ip;
    int64_t total;
  };
  const Case cases[] = {
      {"upsert",
       [&] {
         return dao().UpsertDevices({{.Name = "b", .IP = "10.0.0.2", .DeviceID = "2"},
                                     {.Name = "c", .IP = "10.0.0.3", .DeviceID = "3"}});
       },
       "", 3},
      {"new ip",
       [&] {
         // Saves the first device's id for the update and delete cases that follow.
         first = dao().GetDeviceByIP("10.0.0.1")->ID;
         return dao().UpdateDeviceIP(first, "10.0.0.9");
       },
       "10.0.0.9", 1},
      {"update",
       [&] { return dao().UpdateDevice(first, {.Name = "a", .IP = "10.0.0.1", .DeviceID = "1"}); },
       "10.0.0.9", 0},
      {"delete", [&] { return dao().DeleteDevice(first); }, "", 2},
      {"create",
       [&] { return dao().CreateDevice({.Name = "d", .IP = "10.0.0.4", .DeviceID = "4"}); }, "", 3},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.write()) << c.what;
    EXPECT_EQ(total(c.ip), c.total) << c.what;
  }
  // Deleted through the engine, not the Dao, so the cached total is not marked stale. It reads
  // zero only once kListRecount has passed.
  ASSERT_TRUE(engine().Exec("DELETE FROM devices"));
  std::this_thread::sleep_for(Dao::kListRecount + 100ms);
  EXPECT_EQ(total(""), 0);
}

// The status pass walks the table by key while devices come and go.
TEST_P(DeviceTest, KeysetWalkOverRowsDeletedAndInsertedMidway) {
  auto add = [&](int n) {
    const std::string ip = "10.9.0." + std::to_string(n);
    EXPECT_FALSE(dao().CreateDevice({.Name = "w", .IP = ip, .DeviceID = std::to_string(n)}));
    return IdOf(ip);
  };
  std::vector<int64_t> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(add(i));

  std::vector<int64_t> seen;
  int64_t after = 0;
  // Walks three rows at a time from id 0, and a short page ends the walk.
  for (int step = 0;; ++step) {
    auto rows = dao().DevicesAfter(after, 3);
    ASSERT_TRUE(rows) << rows.error().Message();
    for (const auto& d : *rows) seen.push_back(d.ID);
    // After the second page, which holds ids[3] to ids[5], the walk stands on ids[5].
    if (step == 1) {
      // Behind the walk, ahead of it, and the row it stands on.
      ASSERT_FALSE(dao().DeleteDevice(ids[1]));
      ASSERT_FALSE(dao().DeleteDevice(ids[8]));
      ASSERT_FALSE(dao().DeleteDevice(ids[5]));
      // ids[12] is the new device, with an id above all the others.
      ids.push_back(add(100));
    }
    if (rows->size() < 3) break;
    after = rows->back().ID;
  }
  // Each row seen once, in id order; the one deleted ahead never, the new
  // one (a higher id) at the end.
  std::vector<int64_t> want = {ids[0], ids[1], ids[2], ids[3],  ids[4],  ids[5],
                               ids[6], ids[7], ids[9], ids[10], ids[11], ids[12]};
  EXPECT_EQ(seen, want);

  // Among given ids only.
  auto some = dao().DevicesAfter(ids[2], 10, {ids[0], ids[3], ids[7], ids[8], ids[12]});
  ASSERT_TRUE(some);
  std::vector<int64_t> got;
  for (const auto& d : *some) got.push_back(d.ID);
  EXPECT_EQ(got, (std::vector<int64_t>{ids[3], ids[7], ids[12]}));
}

TEST_P(DeviceTest, SiteSettingsKeepOneRowAndIgnoreDeletedOnes) {
  auto empty = dao().GetBasic();
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(platform::sql::ErrRecordNotFound()));

  ASSERT_FALSE(
      dao().SaveBasic("School", "http://10.0.0.1:8080/upload/logo.png?v=2", "{{.Username}}"));
  // The second save updates the first row, so the table keeps one row.
  ASSERT_FALSE(dao().SaveBasic("School 2", "http://10.0.0.1:8080/upload/logo.png?v=2", "w"));
  EXPECT_EQ(Count("basics"), 1);
  auto b = dao().GetBasic();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Name, "School 2");
  EXPECT_EQ(b->Watermark, "w");

  ASSERT_FALSE(dao().UpdateLogoHost("10.0.0.9:9000"));
  EXPECT_EQ(dao().GetBasic()->Logo, "http://10.0.0.9:9000/upload/logo.png?v=2");

  // A deleted row is never the first one.
  ASSERT_TRUE(engine().Exec("UPDATE basics SET deleted_at = ?", {system_clock::now()}));
  EXPECT_FALSE(dao().GetBasic());
  // No live row is left, so this call inserts an empty row and changes no logo.
  ASSERT_FALSE(dao().UpdateLogoHost("10.0.0.9"));  // inserts an empty row
  auto fresh = dao().GetBasic();
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->ID, b->ID);
  EXPECT_EQ(fresh->Name, "");
  ASSERT_FALSE(dao().UpdateLogoHost("10.0.0.9"));
  // The empty logo gains only the "//" and the host.
  EXPECT_EQ(dao().GetBasic()->Logo, "//10.0.0.9");
}

TEST_P(DeviceTest, AuditLogFiltersPagesAndSaves) {
  // Ten rows a minute apart from 2024-09-29 23:55:30 local, actions alternating.
  const auto base = sys_days(2024y / 9 / 29) + 15h + 55min + 30s;
  for (int i = 0; i < 10; ++i) {
    ASSERT_FALSE(dao().SaveLog({.UserID = i,
                                .IP = "127.0.0.1:1",
                                .Action = i % 2 ? "删除设备" : "编辑课程",
                                .Description = "d",
                                .Payload = "{}",
                                .Response = ""}));
    // Set through the engine, because SaveLog stamps created_at with now.
    ASSERT_TRUE(engine().Exec("UPDATE audit_logs SET created_at = ? WHERE user_id = ?",
                              {base + minutes(i), i}));
  }
  struct Case {
    std::string what;
    LogQuery req;
    int64_t total;
    std::vector<int64_t> users;  // of the page, newest first
  };
  const Case cases[] = {
      {"all, newest first", {.Limit = 3}, 10, {9, 8, 7}},
      {"second page", {.Limit = 3, .Page = 1}, 10, {6, 5, 4}},
      {"a bare end day ends at its midnight",
       {.EndDate = "2024-09-30", .Limit = 20},
       5,
       {4, 3, 2, 1, 0}},
      {"from a time on", {.StartDate = "2024-09-30 00:03:00", .Limit = 20}, 2, {9, 8}},
      {"action part", {.Limit = 20, .Search = "设备"}, 5, {9, 7, 5, 3, 1}},
  };
  for (const auto& c : cases) {
    auto page = dao().LogList(c.req);
    ASSERT_TRUE(page) << c.what << ": " << page.error().Message();
    EXPECT_EQ(page->Total, c.total) << c.what;
    std::vector<int64_t> users;
    for (const auto& l : page->List) users.push_back(l.UserID);
    EXPECT_EQ(users, c.users) << c.what;
  }

  // A save with an id overwrites that row; deleted rows do not count.
  auto first = dao().LogList({.Limit = 1});
  ASSERT_TRUE(first);
  model::AuditLog row = first->List.at(0);
  row.Description = "changed";
  row.Response = "ok";
  ASSERT_FALSE(dao().SaveLog(row));
  auto again = dao().LogList({.Limit = 1});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->List.at(0).Description, "changed");
  EXPECT_EQ(again->List.at(0).Response, "ok");
  // Saving with an id keeps the row's creation time, because the record carries the same
  // created_at.
  EXPECT_EQ(again->List.at(0).CreatedAt, row.CreatedAt);
  // Users 0 to 3 are soft-deleted outside the Dao, and LogCount sees it at once: 10 - 4 = 6.
  ASSERT_TRUE(engine().Exec("UPDATE audit_logs SET deleted_at = ? WHERE user_id < 4",
                            {system_clock::now()}));
  EXPECT_EQ(*dao().LogCount(), 6);
  // The unfiltered total follows a change made outside once it is counted again...
  std::this_thread::sleep_for(Dao::kListRecount + 100ms);
  EXPECT_EQ(dao().LogList({.Limit = 20})->Total, 6);
  // ...and the server's own inserts at once.
  ASSERT_FALSE(dao().SaveLog({.UserID = 20, .Action = "删除设备"}));
  EXPECT_EQ(dao().LogList({.Limit = 20})->Total, 7);
  // 4 = the odd users 5, 7 and 9, plus user 20.
  EXPECT_EQ(dao().LogList({.Limit = 20, .Search = "设备"})->Total, 4);
}

class RecordNumberTest : public DaoDbTest {
 protected:
  // Another Dao over the test's table (as after a restart), whose record
  // numbers follow clock.
  std::unique_ptr<Dao> DaoAt(ManualClock& clock) {
    // Built with no pool or client; these tests call only CreateRecord on it.
    return std::make_unique<Dao>(engine(), nullptr, nullptr, ftp_root(),
                                 [&clock] { return clock.Now(); });
  }
  // A record's number, failing the test on an error.
  static std::string Take(Dao& dao) {
    auto sn = dao.CreateRecord("T001", "Teacher", "Maths", "Room 1", 42);
    EXPECT_TRUE(sn) << sn.error().Message();
    return sn.value_or("");
  }
};

TEST_P(RecordNumberTest, BurstsAreAnsweredAtOnceWithNumbersOfTheirOwn) {
  const auto before = floor<seconds>(system_clock::now());
  const auto start = steady_clock::now();
  std::vector<std::string> numbers(20);
  {
    std::vector<std::jthread> requests;
    for (auto& n : numbers) requests.emplace_back([&] { n = Take(dao()); });
  }
  EXPECT_LT(steady_clock::now() - start, 3s);
  for (const auto& sn : numbers) EXPECT_TRUE(std::regex_match(sn, std::regex("[0-9]{14}"))) << sn;
  std::sort(numbers.begin(), numbers.end());
  // After sorting, no two neighbours are equal, so no number was given twice.
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  EXPECT_EQ(Count("records"), 20);
  // The first is the local time of its insert; the others are the seconds
  // after it, handed out ahead of the clock.
  model::Record at_start;
  at_start.BeforeCreate(before);
  EXPECT_GE(numbers.front(), at_start.SN);
  for (size_t i = 1; i < numbers.size(); ++i) {
    // Each number follows the one before it by the same rule the Dao uses.
    EXPECT_EQ(numbers[i], model::NextRecordSN(before, numbers[i - 1]));
  }

  std::string sn, teacher_sn, teacher_name, course, space;
  int64_t space_id = 0;
  std::optional<model::Time> used_at;
  ASSERT_FALSE(engine().First(
      "SELECT sn, teacher_sn, teacher_name, course_name, space_name, space_id, used_at FROM "
      "records WHERE sn = ?",
      {numbers.front()}, {&sn, &teacher_sn, &teacher_name, &course, &space, &space_id, &used_at}));
  EXPECT_EQ(teacher_sn, "T001");
  EXPECT_EQ(teacher_name, "Teacher");
  EXPECT_EQ(course, "Maths");
  EXPECT_EQ(space, "Room 1");
  EXPECT_EQ(space_id, 42);
  // A new record has no used_at yet.
  EXPECT_FALSE(used_at);
}

TEST_P(RecordNumberTest, NumbersFollowTheLastWhateverTheClockDoes) {
  ManualClock clock;  // 2024-09-29 08:00:00 in Shanghai
  auto numbers = DaoAt(clock);
  struct Step {
    const char* what;
    milliseconds move;
    std::string want;
  };
  // Each step moves the clock before taking a number. The last step brings the clock to
  // 08:10:00.600, which is past ...080004, so the number jumps to ...081000.
  const Step steps[] = {
      {"first: the clock's second", 0ms, "20240929080000"},
      {"same second", 300ms, "20240929080001"},
      {"same second again", 300ms, "20240929080002"},
      {"clock set back an hour", -1h, "20240929080003"},
      {"clock still behind", 10min, "20240929080004"},
      {"clock past the last", 1h, "20240929081000"},
  };
  for (const auto& s : steps) {
    clock.Advance(s.move);
    const auto start = steady_clock::now();
    EXPECT_EQ(Take(*numbers), s.want) << s.what;
    EXPECT_LT(steady_clock::now() - start, 3s) << s.what;
  }
  EXPECT_EQ(Count("records"), 6);

  // After a restart with the clock an hour back, numbers go on from the
  // table's greatest, a deleted row's included.
  ASSERT_TRUE(engine().Exec("UPDATE records SET deleted_at = ? WHERE sn = ?",
                            {system_clock::now(), std::string("20240929081000")}));
  ManualClock behind;
  behind.Advance(-1h);
  auto restarted = DaoAt(behind);
  // The restarted Dao reads the table's greatest number and goes on after it, even though its
  // clock is an hour behind.
  EXPECT_EQ(Take(*restarted), "20240929081001");
  EXPECT_EQ(Take(*restarted), "20240929081002");
}

QUARN_DB_ENGINES(RecordNumberTest);
QUARN_DB_ENGINES(DeviceTest);

}  // namespace
}  // namespace internal::dao
