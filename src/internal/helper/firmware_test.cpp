// Firmware images: where they are kept and how they reach the recorders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <fmt/format.h>

#include "internal/helper/helper.h"
#include "internal/helper/helper_testing.h"
#include "record/system/tools/datetime.h"
#include "tools/api/api.h"

namespace internal::helper {
namespace {

namespace fs = std::filesystem;
using testing::HelperDbTest;
using tests::fakes::FakeRecorder;

// Reads the whole file as bytes, embedded NULs included; a missing file gives an empty string.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A recorder that takes any image under a name of its own and installs it.
std::unique_ptr<FakeRecorder> FirmwareRecorder() {
  // Each recorder returns a stored name that contains its own port, so a test can check that
  // UpdateSystem is sent the name the recorder returned rather than the local file name. The tests
  // expect UpdateROM to succeed with this -123 answer.
  auto r = testing::LiveRecorder();
  r->Answer("/sdk/file/upload", 1, "",
            nlohmann::json{{"fileName", fmt::format("stored-{}.bin", r->port())}});
  r->Answer("/sdk/UpdateSystem", -123, "installing");
  return r;
}

class FirmwareTest : public HelperDbTest {
 protected:
  // The upload as the route hands it over: spooled below the firmware folder.
  tools::api::FormFile Spool(const std::string& filename, const std::string& content) {
    // Throws rather than ASSERTing, because gtest's ASSERT macros can only be used in functions
    // that return void.
    auto dir = helper()->SpoolDir();
    if (!dir) throw std::runtime_error(dir.error().Message());
    auto file = tools::api::FormFile::Spool(*dir, "file", filename, "application/octet-stream");
    if (!file) throw std::runtime_error(file.error().Message());
    EXPECT_FALSE(file->Append(content));
    return std::move(*file);
  }

  // The first ten characters of the datetime text are the date, the same folder uploadFileGetPath
  // builds by cutting at the first space.
  fs::path Today() const {
    std::string now = record::system::tools::GetDatetimeStr(std::chrono::system_clock::now());
    return upload_root() / ".rom" / now.substr(0, 10);
  }
};

TEST_P(FirmwareTest, TheImageIsKeptOnceAndPushedToEverySelectedRecorder) {
  std::vector<std::unique_ptr<FakeRecorder>> recorders;
  for (int i = 0; i < 3; ++i) {
    recorders.push_back(FirmwareRecorder());
    // Device ids 80, 81 and 82, one for each fake.
    AddDevice(recorders[i]->Address(), std::to_string(80 + i));
  }
  // The length argument keeps the NUL inside, so the test checks that binary content arrives byte
  // for byte.
  const std::string image("ROM\0image", 9);
  tools::api::FormFile file = Spool("x.bin", image);
  struct stat spooled {};
  ASSERT_EQ(::stat(file.path().c_str(), &spooled), 0);
  ASSERT_FALSE(helper()->UpdateROM(file, {}, true));

  const fs::path kept = Today() / "x.bin";
  EXPECT_EQ(Read(kept), image);
  struct stat stored {};
  ASSERT_EQ(::stat(kept.c_str(), &stored), 0);
  // With the same inode and one link, the spool file was moved into place; no copy is made and no
  // spool name is left behind.
  EXPECT_EQ(stored.st_ino, spooled.st_ino);  // given a name, not copied
  EXPECT_EQ(stored.st_nlink, 1u);
  // umask can only be read by setting it, so the old mask is put straight back. With mask 022 the
  // kept file must be 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(kept).permissions(), static_cast<fs::perms>(0666 & ~mask));
  for (auto& r : recorders) {
    auto uploads = r->Requests("/sdk/file/upload");
    ASSERT_EQ(uploads.size(), 1u);
    // The upload carries three parts, the second of which is iDefPath "1", which is the argument
    // UploadFile gets in UpdateROM.
    ASSERT_EQ(uploads[0].parts.size(), 3u);
    EXPECT_EQ(uploads[0].parts[0].file_name, "x.bin");
    EXPECT_EQ(uploads[0].parts[0].data, image);
    EXPECT_EQ(uploads[0].parts[1].name, "iDefPath");
    EXPECT_EQ(uploads[0].parts[1].data, "1");
    auto installs = r->Requests("/sdk/UpdateSystem");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(installs[0].body).value("fileName", ""),
              fmt::format("stored-{}.bin", r->port()));
    // It restarts: its login is gone.
    EXPECT_FALSE(mapper().Load(r->Address()));
  }

  // Not "all" and no ids: the image is kept, no recorder is asked.
  for (auto& r : recorders) r->ClearRequests();
  // Neither all nor any ids are given, so the selection is empty; the image is still kept under
  // today's folder.
  ASSERT_FALSE(helper()->UpdateROM(Spool("y.bin", "second"), {}, false));
  EXPECT_EQ(Read(Today() / "y.bin"), "second");
  for (auto& r : recorders) EXPECT_TRUE(r->Requests().empty());
}

TEST_P(FirmwareTest, ARecorderThatRefusesTheInstallKeepsItsEntryAndTheOthersGoOn) {
  std::vector<std::unique_ptr<FakeRecorder>> recorders;
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) {
    recorders.push_back(FirmwareRecorder());
    ids.push_back(AddDevice(recorders[i]->Address(), std::to_string(90 + i)));
  }
  // Only the second recorder refuses the install, so it is the only one with a line after the
  // batch prefix.
  recorders[1]->Answer("/sdk/UpdateSystem", -124, "bad image");
  platform::Error err = helper()->UpdateROM(Spool("x.bin", "rom"), ids, false);
  EXPECT_EQ(err.Message(), fmt::format("批量更新 ROM 失败：{}: result: -124, errMsg: bad image\n",
                                       recorders[1]->Address()));
  // The registry entry is deleted only after a successful install, so the refusing recorder keeps
  // its login while the other two lose theirs.
  EXPECT_TRUE(mapper().Load(recorders[1]->Address()));
  for (int i : {0, 2}) {
    EXPECT_EQ(recorders[i]->Requests("/sdk/UpdateSystem").size(), 1u);
    EXPECT_FALSE(mapper().Load(recorders[i]->Address()));
  }
}

TEST_P(FirmwareTest, TheNameIsReducedToItsLastElement) {
  auto recorder = FirmwareRecorder();
  AddDevice(recorder->Address(), "95");
  // baseName cuts "../../x.bin" to "x.bin", so nothing is written above the day folder.
  ASSERT_FALSE(helper()->UpdateROM(Spool("../../x.bin", "rom"), {}, true));
  EXPECT_EQ(Read(Today() / "x.bin"), "rom");
  EXPECT_EQ(recorder->Requests("/sdk/file/upload").at(0).parts.at(0).file_name, "x.bin");
  EXPECT_FALSE(fs::exists(upload_root() / "x.bin"));

  recorder->ClearRequests();
  // Each of these is rejected by baseName: "a/.." reduces to "..", and the last one holds a NUL.
  // None of them reaches a recorder.
  const std::string names[] = {"", ".", "..", "a/..", "/", std::string("a\0b", 3)};
  for (const std::string& name : names) {
    EXPECT_EQ(helper()->UpdateROM(Spool(name, "rom"), {}, true).Message(),
              "上传文件失败：invalid file name")
        << name;
  }
  EXPECT_TRUE(recorder->Requests().empty());
}

TEST_P(FirmwareTest, ASecondImageOfTheSameNameLeavesTheFirstWholeForItsReaders) {
  ASSERT_FALSE(helper()->UpdateROM(Spool("x.bin", "first image"), {}, true));
  // The stream opened on the first file keeps reading its inode after the second upload renames a
  // new file over the same name.
  std::ifstream reader(Today() / "x.bin", std::ios::binary);
  ASSERT_TRUE(reader);
  ASSERT_FALSE(helper()->UpdateROM(Spool("x.bin", "second"), {}, true));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "first image");
  EXPECT_EQ(Read(Today() / "x.bin"), "second");
}

QUARN_DB_ENGINES(FirmwareTest);

}  // namespace
}  // namespace internal::helper
