/*
 * Runs the request builder and its libcurl transport end to end against an in-process HTTP fake.
 * Each test builds a request through a Client and sends it with ToJSON or ToString. It then checks
 * the error text and what the fake recorded: method, headers, body, multipart parts and connection
 * count. RequestTest gives every test a fresh fake and a client with a five-second time-out, and
 * it sets NO_PROXY so loopback traffic goes straight to the fake. Some tests change process-wide
 * state such as the log level, environment variables and the descriptor limit. The last two suites
 * check the SafeExcerpt and CanonicalHeaderKey helpers without a network.
 */
#include "tools/request/request.h"

#include <fcntl.h>
#include <gmock/gmock.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/log/log.h"
#include "tests/fakes/http_fake.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tools/request/json.h"

namespace tools::request {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using tests::fakes::HttpFake;
using tests::fakes::Reply;

// Decode target for ToJSON: a decoded body leaves "ok" in name, and an undecoded one leaves it
// empty, so each test can tell the two apart.
struct Named {
  std::string name;
};

// ReadJSON overload for Named, used when ToJSON decodes a reply; it reads the "name" key into
// out->name through ReadObject.
platform::Error ReadJSON(const nlohmann::json& j, std::string_view path, Named* out) {
  return ReadObject(j, path, [&](ObjectReader& r) { r.Read("name", &out->name); });
}

// Builds a canned reply; the content type defaults to JSON because most routes here serve JSON
// bodies.
Reply Text(int status, std::string body, std::string content_type = "application/json") {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

class RequestTest : public ::testing::Test {
 protected:
  // Loopback must bypass any proxy set in the environment, or requests to the fake would go to
  // that proxy; ProxyComesFromTheEnvironment unsets this, and SetUp sets it again for the next
  // test.
  void SetUp() override { setenv("NO_PROXY", "127.0.0.0/8,localhost", 1); }
  std::string URL(std::string_view path) const {
    return fmt::format("http://{}{}", fake_.Address(), path);
  }

  HttpFake fake_;
  // One client serves the whole test, so its requests can reuse connections (see
  // ConnectionsAreKeptAliveAndSharedSafely).
  Client cli_ = NewClient({WithTimeout(5s)});
};

// The 200 and 300 replies are decoded. 301, 302, 404 and 500 each become an error that quotes the
// method, status and body, with secret-looking values masked.
TEST_F(RequestTest, StatusDecidesWhetherTheBodyIsDecoded) {
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // "" = decoded
  };
  const Case cases[] = {
      {200, R"({"name":"ok"})", ""},
      {300, R"({"name":"ok"})", ""},
      // Redirects are not followed: the Location below is never asked for.
      {301, "moved", "http response rrr: method: GET. status code: 301, body: moved"},
      {302, "found", "http response rrr: method: GET. status code: 302, body: found"},
      {404, "404 page not found",
       "http response rrr: method: GET. status code: 404, body: 404 page not found"},
      {500, R"({"access_token":"abc123","x":1})",
       R"(http response rrr: method: GET. status code: 500, body: {"access_token":"***","x":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Reply reply = Text(c.status, c.body);
    // Every reply carries a Location header, so the final check can show that no redirect was
    // followed.
    reply.headers = {{"Location", URL("/elsewhere")}};
    fake_.On("/thing", reply);
    Named got;
    platform::Error err = cli_.Get(URL("/thing")).ToJSON(&got);
    EXPECT_EQ(err.Message(), c.want_error);
    // On failure the target is left untouched, so name must still be empty.
    EXPECT_EQ(got.name, c.want_error.empty() ? "ok" : "");
  }
  EXPECT_TRUE(fake_.Requests("/elsewhere").empty());
}

// WithResponseWhenFail makes ToJSON decode the body of a failing status and return no error, while
// Response() keeps the raw reply so the caller can read its status.
TEST_F(RequestTest, WithResponseWhenFailDecodesAnyStatus) {
  fake_.On("/oauth", Text(400, R"({"name":"invalid_grant"})"));
  Named got;
  Request req = cli_.Post(URL("/oauth"));
  EXPECT_FALSE(req.WithResponseWhenFail().ToJSON(&got));
  EXPECT_EQ(got.name, "invalid_grant");
  // Checked before dereferencing, since Response() is a pointer.
  ASSERT_NE(req.Response(), nullptr);
  EXPECT_EQ(req.Response()->status, 400);
}

// A truncated body fails to decode. The one debug log line quotes the body through masking, so
// neither secret value appears.
TEST_F(RequestTest, UndecodableBodyIsLoggedMaskedAtDebugLevel) {
  tests::support::LogCapture log;
  // The excerpt is logged at debug level, so the level must admit debug lines.
  platform::log::SetLevel(platform::log::Level::kDebug);
  // The body stops after "name":, so parsing fails with end of input.
  fake_.On("/cut", Text(200, R"({"token":"tok-secret","password":"pw-secret","name":)"));
  Named got;
  platform::Error err = cli_.Get(URL("/cut")).ToJSON(&got);
  EXPECT_EQ(err.Message(), "unmarshal response: unexpected end of JSON input");
  std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("level=debug"));
  // Keys are kept and each secret string value becomes "***"; the quotes are escaped because the
  // log quotes msg.
  EXPECT_THAT(lines[0], HasSubstr(R"(msg="response: {\"token\":\"***\",\"password\":\"***\",)"));
  EXPECT_THAT(lines[0], Not(HasSubstr("secret")));
}

// Each case builds one request and checks what the fake received on the wire: method,
// Content-Type, exact body bytes and Content-Length.
TEST_F(RequestTest, BodiesGoOutAsBuilt) {
  fake_.On("/echo", Text(200, "{}"));
  struct Case {
    std::string name;
    std::function<Request()> build;
    std::string method, content_type, body, content_length;
  };
  // The cases cover JSON with key order kept, JSON(nullptr), a POST with no body (Content-Length
  // 0), a GET carrying a body, form encoding and a raw body.
  const Case cases[] = {
      {"json keeps key order",
       [&] {
         // JSON(...) returns an lvalue, so the builder is moved out to return it by value.
         // ordered_json keeps insertion order, and the 15 bytes of JSON plus the trailing newline
         // give Content-Length 16.
         return std::move(
             cli_.Post(URL("/echo")).JSON(nlohmann::ordered_json{{"b", 1}, {"a", "x"}}));
       },
       "POST", "application/json; charset=utf-8", "{\"b\":1,\"a\":\"x\"}\n", "16"},
      {"json without a value", [&] { return std::move(cli_.Post(URL("/echo")).JSON(nullptr)); },
       "POST", "application/json; charset=utf-8", "", "0"},
      {"post without a body", [&] { return cli_.Post(URL("/echo")); }, "POST", "", "", "0"},
      {"get with a body",
       [&] {
         // A GET may carry a body; the transport sends it and keeps GET as the method.
         return std::move(cli_.Get(URL("/echo")).JSON(nlohmann::ordered_json{{"hostName", "r1"}}));
       },
       "GET", "application/json; charset=utf-8", "{\"hostName\":\"r1\"}\n", "18"},
      {"form",
       [&] {
         // Form keys come out sorted (a before b), with the values in the given order. A space
         // becomes "+" and "&" becomes "%26", so "a=x+y&a=%26&b=2" is 15 bytes.
         return std::move(cli_.Post(URL("/echo")).Form({{"b", {"2"}}, {"a", {"x y", "&"}}}));
       },
       "POST", "application/x-www-form-urlencoded", "a=x+y&a=%26&b=2", "15"},
      {"raw body", [&] { return std::move(cli_.Put(URL("/echo")).Body("raw")); }, "PUT", "", "raw",
       "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake keeps every request, so it is cleared for each case to make reqs[0] belong to this
    // case.
    fake_.ClearRequests();
    // ToString sends the request; has_value means the exchange succeeded.
    ASSERT_TRUE(c.build().ToString().has_value());
    auto reqs = fake_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].content_type, c.content_type);
    EXPECT_EQ(reqs[0].body, c.body);
    // The fake's header map is looked up by lower-case name.
    EXPECT_EQ(reqs[0].headers["content-length"], c.content_length);
  }
}

// Query parameters are sorted by key and percent-encoded as UTF-8. "é" becomes %C3%A9, and "&" and
// "=" are escaped so they cannot split pairs.
TEST_F(RequestTest, QueryIsSortedAndEncoded) {
  fake_.On("/q", Text(200, "{}"));
  ASSERT_TRUE(cli_.Get(URL("/q")).Query({{"z", {"1"}}, {"a", {"x y", "é&="}}}).ToString());
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].raw_query, "a=x+y&a=%C3%A9%26%3D&z=1");
  // A query on a GET adds no body.
  EXPECT_EQ(reqs[0].body, "");
}

// SetHeader canonicalises keys, so "x-custom-KEY" and "X-Custom-Key" are one header and the later
// value replaces the earlier one. SetBasicAuth base64-encodes "user:pass" into Authorization.
TEST_F(RequestTest, HeadersAreCanonicalAndBasicAuthIsEncoded) {
  fake_.On("/h", Text(200, "{}"));
  Request req = cli_.Get(URL("/h"));
  req.SetHeader("x-custom-KEY", "one")
      .SetHeader("X-Custom-Key", "two")
      .SetBasicAuth("user", "pass");
  // GetHeader shows the header map before sending, with a single value left under the canonical
  // key.
  EXPECT_EQ(req.GetHeader(),
            (Header{{"Authorization", {"Basic dXNlcjpwYXNz"}}, {"X-Custom-Key", {"two"}}}));
  ASSERT_TRUE(req.ToString());
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["x-custom-key"], "two");
  EXPECT_EQ(reqs[0].headers["authorization"], "Basic dXNlcjpwYXNz");
}

// FileWithFields sends the file as the first part, then one part per field sorted by key, each
// carrying only its first value.
TEST_F(RequestTest, MultipartCarriesTheFileThenTheFields) {
  fake_.On("/upload", Text(200, "{}"));
  // Nine bytes with an embedded NUL, so the content is sent as binary and not as a C string.
  std::istringstream file(std::string("ROM\0bytes", 9));
  ASSERT_TRUE(cli_.Post(URL("/upload"))
                  .FileWithFields("filename", "update.bin", file,
                                  {{"token", {"t1", "t2"}}, {"iDefPath", {"1"}}})
                  .ToString());
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_THAT(reqs[0].content_type, StartsWith("multipart/form-data; boundary="));
  ASSERT_EQ(reqs[0].parts.size(), 3u);
  EXPECT_EQ(reqs[0].parts[0].name, "filename");
  EXPECT_EQ(reqs[0].parts[0].file_name, "update.bin");
  // File parts default to application/octet-stream.
  EXPECT_EQ(reqs[0].parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(reqs[0].parts[0].data, std::string("ROM\0bytes", 9));
  // A field sends its first value only.
  EXPECT_EQ(reqs[0].parts[1].name, "iDefPath");
  EXPECT_EQ(reqs[0].parts[1].data, "1");
  EXPECT_EQ(reqs[0].parts[2].name, "token");
  EXPECT_EQ(reqs[0].parts[2].data, "t1");
  // Field parts carry no file name.
  EXPECT_EQ(reqs[0].parts[2].file_name, "");
}

// FileSource sends a file's bytes as they were when it was opened, read through the descriptor it
// holds. This covers whole files, sections of another descriptor, files that shrink, and open
// errors.
TEST_F(RequestTest, FileSourcePartIsStreamedFromTheOpenedFile) {
  fake_.On("/upload", Text(200, "{}"));
  tests::support::TempDir dir("request");
  const std::string path = (dir.path() / "update.bin").string();
  // Larger than any one read of the transport, and not a repeating pattern.
  std::string content;
  // Byte i is i*7919 mod 251; for example, byte 1 is 7919 - 31*251 = 138, and every value stays
  // below 251.
  for (uint32_t i = 0; i < 300000; ++i) content += static_cast<char>(i * 7919u % 251u);
  std::ofstream(path, std::ios::binary) << content;

  // Open keeps its own descriptor, so renaming another file over the path later does not change
  // what is read.
  auto file = FileSource::Open(path);
  ASSERT_TRUE(file) << file.error().Message();
  // size() is fixed at open time; the transport's ReadPart reads up to it with pread on the held
  // descriptor.
  EXPECT_EQ((*file)->size(), content.size());
  // Renaming another file over the path does not change what is sent.
  std::ofstream(path + ".new", std::ios::binary) << "other";
  // Replacing the directory entry leaves the opened file in place, so the original 300000 bytes
  // are still sent.
  std::filesystem::rename(path + ".new", path);
  ASSERT_TRUE(cli_.Post(URL("/upload"))
                  .FileWithFields("filename", "u.bin", *file, {{"k", {"v"}}})
                  .ToString());
  auto reqs = fake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].parts.size(), 2u);
  EXPECT_EQ(reqs[0].parts[0].file_name, "u.bin");
  EXPECT_EQ(reqs[0].parts[0].content_type, "application/octet-stream");
  // EXPECT_TRUE on == keeps a failure from printing 300000 bytes.
  EXPECT_TRUE(reqs[0].parts[0].data == content);
  EXPECT_EQ(reqs[0].parts[1].name, "k");
  EXPECT_EQ(reqs[0].parts[1].data, "v");

  // A section of an open file: only its bytes, read through a descriptor of its own.
  fake_.ClearRequests();
  {
    std::ofstream(path + ".2", std::ios::binary) << content;
    platform::file::Fd section_fd(::open((path + ".2").c_str(), O_RDONLY));
    // A section of 150000 bytes starting at offset 70000; reads use pread at offset() plus the
    // position, so the passed descriptor's file position does not matter.
    auto section = FileSource::Section(section_fd.get(), 70000, 150000, path + ".2");
    ASSERT_TRUE(section) << section.error().Message();
    section_fd.Reset();  // the section keeps its own
    ASSERT_TRUE(cli_.Post(URL("/upload")).FileWithFields("file", "part", *section, {}).ToString());
    ASSERT_EQ(fake_.Requests().size(), 1u);
    ASSERT_EQ(fake_.Requests()[0].parts.size(), 1u);
    EXPECT_TRUE(fake_.Requests()[0].parts[0].data == content.substr(70000, 150000));
  }

  // A file cut short after it was opened cannot fill the announced length.
  fake_.ClearRequests();
  // Opened at full size, then truncated to 2 bytes. pread returns 0 before the announced length is
  // reached, so ReadPart marks a short read and aborts. RoundTrip reports that ahead of libcurl's
  // own error.
  auto cut = FileSource::Open(path);
  ASSERT_TRUE(cut);
  std::filesystem::resize_file(path, 2);
  EXPECT_EQ(
      cli_.Post(URL("/upload")).FileWithFields("f", "u.bin", *cut, {}).ToString().error().Message(),
      "http execute request: multipart file shorter than when it was opened");

  // Open errors name the path and the errno text; a directory is refused with "invalid argument".
  EXPECT_EQ(FileSource::Open(path + ".missing").error().Message(),
            "open " + path + ".missing: no such file or directory");
  EXPECT_EQ(FileSource::Open(dir.path().string()).error().Message(),
            "open " + dir.path().string() + ": invalid argument");
}

// A stream whose every read fails.
struct BrokenBuf : std::streambuf {
  // Throwing from underflow makes the stream's first read fail, which File reports as a read error
  // while the request is being built.
  int_type underflow() override { throw std::ios_base::failure("disk error"); }
};

// Errors found while building (a failed setter, a bad ToJSON target, an invalid header or URL)
// stop the request before anything is sent, so the fake must see no request.
TEST_F(RequestTest, FailuresBeforeSendingSendNothing) {
  BrokenBuf buf;
  std::istream broken(&buf);
  Named named;
  // Used only to pass a Named** to ToJSON.
  Named* named_ptr = &named;
  struct Case {
    std::string name;
    std::function<platform::Error()> run;
    std::string want;
  };
  // ToJSON rejects a non-pointer, a null pointer and a pointer to a pointer, each with its own
  // message, before sending.
  const Case cases[] = {
      {"failed setter",
       [&] { return cli_.Post(URL("/x")).File("f", "a.bin", broken).ToJSON(&named); },
       "copy file: read error"},
      {"failed setter stays when later setters succeed",
       [&] {
         // The first failure sticks to the builder: later setters that succeed do not clear it.
         return cli_.Post(URL("/x")).File("f", "a.bin", broken).SetHeader("A", "b").ToJSON(&named);
       },
       "copy file: read error"},
      {"not a pointer", [&] { return cli_.Get(URL("/x")).ToJSON(named); },
       "needs a pointer to a value"},
      {"null pointer", [&] { return cli_.Get(URL("/x")).ToJSON(static_cast<Named*>(nullptr)); },
       "needs a pointer to a value"},
      {"pointer to a pointer", [&] { return cli_.Get(URL("/x")).ToJSON(&named_ptr); },
       "a pointer to a pointer is not allowed"},
      {"header value with a line break",
       [&] { return cli_.Get(URL("/x")).SetHeader("X-A", "a\r\nInjected: 1").ToJSON(&named); },
       "http new request: invalid header field for \"X-A\""},
      {"not a URL", [&] { return cli_.Get("http://exa mple/x").ToJSON(&named); },
       "http new request: Bad hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run().Message(), c.want);
  }
  // None of the cases reached the fake.
  EXPECT_TRUE(fake_.Requests().empty());
}

// WithTimeout bounds the whole exchange (CURLOPT_TIMEOUT_MS in the transport), not just the
// connect. A 3 s reply delay against a 200 ms limit fails well under 2 s.
TEST_F(RequestTest, TimeOutCoversTheWholeExchange) {
  Reply slow = Text(200, R"({"name":"late"})");
  slow.delay = 3s;
  fake_.On("/slow", slow);
  Client quick = NewClient({WithTimeout(200ms)});
  auto start = std::chrono::steady_clock::now();
  Named got;
  EXPECT_EQ(quick.Get(URL("/slow")).ToJSON(&got).Message(),
            "http execute request: Timeout was reached");
  // The 2 s bound shows the client gave up on its own instead of waiting out the 3 s delay.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Binding to port 0 on loopback gets a free port; the socket is closed without listening, so a
// connect there is refused.
TEST_F(RequestTest, UnreachablePeerIsAnExecuteError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  // getsockname reports the port the kernel picked.
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  close(fd);  // nothing listens there now
  Named got;
  platform::Error err =
      cli_.Get(fmt::format("http://127.0.0.1:{}/x?token=tok", ntohs(addr.sin_port))).ToJSON(&got);
  EXPECT_EQ(err.Message(), "http execute request: Couldn't connect to server");
  // Is matches the ErrExecute kind, which lets callers tell transport failures apart from status
  // errors.
  EXPECT_TRUE(err.Is(ErrExecute()));
}

// A stop requested after 100 ms aborts the exchange. The transport's progress callback returns
// non-zero, libcurl reports an abort by callback, and ErrorText maps that to "context canceled".
TEST_F(RequestTest, StoppedContextAbandonsTheExchange) {
  Reply slow = Text(200, "{}");
  slow.delay = 3s;
  fake_.On("/slow", slow);
  std::stop_source stop;
  // stop is declared first, so the jthread is joined before stop is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = cli_.Get(URL("/slow")).WithContext(stop.get_token()).ToString();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "http execute request: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(RequestTest, ConnectionsAreKeptAliveAndSharedSafely) {
  fake_.On("/n", Text(200, R"({"name":"n"})"));
  for (int i = 0; i < 5; ++i) {
    Named got;
    ASSERT_FALSE(cli_.Get(URL("/n")).ToJSON(&got));
  }
  // Five requests use one connection, because the pooled handle keeps its connection across
  // curl_easy_reset.
  EXPECT_EQ(fake_.Connections(), 1);

  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          Named got;
          // ToJSON's error is true on failure, so an error and a wrong name both count as
          // failures.
          if (cli_.Get(URL("/n")).ToJSON(&got) || got.name != "n") ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  // 5 sequential requests plus 8 threads × 20 = 165.
  EXPECT_EQ(fake_.Requests().size(), 165u);
  // One pooled handle per thread at most, each reusing its connection.
  EXPECT_LE(fake_.Connections(), 9);
}

// Counts this process's open descriptors by listing /proc/self/fd. The iterator's own descriptor
// is counted each time, so it cancels out when two counts are subtracted.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Twenty peers and three rounds use a new client per request over one shared transport. Each peer
// still sees one connection, because connections live in the transport's caches, picked by
// host:port, and not in clients or handles.
TEST_F(RequestTest, SharedTransportKeepsOneConnectionPerPeerForAllItsClients) {
  std::vector<std::unique_ptr<HttpFake>> peers;
  for (int i = 0; i < 20; ++i) {
    peers.push_back(std::make_unique<HttpFake>());
    peers.back()->On("/n", Text(200, R"({"name":"n"})"));
  }
  // max_idle_handles = 4 caps the handles kept between exchanges; it does not limit connections.
  auto shared = NewSharedTransport({.max_idle_handles = 4});
  // The baseline is taken after the peers exist, so their listening sockets are excluded.
  const int before = OpenDescriptors();
  // A client per peer and request, as the recorder clients come and go.
  for (int round = 0; round < 3; ++round) {
    for (auto& peer : peers) {
      Client cli = NewClient({WithTimeout(5s), WithTransport(shared)});
      Named got;
      ASSERT_FALSE(cli.Get(fmt::format("http://{}/n", peer->Address())).ToJSON(&got));
    }
  }
  for (auto& peer : peers) EXPECT_EQ(peer->Connections(), 1);
  // Per peer our kept connection and the fake's end of it; the one handle's wake-up pair.
  EXPECT_LE(OpenDescriptors() - before, 2 * 20 + 2);

  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      // Thread t talks only to peer t, so peers 0 to 7 each get 20 requests from short-lived
      // clients.
      threads.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          Client cli = NewClient({WithTransport(shared)});
          Named got;
          if (cli.Get(fmt::format("http://{}/n", peers[t]->Address())).ToJSON(&got) ||
              got.name != "n") {
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures, 0);
  int connections = 0;
  // Summed over all 20 peers after the threaded round: still one connection each.
  for (auto& peer : peers) connections += peer->Connections();
  // Handles come and go (more threads than are kept); the connections stay.
  EXPECT_EQ(connections, 20);
}

// Running out of descriptors must give ErrLocalResources as well as ErrExecute, for both a
// client's own transport and a shared one. A refusal with descriptors to spare must not give
// ErrLocalResources.
TEST_F(RequestTest, LackOfDescriptorsIsALocalFailure) {
  struct Case {
    std::string name;
    Client cli;
  };
  Case cases[] = {{"own transport", cli_},
                  {"shared transport", NewClient({WithTransport(NewSharedTransport())})}};
  // With descriptors to spare, nothing listening there is the peer's failure. (This also makes
  // the handles beforehand, and warms the sanitizers' caches: they need a descriptor to look
  // at memory they have not seen.)
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Named got;
    // Nothing is expected to listen on loopback port 9, so the peer side refuses.
    platform::Error refused = c.cli.Get("http://127.0.0.1:9/x").ToJSON(&got);
    EXPECT_TRUE(refused.Is(ErrExecute()));
    EXPECT_FALSE(refused.Is(ErrLocalResources()));
  }

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  // Storage is reserved before descriptors run out, so nothing grows during the exhausted stretch.
  fillers.reserve(64);
  std::vector<platform::Error> errors;
  errors.reserve(std::size(cases));
  rlimit low = saved;
  // The soft limit is lowered to 16 above what is open now; the dup loop below then takes the
  // rest.
  low.rlim_cur = static_cast<rlim_t>(OpenDescriptors() + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // dup fails once the lowered limit is reached; every filler is kept so it can be closed later.
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  for (Case& c : cases) {
    Named got;
    // The transport's socket callback records EMFILE, and LocalShortage turns it into a local
    // failure.
    errors.push_back(c.cli.Get("http://127.0.0.1:9/x").ToJSON(&got));
  }
  // Descriptors and the limit are restored before any expectation is checked, so reporting and
  // later tests have descriptors again.
  for (int fd : fillers) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_THAT(errors[i].Message(), StartsWith("http execute request: "));
    EXPECT_TRUE(errors[i].Is(ErrLocalResources())) << errors[i].Message();
    EXPECT_TRUE(errors[i].Is(ErrExecute()));
  }
}

TEST_F(RequestTest, ProxyComesFromTheEnvironment) {
  HttpFake proxy;
  // A proxy receives the absolute URL as the request target, so the route is registered under it.
  proxy.On("http://recorder.test/sdk/x", Text(200, R"({"name":"via proxy"})"));
  unsetenv("NO_PROXY");
  unsetenv("no_proxy");
  setenv("http_proxy", fmt::format("http://{}", proxy.Address()).c_str(), 1);
  Named got;
  platform::Error err = NewClient().Get("http://recorder.test/sdk/x").ToJSON(&got);
  // Unset right after the call, so later tests see no proxy.
  unsetenv("http_proxy");
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(got.name, "via proxy");
}

// A transport that answers by itself and keeps what it was handed.
class CannedTransport : public RoundTripper {
 public:
  // Records the request the client built and returns a fixed 200 JSON reply without touching the
  // network.
  platform::Result<HTTPResponse> RoundTrip(const HTTPRequest& request) override {
    seen = request;
    HTTPResponse r;
    r.status = 200;
    r.body = R"({"name":"canned"})";
    return r;
  }
  // The last request given to RoundTrip; each call overwrites it.
  HTTPRequest seen;
};

// A transport given with WithTransport receives each request as built. The query is folded into
// the URL, and the client's timeout travels with each request.
TEST_F(RequestTest, GivenTransportCarriesEveryRequest) {
  auto transport = std::make_shared<CannedTransport>();
  // Options apply in order: the later time-out wins.
  Client cli =
      NewClient({WithTimeout(1s), WithTransport(transport), KeepAlive(1s), WithTimeout(7s)});
  Named got;
  // Query {k: v} on a URL without one gives "?k=v".
  ASSERT_FALSE(cli.Get("http://nowhere.test/a").Query({{"k", {"v"}}}).ToJSON(&got));
  EXPECT_EQ(got.name, "canned");
  EXPECT_EQ(transport->seen.method, "GET");
  EXPECT_EQ(transport->seen.url, "http://nowhere.test/a?k=v");
  // Of the two WithTimeout options, the later 7 s replaces the earlier 1 s.
  EXPECT_EQ(transport->seen.timeout, 7s);
}

// SafeExcerpt masks the values of secret-looking keys in JSON or query form, in any case. It cuts
// the text to max bytes and adds "..." when it cuts.
TEST(SafeExcerptTest, MasksSecretsAndBoundsTheText) {
  struct Case {
    std::string body;
    size_t max;
    std::string want;
  };
  // A worked cut: with max 20, the text stops right after "token": and the value is never shown.
  // "ab\xC3\xA9" with max 3 would end inside "é", so only "ab" is kept.
  const Case cases[] = {
      {R"({"token":"abc","name":"x"})", 512, R"({"token":"***","name":"x"})"},
      {R"({"Access_Token" : "a\"b", "refresh_token":"c"})", 512,
       R"({"Access_Token" : "***", "refresh_token":"***"})"},
      {R"({"password":123456,"serverPasswd":"p","client_secret":"s"})", 512,
       R"({"password":***,"serverPasswd":"***","client_secret":"***"})"},
      {R"({"session_key":"sk","appKey":"a","scope":"basic"})", 512,
       R"({"session_key":"***","appKey":"***","scope":"basic"})"},
      {"token=abc&page=2&pwd=x", 512, "token=***&page=2&pwd=***"},
      {"plain text", 512, "plain text"},
      {"abcdefgh", 4, "abcd..."},
      // A value that runs past the cut is masked all the same.
      {R"({"name":"n","token":"0123456789"})", 20, R"({"name":"n","token":...)"},
      // Never cut inside a UTF-8 sequence.
      {"ab\xC3\xA9", 3, "ab..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SafeExcerpt(c.body, c.max), c.want) << c.body;
  }
}

// Each dash-separated word gets an upper-case first letter and lower-case rest; a key with a space
// is returned unchanged.
TEST(CanonicalHeaderKeyTest, CapitalisesEachWord) {
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-a-b"), "X-A-B");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
}

}  // namespace
}  // namespace tools::request
