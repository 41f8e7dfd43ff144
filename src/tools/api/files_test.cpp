// Static trees, downloads and multipart uploads: the parts of the toolkit
// that touch the disk.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "tests/support/process.h"
#include "tools/api/api.h"
#include "tools/api/internal.h"
#include "tools/api/testing.h"

namespace tools::api {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::HttpReply;

// Makes any missing parent directories first, so the fixture can name nested paths such as
// root/sub/c.bin directly. The temporary stream is closed at the end of the statement, so the
// bytes are on disk before the next line.
void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Resident memory of this process, in bytes.
uint64_t residentBytes() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  in >> size >> resident;
  // The second field of statm counts resident pages, not bytes. With 25,000 resident pages of 4096
  // bytes this returns 102,400,000. If the file cannot be read, resident stays 0 and so does the
  // result.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// A tree:
//   root/a.png  root/notes.txt  root/sub/c.bin  root/dir/  root/.rom/x.bin  root/sub/.hidden.png
//   root/link-in -> sub/c.bin      root/link-out -> ../secret.txt
//   root/abs-out -> <base>/secret.txt   root/dir-out -> <base>/elsewhere
// with base/secret.txt and base/elsewhere/f.txt outside it.
class TreeTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so base_ exists before the body fills it. They are
  // destroyed in reverse, so TearDown must have joined thread_ before app_ goes away.
  TreeTest() : base_("tools_api_tree_"), app_(ServerOptions{.threads = 8}) {
    root_ = base_.path() / "root";
    writeFile(root_ / "a.png", "PNG");
    writeFile(root_ / "notes.txt", "0123456789");
    writeFile(root_ / "sub" / "c.bin", "inside");
    writeFile(root_ / ".rom" / "x.bin", "secret image");
    writeFile(root_ / "sub" / ".hidden.png", "secret png");
    fs::create_directories(root_ / "dir");
    writeFile(base_.path() / "secret.txt", "secret");
    writeFile(base_.path() / "elsewhere" / "f.txt", "secret");
    // A relative link target is resolved from the link's own directory. link-in therefore lands on
    // root/sub/c.bin inside the tree, and link-out lands on base/secret.txt outside it.
    fs::create_symlink("sub/c.bin", root_ / "link-in");
    fs::create_symlink("../secret.txt", root_ / "link-out");
    fs::create_symlink(base_.path() / "secret.txt", root_ / "abs-out");
    // A directory link outside the root: only paths that continue below it, such as dir-out/f.txt,
    // reach the outside.
    fs::create_directory_symlink(base_.path() / "elsewhere", root_ / "dir-out");
  }

  // Called by each test after it registers its routes, because the router is only read once Serve
  // runs. Port 0 lets the system pick a free port, and Port reads back the one chosen. Tests wrap
  // Start in ASSERT_NO_FATAL_FAILURE because a failed ASSERT here returns only from Start.
  void Start() {
    ASSERT_FALSE(app_.Bind("127.0.0.1", 0));
    port_ = app_.Port();
    thread_ = std::thread([this] { app_.Serve(); });
  }
  void TearDown() override {
    // Serve runs until Stop, so Stop must come before the join. The joinable check covers a test
    // whose Bind failed before the thread was made.
    app_.Stop();
    if (thread_.joinable()) thread_.join();
  }

  tests::support::TempDir base_;
  fs::path root_;
  App app_;
  std::thread thread_;
  int port_ = 0;
};

TEST_F(TreeTest, NothingOutsideTheRootAndNoListings) {
  app_.Static("/upload", root_, FileTypes::kImages, {});
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* target;
    int status;
    const char* body;
  };
  // Anything that reaches outside the root answers 403: a plain, percent-encoded or mixed-case
  // "..", an encoded slash, or a link leading out. Anything else that is no servable file answers
  // 404: the bare prefix, a directory, a missing name, a decoded NUL, a dot-named file or
  // directory (even spelt %2e), and a prefix that only shares letters.
  const Case cases[] = {
      {"/upload/notes.txt", 200, "0123456789"},
      {"/upload//sub/./c.bin", 200, "inside"},
      {"/upload/link-in", 200, "inside"},
      {"/upload/../secret.txt", 403, nullptr},
      {"/upload/%2e%2e/secret.txt", 403, nullptr},
      {"/upload/%2E%2E%2Fsecret.txt", 403, nullptr},
      {"/upload/sub/..%2f..%2fsecret.txt", 403, nullptr},
      {"/upload/link-out", 403, nullptr},
      {"/upload/abs-out", 403, nullptr},
      {"/upload/dir-out/f.txt", 403, nullptr},
      {"/upload", 404, nullptr},
      {"/upload/", 404, nullptr},
      {"/upload/dir", 404, nullptr},
      {"/upload/missing.png", 404, nullptr},
      {"/upload/notes.txt%00.png", 404, nullptr},
      {"/upload/.rom/x.bin", 404, nullptr},
      {"/upload/%2erom/x.bin", 404, nullptr},
      {"/upload/sub/.hidden.png", 404, nullptr},
      {"/uploads/notes.txt", 404, nullptr},
  };
  for (const auto& c : cases) {
    HttpReply r = Call(port_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    if (c.body != nullptr) {
      EXPECT_EQ(r.body, c.body) << c.target;
    } else {
      // Refused bodies are not compared. Every outside or hidden file contains "secret", so a
      // leaked file shows here even when the status matches.
      EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
    }
  }
}

TEST_F(TreeTest, ContentTypesAndGuards) {
  app_.Static("/upload", root_, FileTypes::kImages, {});
  // The guard answers Error() (go on) only for token=t and refuses every other request. This shows
  // a tree's middlewares run before its file is served.
  app_.Static("/ftp", root_, FileTypes::kMedia, {CreateMiddleware([](Context& ctx) {
                return ctx.Query("token") == "t" ? Error() : WithUnauthorizedError();
              })});
  // A tree with an empty root serves nothing: every request under it is 404.
  app_.Static("/none", "", FileTypes::kImages, {});
  ASSERT_NO_FATAL_FAILURE(Start());

  HttpReply png = Call(port_, "GET", "/upload/a.png");
  EXPECT_EQ(png.Header("Content-Type"), "image/png");
  EXPECT_EQ(png.Header("X-Content-Type-Options"), "nosniff");
  // notes.txt is not an image, yet it is still served (200 in the first test). The tree's file
  // types only decide the Content-Type, and an unknown type gets octet-stream.
  EXPECT_EQ(Call(port_, "GET", "/upload/notes.txt").Header("Content-Type"),
            "application/octet-stream");

  HttpReply refused = Call(port_, "GET", "/ftp/a.png");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "未授权");
  EXPECT_EQ(Call(port_, "GET", "/ftp/a.png?token=t").status, 200);
  EXPECT_EQ(Call(port_, "GET", "/none/a.png").status, 404);
}

TEST_F(TreeTest, SingleRanges) {
  app_.Static("/upload", root_, FileTypes::kImages, {});
  ASSERT_NO_FATAL_FAILURE(Start());
  struct Case {
    const char* range;
    int status;
    const char* content_range;
    const char* body;
  };
  const Case cases[] = {
      {"bytes=0-3", 206, "bytes 0-3/10", "0123"},
      {"bytes=7-", 206, "bytes 7-9/10", "789"},
      {"bytes=-2", 206, "bytes 8-9/10", "89"},
      {"bytes=-20", 206, "bytes 0-9/10", "0123456789"},
      {"bytes=5-500", 206, "bytes 5-9/10", "56789"},
      {"bytes=9-9", 206, "bytes 9-9/10", "9"},
      {"bytes=10-", 416, "bytes */10", ""},
      {"bytes=99-100", 416, "bytes */10", ""},
      {"bytes=0-1,4-5", 200, "", "0123456789"},  // several ranges: the whole file
  };
  for (const auto& c : cases) {
    HttpReply r = Call(port_, "GET", "/upload/notes.txt", {{"Range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.Header("Content-Range"), c.content_range) << c.range;
    EXPECT_EQ(r.body, c.body) << c.range;
    // Accept-Ranges is sent on every answer, the 416s included.
    EXPECT_EQ(r.Header("Accept-Ranges"), "bytes") << c.range;
  }
}

TEST(RangeTest, ParseRangeEdges) {
  using K = ByteRange::Kind;
  // Unsatisfiable: an empty header means no Range, a zero-length suffix asks for nothing, and byte
  // 0 does not exist in an empty file. A reversed range, a non-number or a start that overflows
  // uint64_t is ignored and the whole file is sent.
  EXPECT_EQ(ParseRange("", 10).kind, K::kWhole);
  EXPECT_EQ(ParseRange("bytes=-0", 10).kind, K::kUnsatisfiable);
  EXPECT_EQ(ParseRange("bytes=0-", 0).kind, K::kUnsatisfiable);
  EXPECT_EQ(ParseRange("bytes=5-2", 10).kind, K::kWhole);
  EXPECT_EQ(ParseRange("bytes=x-2", 10).kind, K::kWhole);
  EXPECT_EQ(ParseRange("bytes=99999999999999999999-", 10).kind, K::kWhole);
  // The unit is matched in any letter case. 1073741823 is the last byte of a 1 GiB file, so the
  // part starts there with length 1.
  ByteRange big = ParseRange("Bytes=1073741823-", uint64_t{1} << 30);
  EXPECT_EQ(big.kind, K::kPart);
  EXPECT_EQ(big.first, (uint64_t{1} << 30) - 1);
  EXPECT_EQ(big.length, 1u);
}

// The file goes out in small pieces as the client reads: the server's
// memory does not grow with the file.
TEST_F(TreeTest, AGigabyteFileStreamsInFlatMemory) {
  const uint64_t size = uint64_t{1} << 30;
  {
    int fd = ::open((root_ / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file with a hole, so the test needs 1 GiB of file size but no 1 GiB of
    // writes.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: no disk used
    ::close(fd);
  }
  app_.Static("/upload", root_, FileTypes::kImages, {});
  ASSERT_NO_FATAL_FAILURE(Start());
  // This first request makes the server's threads and buffers exist before the baseline, so their
  // allocation is not counted as growth.
  ASSERT_EQ(Call(port_, "GET", "/upload/notes.txt").status, 200);  // threads and buffers up

  const uint64_t before = residentBytes();
  uint64_t peak = before;
  // The callback runs as pieces arrive and samples memory each time. The client counts the bytes
  // and drops them, so it holds none itself.
  auto [status, received] = testing::GetDiscarding(
      port_, "/upload/big.bin", [&](uint64_t) { peak = std::max(peak, residentBytes()); });
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received, size);
  // Client and server share this process; either holding the file would add 1 GiB.
  EXPECT_LT(peak - before, uint64_t{64} << 20) << "before " << before << " peak " << peak;
}

// A form with a 1 GiB file part is written to disk as it arrives: the
// server's memory does not grow with it.
TEST_F(TreeTest, AGigabyteMultipartUploadGoesToDiskInFlatMemory) {
  const uint64_t size = uint64_t{1} << 30;
  // Byte k of the file is k % 251, so a lost or doubled piece shows.
  const size_t piece = 251 * 4096;
  std::string pattern(piece, '\0');
  for (size_t i = 0; i < piece; ++i) pattern[i] = static_cast<char>(i % 251);
  fs::path spool = base_.path() / "spool";
  fs::create_directories(spool);
  Group(app_, "").Post("/rom", [&](Context& ctx) -> std::expected<Reply, Error> {
    auto form = ctx.ReadForm(spool);
    if (!form) return Fail(form.error());
    const FormFile* f = form->File("file");
    if (f == nullptr) return Fail(NewError(kParamsMissing));
    std::ifstream in(f->path(), std::ios::binary);
    std::string chunk(piece, '\0');
    bool same = true;
    // Each chunk is compared against the pattern from its start, which holds because every piece
    // begins on a period. 1 GiB is 1044 whole pieces plus a last one of 409,600 bytes. The loop
    // stops at the first mismatch, and the gcount check catches a spool file that is too short.
    for (uint64_t at = 0; at < f->size && same; at += piece) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(piece, f->size - at));
      in.read(chunk.data(), static_cast<std::streamsize>(n));
      same =
          in.gcount() == static_cast<std::streamsize>(n) && chunk.compare(0, n, pattern, 0, n) == 0;
    }
    // The reply text is quoted so that it becomes a JSON string under "data".
    return Reply("\"" + std::to_string(f->size) + (same ? " same" : " differs") + "\"");
  });
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(Call(port_, "GET", "/missing").status, 404);  // threads and buffers up

  const std::string head =
      "--b0\r\nContent-Disposition: form-data; name=\"file\"; filename=\"fw.rom\"\r\n\r\n";
  const std::string tail = "\r\n--b0--\r\n";
  int fd = testing::Dial(port_);
  ASSERT_GE(fd, 0);
  // The request is written by hand because the body is too large to build in memory.
  // Content-Length counts head, file and tail. The headers and the part head go out before the
  // baseline, so only the file's bytes fall in the measurement. Connection: close lets WaitClosed
  // treat the close as the end of the reply.
  ASSERT_TRUE(
      testing::SendAll(fd,
                       "POST /rom HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                       "multipart/form-data; boundary=b0\r\nContent-Length: " +
                           std::to_string(head.size() + size + tail.size()) + "\r\n\r\n" + head));
  const uint64_t before = residentBytes();
  uint64_t peak = before;
  for (uint64_t sent = 0; sent < size;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(piece, size - sent));
    ASSERT_TRUE(testing::SendAll(fd, std::string_view(pattern).substr(0, n)));
    sent += n;
    // Memory is sampled once every 64 pieces, that is every 65,798,144 bytes sent.
    if (sent % (64 * piece) == 0) peak = std::max(peak, residentBytes());
  }
  ASSERT_TRUE(testing::SendAll(fd, tail));
  std::string got;
  EXPECT_TRUE(testing::WaitClosed(fd, std::chrono::seconds(120), &got));
  ::close(fd);
  // got holds the status line and headers too, so only the end is matched. The size and "same"
  // show the whole file reached the spool intact.
  EXPECT_TRUE(got.ends_with(R"({"data":"1073741824 same","message":"success","status":0})"))
      << got.substr(0, 500);
  // Client and server share this process; either holding the file would add 1 GiB.
  EXPECT_LT(peak - before, uint64_t{64} << 20) << "before " << before << " peak " << peak;
  // The handler kept no file, so the spooled part is gone once the request is over.
  EXPECT_TRUE(fs::is_empty(spool));
}

TEST(DispositionTest, NamesNeverBreakTheHeader) {
  struct Case {
    std::string name, header;
  };
  // The quoted name keeps ASCII and puts '_' for each non-ASCII character, for CR, LF, '"', '/'
  // and '\'. ';' stays inside the quotes. The filename* form percent-encodes every byte outside
  // letters, digits, '.' and '-' (as '-' in "Set-Cookie" shows). An empty name falls back to
  // "download" with an empty filename*.
  const Case cases[] = {
      {"a.mp4", "attachment; filename=\"a.mp4\"; filename*=UTF-8''a.mp4"},
      {"语文 第1课.mp4",
       "attachment; filename=\"__ _1_.mp4\"; "
       "filename*=UTF-8''%E8%AF%AD%E6%96%87%20%E7%AC%AC1%E8%AF%BE.mp4"},
      {"x\r\nSet-Cookie: a=b\".mp4",
       "attachment; filename=\"x__Set-Cookie: a=b_.mp4\"; "
       "filename*=UTF-8''x%0D%0ASet-Cookie%3A%20a%3Db%22.mp4"},
      {"../a\\b;c.mp4",
       "attachment; filename=\".._a_b;c.mp4\"; filename*=UTF-8''..%2Fa%5Cb%3Bc.mp4"},
      {"", "attachment; filename=\"download\"; filename*=UTF-8''"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentDisposition(c.name), c.header) << c.name;
}

TEST_F(TreeTest, DownloadsAndMultipartUploads) {
  const std::string payload(3 << 20, 'z');
  writeFile(root_ / "media.mp4", "0123456789");
  fs::path spool = base_.path() / "spool";
  fs::create_directories(spool);
  fs::path kept = base_.path() / "kept.rom";
  Group g(app_, "");
  g.Get("/download", [&](Context& ctx) -> std::expected<Download, Error> {
     if (ctx.Query("missing") == "1") return Download{"x", root_ / "gone.mp4"};
     // The CR LF in this name must not start a header of its own: the test checks X-Evil is absent
     // and the name arrives encoded.
     return Download{"课 1\r\nX-Evil: 1.mp4", root_ / "media.mp4"};
   }).Post("/upload", [&](Context& ctx) -> std::expected<Reply, Error> {
    auto form = ctx.ReadForm(spool);
    if (!form) return Fail(form.error());
    const FormFile* rom = form->File("file");
    const FormFile* other = form->File("other");
    if (rom == nullptr || other == nullptr) return Fail(NewError(kParamsMissing));
    // Keep moves the spooled part to kept with mode 0640. A failure there is the server's own and
    // is answered as an internal error.
    if (platform::Error err = rom->Keep(kept, 0640)) return Fail(WithInternalError(err));
    auto ids = form->Values("ids");
    // Values keeps every "ids" part in order, so ids holds "3" and "x" and the reply reads "2x".
    // The other part's spool file still exists while the handler runs.
    return Reply("\"" + rom->filename + "|" + std::to_string(rom->size) + "|" +
                 form->Value("selected_all") + "|" + std::to_string(ids.size()) + ids[1] + "|" +
                 (fs::exists(other->path()) ? "spooled" : "lost") + "\"");
  });
  ASSERT_NO_FATAL_FAILURE(Start());

  // A download honours Range like a tree file: bytes 2-3 of "0123456789" are "23" with 206.
  // Content-Type stays octet-stream whatever the extension.
  HttpReply d = Call(port_, "GET", "/download", {{"Range", "bytes=2-3"}});
  EXPECT_EQ(d.status, 206);
  EXPECT_EQ(d.body, "23");
  EXPECT_FALSE(d.HasHeader("X-Evil"));
  EXPECT_EQ(d.Header("Content-Disposition"),
            "attachment; filename=\"_ 1__X-Evil: 1.mp4\"; "
            "filename*=UTF-8''%E8%AF%BE%201%0D%0AX-Evil%3A%201.mp4");
  EXPECT_EQ(d.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Call(port_, "GET", "/download?missing=1").status, 404);

  const std::string b = "----quarnboundary";
  std::string body;
  auto part = [&](const std::string& headers, const std::string& content) {
    // Each part is the boundary line, its headers, a blank line, the content and CR LF. The
    // closing "--b--" line is added after the last part.
    body += "--" + b + "\r\n" + headers + "\r\n\r\n" + content + "\r\n";
  };
  part("Content-Disposition: form-data; name=\"selected_all\"", "true");
  part("Content-Disposition: form-data; name=\"ids\"", "3");
  part("Content-Disposition: form-data; name=\"ids\"", "x");
  part(
      "Content-Disposition: form-data; name=\"file\"; filename=\"fw.rom\"\r\n"
      "Content-Type: application/octet-stream",
      payload);
  part("Content-Disposition: form-data; name=\"other\"; filename=\"o.bin\"", "o");
  body += "--" + b + "--\r\n";
  HttpReply u = Call(port_, "POST", "/upload",
                     {{"Content-Type", "multipart/form-data; boundary=" + b}}, body);
  EXPECT_EQ(u.body,
            "{\"data\":\"fw.rom|3145728|true|2x|spooled\",\"message\":\"success\","
            "\"status\":0}");
  EXPECT_EQ(fs::file_size(kept), payload.size());
  EXPECT_EQ(fs::status(kept).permissions(), static_cast<fs::perms>(0640));
  // The file the handler kept stays; the one it left behind is gone.
  EXPECT_TRUE(fs::is_empty(spool));
}

// The descriptors this process holds on files in dir: unnamed spool files
// show no name in the directory, but their descriptors do.
size_t openIn(const fs::path& dir) {
  size_t n = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The error_code form returns an empty path instead of throwing for a descriptor that closes
    // during the scan. The trailing "/" keeps a sibling such as spool2 from counting.
    if (fs::read_symlink(fd.path(), ec).string().starts_with(dir.string() + "/")) ++n;
  }
  return n;
}

// Each file part is a spool file, so a form holds a bounded number of them; a
// value part costs only memory, so a form may name every recorder of a
// school in one. A form over a bound is refused as soon as the part beyond
// comes, and leaves no spool file, named or not.
TEST_F(TreeTest, AFormHoldsABoundedNumberOfFileParts) {
  fs::path spool = base_.path() / "spool";
  fs::create_directories(spool);
  Group g(app_, "");
  g.Post("/upload", [&](Context& ctx) -> std::expected<Reply, Error> {
    auto form = ctx.ReadForm(spool);
    if (!form) return Fail(form.error());
    // Reports descriptors open under spool, named entries in spool and the number of ids. For 64
    // file parts the answer is 64 and 0: the spool files are open but not listed in the directory.
    return Reply(fmt::format("\"{} spooled, {} named, {} ids\"", openIn(spool),
                             std::distance(fs::directory_iterator(spool), {}),
                             form->Values("ids").size()));
  });
  ASSERT_NO_FATAL_FAILURE(Start());

  auto files = [](int n) {
    std::string body;
    for (int i = 0; i < n; ++i) {
      body += "--b0\r\nContent-Disposition: form-data; name=\"f\"; filename=\"" +
              std::to_string(i) + ".bin\"\r\n\r\nx\r\n";
    }
    return body;
  };
  auto values = [](int n, const std::string& name = "ids") {
    std::string body;
    for (int i = 0; i < n; ++i) {
      body += "--b0\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
              std::to_string(i + 1) + "\r\n";
    }
    return body;
  };
  // Refused for its shape or size, a form is the client's mistake (code 4).
  struct Case {
    const char* what;
    std::string body, reply;
  };
  // A form with 64 file parts passes and one with 65 is refused. Values do not count against the
  // file bound, but count toward the 20,000-part bound. Field names count as value bytes: 100
  // names of 11,000 bytes make 1,100,000 bytes, over 1 MiB (1,048,576), even though each value is
  // tiny.
  const Case cases[] = {
      {"64 files", files(64),
       R"({"data":"64 spooled, 0 named, 0 ids","message":"success","status":0})"},
      {"65 files", files(65),
       R"({"message":"参数无效: multipart form of more than 64 file parts","status":4})"},
      {"10,000 files", files(10000),
       R"({"message":"参数无效: multipart form of more than 64 file parts","status":4})"},
      {"a district's recorders and the image", values(10000) + files(1),
       R"({"data":"1 spooled, 0 named, 10000 ids","message":"success","status":0})"},
      {"20,000 values", values(20000),
       R"({"data":"0 spooled, 0 named, 20000 ids","message":"success","status":0})"},
      {"20,001 values", values(20001) + files(1),
       R"({"message":"参数无效: multipart form of more than 20000 parts","status":4})"},
      // Names are held as the values are.
      {"1 MiB of names", values(100, std::string(11000, 'n')) + files(1),
       R"({"message":"参数无效: form values larger than 1 MiB","status":4})"},
  };
  for (const auto& c : cases) {
    HttpReply r =
        Call(port_, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=b0"}},
             c.body + "--b0--\r\n");
    EXPECT_EQ(r.body, c.reply) << c.what;
    // Accepted or refused, a form leaves neither a named file nor an open descriptor in spool once
    // its answer is sent.
    EXPECT_TRUE(fs::is_empty(spool)) << c.what;
    EXPECT_EQ(openIn(spool), 0u) << c.what;
  }

  // A spool file the server cannot make is its own failure (code 1).
  fs::remove(spool);
  HttpReply unspooled =
      Call(port_, "POST", "/upload", {{"Content-Type", "multipart/form-data; boundary=b0"}},
           files(1) + "--b0--\r\n");
  EXPECT_EQ(unspooled.body, fmt::format(R"({{"message":"服务器内部错误: open spool file in {}: )"
                                        R"(no such file or directory","status":1}})",
                                        spool.string()));
}

}  // namespace
}  // namespace tools::api
