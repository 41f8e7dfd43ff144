// The chunked upload, share and file lookup against the fake netdisk.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/fakes/netdisk/fake_netdisk.h"
#include "tests/support/process.h"
#include "tools/codes/md5.h"
#include "tools/netdisk/netdisk.h"

namespace tools::netdisk {
namespace {

namespace nd = tests::fakes::netdisk;
using namespace std::chrono_literals;
using nlohmann::json;
using tests::fakes::Reply;
using tools::codes::Md5;

// One block is 4 * kMiB = 4194304 bytes; every size and offset below is built from this.
constexpr uint64_t kMiB = 1 << 20;

// The same seed always yields the same bytes, so a test can rebuild its sums from the string it
// wrote. Each char keeps the low 8 bits of one 32-bit draw.
std::string Bytes(uint64_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// The form of a recorded urlencoded body.
std::multimap<std::string, std::string> FormOf(const tests::fakes::RecordedRequest& r) {
  // The decoded form is a multimap, so a key sent twice keeps both values.
  return tests::fakes::ParseQuery(r.body);
}

// The set drops duplicates, so key comparisons check which keys were sent, not how often.
std::set<std::string> KeysOf(const std::multimap<std::string, std::string>& m) {
  std::set<std::string> out;
  for (const auto& [k, v] : m) out.insert(k);
  return out;
}

// Each test gets a fresh fake and temporary directory. The client's OAuth, REST and upload base
// URLs all point at the fake, so every call it makes is recorded by fake_.http().
class UploadTest : public ::testing::Test {
 protected:
  // A failed ASSERT here returns from SetUp and the test body is skipped. Tests must not use
  // client_ or token_ before SetUp succeeds.
  void SetUp() override {
    auto c = NewNetdiskClient(
        fake_.options().app_key, fake_.options().secret_key, "sign",
        {.oauth_url = fake_.BaseURL(), .rest_url = fake_.BaseURL(), .upload_url = fake_.BaseURL()});
    ASSERT_TRUE(c) << c.error().Message();
    client_ = *c;
    auto tokens = client_->Auth(fake_.IssueCode({"u", "u", "", 9}), "oob");
    ASSERT_TRUE(tokens) << tokens.error().Message();
    token_ = tokens->AccessToken;
  }

  // The stream is a temporary, so it is flushed and closed at the end of the statement. The file
  // is complete before the returned path is used. Binary mode keeps the bytes unchanged.
  std::string Write(const std::string& name, const std::string& content) {
    const auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << content;
    return path.string();
  }

  tests::support::TempDir dir_{"netdisk_upload_"};
  nd::FakeNetdisk fake_;
  // Built in SetUp. token_ is the access token from Auth that every call below passes.
  std::shared_ptr<NetdiskClient> client_;
  std::string token_;
};

// The sizes are an empty file, one byte, one byte under a 256 KiB slice, exactly one block, one
// byte over one block (two blocks, the second a single byte), and two full blocks.
TEST_F(UploadTest, FilesGoInBlocksOf4MiBWithEverySumFromOneRead) {
  const std::vector<uint64_t> sizes = {0, 1, 256 * 1024 - 1, 4 * kMiB, 4 * kMiB + 1, 8 * kMiB};
  uint32_t seed = 1;
  for (uint64_t size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    fake_.http().ClearRequests();
    const std::string content = Bytes(size, seed++);
    const std::string net = "/录播管理平台/g1_math/f" + std::to_string(size) + ".mp4";
    std::vector<std::string> blocks;
    // substr clamps at the end, so the last block may be short. Size 0 runs no iteration and
    // leaves the list empty. For 4 * kMiB + 1 the list has two entries, the second the MD5 of one
    // byte.
    for (uint64_t off = 0; off < size; off += 4 * kMiB) {
      blocks.push_back(Md5(std::string_view(content).substr(off, 4 * kMiB)));
    }

    auto made = newUploadFile(Write("f" + std::to_string(size), content), net);
    ASSERT_TRUE(made) << made.error().Message();
    EXPECT_EQ(made->Size, size);
    EXPECT_EQ(made->MD5, Md5(content));
    // The slice sum covers the first 256 KiB. Because substr clamps, a smaller file's slice is the
    // whole file, which the next check relies on.
    EXPECT_EQ(made->SliceMD5, Md5(std::string_view(content).substr(0, 256 * 1024)));
    EXPECT_EQ(made->BlockList, blocks);
    if (size < 256 * 1024) {
      EXPECT_EQ(made->SliceMD5, made->MD5);
    }
    // The first Close returns an empty (false) error. A second Close on the same file reports
    // "invalid argument".
    EXPECT_FALSE(made->Close());
    EXPECT_EQ(made->Close().Message(), "invalid argument");

    // UploadFile opens the local path itself; it does not reuse made.
    auto created =
        client_->UploadFile({}, token_, (dir_.path() / ("f" + std::to_string(size))).string(), net);
    ASSERT_TRUE(created) << created.error().Message();
    EXPECT_EQ(created->Path, net);
    EXPECT_EQ(created->Size, size);

    // precreate: the sums, no uploadid, local_ctime or local_mtime; an empty list is null.
    auto pre = fake_.http().Requests(nd::kFilePath);
    // The file endpoint must see exactly two calls: precreate first, then create.
    ASSERT_EQ(pre.size(), 2u);
    EXPECT_EQ(pre[0].query.find("method")->second, "precreate");
    // Every API request is expected to carry this literal user-agent value.
    EXPECT_EQ(pre[0].headers["user-agent"], "127.0.0.1");
    auto form = FormOf(pre[0]);
    EXPECT_EQ(KeysOf(form), (std::set<std::string>{"autoinit", "block_list", "content-md5", "isdir",
                                                   "path", "rtype", "size", "slice-md5"}));
    EXPECT_EQ(form.find("path")->second, net);
    EXPECT_EQ(form.find("size")->second, std::to_string(size));
    EXPECT_EQ(form.find("rtype")->second, "3");
    EXPECT_EQ(form.find("content-md5")->second, Md5(content));
    // An empty vector would dump as "[]", but the client is expected to send the text "null" for a
    // zero-byte file.
    EXPECT_EQ(form.find("block_list")->second, size == 0 ? "null" : json(blocks).dump());

    // One upload per block, part k carrying block k.
    auto sent = fake_.http().Requests(nd::kUploadPath);
    // One upload request per block, so a zero-byte file sends none.
    ASSERT_EQ(sent.size(), blocks.size());
    // The fake's record of its most recent upload session, with parts keyed by partseq.
    auto uploads = fake_.Uploads();
    const auto& up = uploads.back();
    ASSERT_EQ(up.parts.size(), blocks.size());
    for (size_t k = 0; k < blocks.size(); ++k) {
      // Part numbers are zero-based and follow the request order here.
      EXPECT_EQ(sent[k].query.find("partseq")->second, std::to_string(k));
      EXPECT_EQ(sent[k].query.find("type")->second, "tmpfile");
      EXPECT_EQ(sent[k].query.find("path")->second, net);
      EXPECT_EQ(sent[k].query.find("uploadid")->second, up.upload_id);
      ASSERT_EQ(sent[k].parts.size(), 1u);
      EXPECT_EQ(sent[k].parts[0].name, "file");
      EXPECT_EQ(sent[k].parts[0].file_name, net);
      EXPECT_EQ(up.parts.at(static_cast<int64_t>(k)).md5, blocks[k]);
    }
    if (!blocks.empty()) {
      // The last part holds the remainder. For 4 * kMiB + 1 that is 4194305 - 4194304 = 1. For 8 *
      // kMiB it is 8388608 - 4194304, a full block.
      EXPECT_EQ(up.parts.rbegin()->second.size, size - (blocks.size() - 1) * 4 * kMiB);
    }

    // create: every key of the record, "rtype" 0.
    EXPECT_EQ(pre[1].query.find("method")->second, "create");
    // create carries a wider key set than precreate, including the uploadid the fake returned and
    // the local times that precreate leaves out.
    auto create = FormOf(pre[1]);
    EXPECT_EQ(KeysOf(create),
              (std::set<std::string>{"block_list", "exif_info", "is_revision", "isdir",
                                     "local_ctime", "local_mtime", "mode", "path", "rtype", "size",
                                     "uploadid", "zip_quality", "zip_sign"}));
    EXPECT_EQ(create.find("rtype")->second, "0");
    EXPECT_EQ(create.find("uploadid")->second, up.upload_id);
    // create repeats precreate's block_list text exactly, "null" included.
    EXPECT_EQ(create.find("block_list")->second, form.find("block_list")->second);
    EXPECT_TRUE(up.created);
  }
}

// SetBlockList sets which blocks the fake's precreate reply asks for. The client must send exactly
// those, in that order, and must reject a malformed list before sending anything.
TEST_F(UploadTest, TheBlockListNamesTheBlocksToSend) {
  // 12 MiB is exactly three full blocks, numbered 0 to 2.
  const std::string content = Bytes(12 * kMiB, 7);  // three blocks
  const std::string path = Write("three", content);
  struct Case {
    std::string name;
    json list;
    std::vector<int64_t> sent;  // part numbers
    std::string error;          // whole; "" for success
  };
  // Sending only block 2 succeeds at the block level, but create then fails because blocks 0 and 1
  // never arrived. An empty list means every block. Out-of-range, negative or repeated numbers
  // fail with no upload at all.
  const std::vector<Case> cases = {
      {"only block 2", json::array({2}), {2}, "errno: 31363, 分片缺失, block miss in superfile2"},
      {"out of order", json::array({2, 0, 1}), {2, 0, 1}, ""},
      {"empty list: every block", json::array(), {0, 1, 2}, ""},
      {"out of range",
       json::array({0, 3}),
       {},
       "precreate block_list: block 3 of a file of 3 blocks"},
      {"below 0", json::array({-1}), {}, "precreate block_list: block -1 of a file of 3 blocks"},
      {"twice", json::array({1, 1}), {}, "precreate block_list: block 1 listed twice"},
  };
  for (const auto& c : cases) {
    fake_.http().ClearRequests();
    fake_.SetBlockList(c.list);
    auto created = client_->UploadFile({}, token_, path, "/录播管理平台/d/three.mp4");
    // The error text is compared whole; "" stands for success.
    EXPECT_EQ(created ? "" : created.error().Message(), c.error) << c.name;
    std::vector<int64_t> parts;
    // partseq values in arrival order, to compare with the order the list asked for.
    for (const auto& r : fake_.http().Requests(nd::kUploadPath)) {
      parts.push_back(std::stoll(r.query.find("partseq")->second));
    }
    EXPECT_EQ(parts, c.sent) << c.name;
    // Each part holds the bytes of the block it names.
    const auto uploads = fake_.Uploads();
    // Each received part must hold the bytes at offset k * 4 MiB, even when sent out of order.
    // Part 2 covers bytes 8388608 to 12582911.
    for (const auto& [k, part] : uploads.back().parts) {
      EXPECT_EQ(part.md5,
                Md5(std::string_view(content).substr(static_cast<size_t>(k) * 4 * kMiB, 4 * kMiB)))
          << c.name << " part " << k;
    }
  }
}

TEST_F(UploadTest, FailuresStopTheUploadWhereTheyHappen) {
  const std::string path = Write("two", Bytes(8 * kMiB, 3));
  // Each matching request adds the bool as 0 or 1, giving the number of create calls.
  auto creates = [&] {
    size_t n = 0;
    for (const auto& r : fake_.http().Requests(nd::kFilePath)) {
      n += r.query.find("method")->second == "create";
    }
    return n;
  };

  // A confirmed MD5 in upper case is a mismatch: no second block, no create.
  fake_.SetUpperCaseMD5(true);
  auto upper = client_->UploadFile({}, token_, path, "/录播管理平台/d/two.mp4");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().Message(), "MD5 校验失败");
  EXPECT_EQ(fake_.http().Requests(nd::kUploadPath).size(), 1u);
  EXPECT_EQ(creates(), 0u);
  fake_.ClearInjections();

  // A block refused by the netdisk.
  fake_.http().ClearRequests();
  // The failing reply on the upload endpoint must surface as errno, the client's text for that
  // code, and the fake's own message.
  fake_.Inject(nd::kUploadPath, nd::FakeNetdisk::Errno(31364, "too big"), 1);
  auto refused = client_->UploadFile({}, token_, path, "/录播管理平台/d/two.mp4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "errno: 31364, 超出分片大小限制, too big");
  EXPECT_EQ(creates(), 0u);

  // A local file that is not there.
  fake_.http().ClearRequests();
  // Opening the local file fails before any request, precreate included, so nothing at all is
  // recorded.
  const std::string missing = (dir_.path() / "missing.mp4").string();
  auto absent = client_->UploadFile({}, token_, missing, "/录播管理平台/d/missing.mp4");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().Message(), "open " + missing + ": no such file or directory");
  EXPECT_TRUE(fake_.http().Requests().empty());

  // Stopped before the first block.
  std::stop_source stopped;
  // With the stop already requested, the call fails as canceled before any block is sent.
  stopped.request_stop();
  auto before = client_->UploadFile(stopped.get_token(), token_, path, "/录播管理平台/d/two.mp4");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Message(), "context canceled");
  EXPECT_TRUE(fake_.http().Requests(nd::kUploadPath).empty());

  // Stopped while a block is on its way: that block is abandoned.
  fake_.http().ClearRequests();
  // The upload endpoint now stalls for 20 s, and a second thread requests a stop at 300 ms.
  // Returning within 5 s shows the in-flight request is abandoned, not waited out; the single
  // recorded upload and absent create show nothing follows it.
  fake_.Delay(nd::kUploadPath, 20s);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto during = client_->UploadFile(stop.get_token(), token_, path, "/录播管理平台/d/two.mp4");
  // The thread is joined before any ASSERT can return, so the lambda never outlives its reference
  // to stop.
  stopper.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().Message(), "http execute request: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(fake_.http().Requests(nd::kUploadPath).size(), 1u);
  EXPECT_EQ(creates(), 0u);
}

// The client has two limits: timeout (400 ms) for the JSON calls and block_timeout (5 s) for block
// uploads. A 1 s delay fits under the block limit but not the JSON one.
TEST_F(UploadTest, BlocksHaveATimeOutOfTheirOwn) {
  auto c = NewNetdiskClient("test-app-key", "test-secret-key", "sign",
                            {.oauth_url = fake_.BaseURL(),
                             .rest_url = fake_.BaseURL(),
                             .upload_url = fake_.BaseURL(),
                             .timeout = 400ms,
                             .block_timeout = 5s});
  ASSERT_TRUE(c);
  const std::string path = Write("one", Bytes(kMiB, 5));
  fake_.Delay(nd::kUploadPath, 1s);
  auto slow_block = (*c)->UploadFile({}, token_, path, "/录播管理平台/d/one.mp4");
  EXPECT_TRUE(slow_block) << slow_block.error().Message();

  // This removes the upload delay, so only the delay on the file endpoint applies to the second
  // call.
  fake_.ClearInjections();
  fake_.Delay(nd::kFilePath, 1s);
  auto slow_json = (*c)->UploadFile({}, token_, path, "/录播管理平台/d/one.mp4");
  ASSERT_FALSE(slow_json);
  EXPECT_TRUE(slow_json.error().Message().starts_with("http execute request: "))
      << slow_json.error().Message();
}

TEST_F(UploadTest, FileLookupTakesAnUnsigned64BitIdAndShareSendsItsForm) {
  // Each text must be refused before any request. They cover a letter, empty text, signs, leading
  // space, 2^64 (one past the largest value) and a fraction.
  for (const char* bad : {"12a", "", "-1", "+5", " 7", "18446744073709551616", "1.0"}) {
    fake_.http().ClearRequests();
    auto r = client_->FileExists(token_, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("parse file id ")) << r.error().Message();
    EXPECT_TRUE(fake_.http().Requests().empty()) << bad;
  }
  // 2^64 - 1 is the largest accepted id. An id the fake does not hold succeeds with an empty list.
  auto top = client_->FileExists(token_, "18446744073709551615");
  ASSERT_TRUE(top) << top.error().Message();
  EXPECT_TRUE(top->List.empty());
  // The id goes out as a one-element JSON array of numbers in the fsids query value.
  auto sent = fake_.http().Requests(nd::kMultimediaPath).back();
  EXPECT_EQ(
      sent.query,
      (std::multimap<std::string, std::string>{
          {"access_token", token_}, {"fsids", "[18446744073709551615]"}, {"method", "filemetas"}}));
  EXPECT_EQ(sent.headers["user-agent"], "127.0.0.1");

  auto created =
      client_->UploadFile({}, token_, Write("s", "short"), "/录播管理平台/g1_math/s.mp4");
  ASSERT_TRUE(created) << created.error().Message();
  const std::string id = std::to_string(created->FsID);
  auto found = client_->FileExists(token_, id);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_EQ(found->List.size(), 1u);
  EXPECT_EQ(found->List[0].Path, "/录播管理平台/g1_math/s.mp4");
  EXPECT_EQ(found->List[0].FsID, created->FsID);
  // After the fake deletes the file, the lookup still succeeds, just with an empty list; a missing
  // file is not an error.
  ASSERT_TRUE(fake_.DeleteFile(created->FsID));
  auto gone = client_->FileExists(token_, id);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->List.empty());

  // appid comes from the app key and product is fixed in the query. The form sends fsid_list as a
  // JSON array of strings, because id is a string, and sends period as "7".
  auto shared = client_->Share(
      token_, {.Period = 7, .Pwd = "ab12", .Remark = "课", .Ticket = "", .FsidList = {id}});
  ASSERT_TRUE(shared) << shared.error().Message();
  EXPECT_EQ(shared->Data.Pwd, "ab12");
  EXPECT_EQ(shared->Data.Period, 7);
  auto share = fake_.http().Requests(nd::kSharePath).back();
  EXPECT_EQ(share.query.find("appid")->second, "test-app-key");
  EXPECT_EQ(share.query.find("product")->second, "netdisk");
  EXPECT_EQ(share.headers["user-agent"], "127.0.0.1");
  auto form = FormOf(share);
  EXPECT_EQ(form.find("fsid_list")->second, json(std::vector<std::string>{id}).dump());
  EXPECT_EQ(form.find("period")->second, "7");
}

}  // namespace
}  // namespace tools::netdisk
