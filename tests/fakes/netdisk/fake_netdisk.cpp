/*
 * Plays a cloud-disk service for tests, on top of an HttpFake whose per-path handlers are all
 * registered in the constructor. A client first swaps a code from IssueCode (or any code, if
 * allowed) for tokens, then precreates an upload to get its id and the block indices to send. It
 * posts each block to the upload path, where the block's md5 and size are recorded, and then calls
 * create, which checks every block against the precreated list before storing a File that the
 * file-metas and share calls can see. All state (codes, tokens, accounts, uploads, files and the
 * test's injections, delays and hold) is shared under mu_. next_ is one counter for codes, tokens,
 * upload ids and share ids.
 */
#include "tests/fakes/netdisk/fake_netdisk.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "tools/codes/md5.h"

namespace tests::fakes::netdisk {

namespace {

using nlohmann::json;
using Form = std::multimap<std::string, std::string>;

// Block size, 4 MiB (4194304 bytes): precreate derives the block count from it, and upload rejects
// a block larger than it.
constexpr uint64_t kBlock = 4u << 20;

// Only lower-case hex is accepted, so an upper-case digest of the right length fails every check
// that uses this.
bool IsMd5(const std::string& s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A missing key reads as "", so callers cannot tell an absent field from an empty one.
std::string Get(const Form& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? "" : it->second;
}

// The whole string must be plain unsigned decimal: "", "12a", "-1" and values past uint64_t give
// nullopt, while "4194305" gives 4194305.
std::optional<uint64_t> Decimal(const std::string& s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Keeps Reply's default content type and zero delay; callers add a delay through withDelay.
Reply JSONReply(const json& body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

// Seconds since the epoch with "0001" appended, so two calls in the same second give the same id.
std::string RequestID() { return std::to_string(std::time(nullptr)) + "0001"; }

}  // namespace

Reply FakeNetdisk::Errno(int64_t errno_value, const std::string& errmsg, int status) {
  return JSONReply({{"errno", errno_value}, {"errmsg", errmsg}, {"request_id", RequestID()}},
                   status);
}

Reply FakeNetdisk::OAuthError(const std::string& error, const std::string& description,
                              int status) {
  return JSONReply({{"error", error}, {"error_description", description}}, status);
}

Reply FakeNetdisk::Body(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The body text is fixed whatever status is asked for.
Reply FakeNetdisk::Html(int status) {
  Reply r;
  r.status = status;
  r.content_type = "text/html";
  r.body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  return r;
}

// http_ is built from options_, so options_ must be constructed first. The handlers capture this,
// and each one takes mu_ itself.
FakeNetdisk::FakeNetdisk(Options options)
    : options_(std::move(options)), http_(options_.host, options_.port, options_.tls) {
  http_.RecordBodiesUpTo(options_.record_bodies_up_to);
  http_.On(kTokenPath, [this](const RecordedRequest& r) { return token(r); });
  http_.On(kNasPath, [this](const RecordedRequest& r) { return nas(r); });
  http_.On(kFilePath, [this](const RecordedRequest& r) { return file(r); });
  http_.On(kUploadPath, [this](const RecordedRequest& r) { return upload(r); });
  http_.On(kMultimediaPath, [this](const RecordedRequest& r) { return multimedia(r); });
  http_.On(kSharePath, [this](const RecordedRequest& r) { return share(r); });
}

// The code maps to the account until token exchanges it once.
std::string FakeNetdisk::IssueCode(const Account& account) {
  std::lock_guard lock(mu_);
  std::string code = fmt::format("code-{}", next_++);
  codes_[code] = account;
  return code;
}

std::vector<std::string> FakeNetdisk::AccessTokens() const {
  std::lock_guard lock(mu_);
  return access_order_;
}

std::vector<std::string> FakeNetdisk::RefreshTokens() const {
  std::lock_guard lock(mu_);
  return refresh_order_;
}

// times counts the replies still to be injected: a negative value never runs out, and 0 disables
// the injection. A new call replaces the earlier injection for path.
void FakeNetdisk::Inject(const std::string& path, Reply reply, int times) {
  std::lock_guard lock(mu_);
  injections_[path] = {std::move(reply), times};
}

void FakeNetdisk::Delay(const std::string& path, std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delays_[path] = delay;
}

// Resets only the test's knobs; accounts, tokens, uploads and files stay.
void FakeNetdisk::ClearInjections() {
  std::lock_guard lock(mu_);
  injections_.clear();
  delays_.clear();
  block_list_.reset();
  upper_md5_ = false;
  hold_ = std::chrono::milliseconds(0);
}

void FakeNetdisk::SetBlockList(std::optional<json> list) {
  std::lock_guard lock(mu_);
  block_list_ = std::move(list);
}

void FakeNetdisk::SetUpperCaseMD5(bool upper) {
  std::lock_guard lock(mu_);
  upper_md5_ = upper;
}

void FakeNetdisk::HoldUploads(std::chrono::milliseconds hold) {
  std::lock_guard lock(mu_);
  hold_ = hold;
}

int FakeNetdisk::MostUploadsAtOnce() const {
  std::lock_guard lock(mu_);
  return most_in_flight_;
}

int FakeNetdisk::UploadsInFlight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

std::vector<Upload> FakeNetdisk::Uploads() const {
  std::lock_guard lock(mu_);
  std::vector<Upload> out;
  for (const auto& [id, u] : uploads_) out.push_back(u);
  return out;
}

std::vector<File> FakeNetdisk::Files() const {
  std::lock_guard lock(mu_);
  std::vector<File> out;
  for (const auto& [id, f] : files_) out.push_back(f);
  return out;
}

bool FakeNetdisk::DeleteFile(uint64_t fs_id) {
  std::lock_guard lock(mu_);
  return files_.erase(fs_id) > 0;
}

// mu_ held by the callers below.
std::optional<Reply> FakeNetdisk::injected(const std::string& path) {
  // Checked before any validation, so an injected reply also takes the place of the auth error.
  // With times 2, two requests get it and the third is handled normally.
  auto it = injections_.find(path);
  if (it == injections_.end() || it->second.times == 0) return std::nullopt;
  Reply r = it->second.reply;
  if (it->second.times > 0) --it->second.times;
  return withDelay(path, std::move(r));
}

// Only replies routed through here get the path's delay; the upload hold is separate.
Reply FakeNetdisk::withDelay(const std::string& path, Reply reply) {
  if (auto it = delays_.find(path); it != delays_.end()) reply.delay = it->second;
  return reply;
}

// Only an access token in the query counts. Tokens are never removed from access_, so an older
// access token stays valid after a refresh.
const Account* FakeNetdisk::accountOf(const RecordedRequest& req) {
  auto q = req.query.find("access_token");
  if (q == req.query.end()) return nullptr;
  auto it = access_.find(q->second);
  if (it == access_.end()) return nullptr;
  return &accounts_[it->second];
}

// Both tokens share one counter value: uk 42 with next_ at 7 gives "fake-at-42-7" and
// "fake-rt-42-7". The order lists keep every token ever issued, oldest first.
Reply FakeNetdisk::issueTokens(int64_t uk) {
  const int64_t n = next_++;
  std::string at = fmt::format("fake-at-{}-{}", uk, n);
  std::string rt = fmt::format("fake-rt-{}-{}", uk, n);
  access_[at] = uk;
  refresh_[rt] = uk;
  access_order_.push_back(at);
  refresh_order_.push_back(rt);
  return JSONReply({{"expires_in", options_.expires_in},
                    {"refresh_token", rt},
                    {"access_token", at},
                    {"session_secret", ""},
                    {"session_key", ""},
                    {"scope", "basic netdisk"}});
}

// The client id, secret, grant and code are all read from the query string, not the body.
Reply FakeNetdisk::token(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  if (auto r = injected(kTokenPath)) return *r;
  auto q = [&](const char* key) { return Get(req.query, key); };
  if (q("client_id") != options_.app_key || q("client_secret") != options_.secret_key) {
    return withDelay(kTokenPath, OAuthError("invalid_client", "unknown client id", 401));
  }
  const std::string grant = q("grant_type");
  if (grant == "authorization_code") {
    const std::string code = q("code");
    auto it = codes_.find(code);
    // With accept_any_code, an unknown non-empty code that was never used gets a new account: with
    // next_ at 5, uk is 1005.
    if (it == codes_.end() && options_.accept_any_code && !code.empty() &&
        !used_codes_.contains(code)) {
      // A code of a local run: an account of its own.
      const int64_t uk = 1000 + next_++;
      it = codes_
               .emplace(code, Account{"百度用户" + code, "网盘用户" + code,
                                      "https://example.invalid/avatar.png", uk})
               .first;
    }
    if (it == codes_.end()) {
      return withDelay(kTokenPath,
                       OAuthError("invalid_grant", "invalid code , expired or revoked"));
    }
    // A code is used once. It is erased and remembered, so a second exchange of the same code gets
    // invalid_grant even with accept_any_code.
    Account a = it->second;
    codes_.erase(it);
    used_codes_.insert(code);
    // An account issued with uk 0 gets a fresh one of 2000 plus the counter.
    if (a.uk == 0) a.uk = 2000 + next_++;
    accounts_[a.uk] = a;
    return withDelay(kTokenPath, issueTokens(a.uk));
  }
  // Refresh tokens rotate. The old one is erased, so reusing it gets expired_token, while the
  // access token issued with it keeps working.
  if (grant == "refresh_token") {
    auto it = refresh_.find(q("refresh_token"));
    if (it == refresh_.end()) {
      return withDelay(kTokenPath, OAuthError("expired_token", "refresh token has been used"));
    }
    const int64_t uk = it->second;
    refresh_.erase(it);
    return withDelay(kTokenPath, issueTokens(uk));
  }
  return withDelay(kTokenPath, OAuthError("unsupported_grant_type", "unsupported grant type"));
}

Reply FakeNetdisk::nas(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  if (auto r = injected(kNasPath)) return *r;
  // The method is checked before the token, so a wrong method gets errno 2 even without a valid
  // token.
  if (Get(req.query, "method") != "uinfo") return withDelay(kNasPath, Errno(2, "invalid param"));
  const Account* a = accountOf(req);
  if (a == nullptr) return withDelay(kNasPath, Errno(-6, "Invalid Bduss"));
  return withDelay(kNasPath, JSONReply({{"avatar_url", a->avatar_url},
                                        {"baidu_name", a->baidu_name},
                                        {"errmsg", "succ"},
                                        {"errno", 0},
                                        {"netdisk_name", a->netdisk_name},
                                        {"request_id", RequestID()},
                                        {"uk", a->uk},
                                        {"vip_type", 0}}));
}

Reply FakeNetdisk::file(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  if (auto r = injected(kFilePath)) return *r;
  if (accountOf(req) == nullptr) return withDelay(kFilePath, Errno(-6, "Invalid Bduss"));
  // The body is read as an urlencoded form; the method comes from the query.
  const Form form = ParseQuery(req.body);
  const std::string method = Get(req.query, "method");
  if (method == "precreate") return withDelay(kFilePath, precreate(req, form));
  if (method == "create") return withDelay(kFilePath, create(req, form));
  return withDelay(kFilePath, Errno(2, "invalid param"));
}

Reply FakeNetdisk::precreate(const RecordedRequest&, const Form& form) {
  const std::string path = Get(form, "path");
  const auto size = Decimal(Get(form, "size"));
  // Besides a path starting with "/", a decimal size and two md5s, only isdir "0" and autoinit "1"
  // are accepted.
  if (path.empty() || !path.starts_with("/") || !size || Get(form, "isdir") != "0" ||
      Get(form, "autoinit") != "1" || !IsMd5(Get(form, "content-md5")) ||
      !IsMd5(Get(form, "slice-md5"))) {
    return Errno(2, "invalid param");
  }
  // Ceiling division: size 0 gives 0 blocks, 4194304 gives 1 and 4194305 gives 2.
  const uint64_t blocks = (*size + kBlock - 1) / kBlock;
  // Parsing does not throw; bad JSON gives a discarded value that fails both checks below. A
  // zero-size file takes a JSON null or an empty array, and any other file takes an array with
  // exactly one lower-case md5 per block.
  json list = json::parse(Get(form, "block_list"), nullptr, false);
  std::vector<std::string> md5s;
  if (list.is_null() && blocks == 0) {
    // An empty file has no blocks.
  } else if (list.is_array() && list.size() == blocks) {
    for (const auto& e : list) {
      if (!e.is_string() || !IsMd5(e.get<std::string>())) return Errno(2, "invalid param");
      md5s.push_back(e.get<std::string>());
    }
  } else {
    return Errno(2, "invalid param");
  }
  Upload u;
  // The counter is zero-padded to eight digits and followed by the current seconds.
  u.upload_id = fmt::format("N1-{:08}-{}", next_++, std::time(nullptr));
  u.path = path;
  u.size = *size;
  u.block_list = md5s;
  u.md5 = Get(form, "content-md5");
  // By default every block index from 0 up is asked for. A list set by SetBlockList replaces it as
  // is, whatever the block count.
  json wanted = json::array();
  for (uint64_t k = 0; k < blocks; ++k) wanted.push_back(k);
  if (block_list_) wanted = *block_list_;
  // Uploads are kept until the fake ends, including ones that are never created.
  uploads_[u.upload_id] = u;
  return JSONReply({{"errno", 0},
                    {"path", path},
                    {"uploadid", u.upload_id},
                    {"return_type", 1},
                    {"block_list", wanted},
                    {"request_id", RequestID()}});
}

Reply FakeNetdisk::create(const RecordedRequest&, const Form& form) {
  auto it = uploads_.find(Get(form, "uploadid"));
  if (it == uploads_.end()) return Errno(2, "invalid param");
  Upload& u = it->second;
  json list = json::parse(Get(form, "block_list"), nullptr, false);
  // An empty block list must come back as JSON null, so for a zero-size file "[]" fails here
  // although precreate accepted it. Otherwise the list must equal the precreated one exactly.
  const json expected = u.block_list.empty() ? json(nullptr) : json(u.block_list);
  // An unparsable size is nullopt, which never equals u.size.
  if (Get(form, "path") != u.path || Decimal(Get(form, "size")) != u.size || list != expected) {
    return Errno(2, "invalid param");
  }
  uint64_t total = 0;
  // Every block index must have been uploaded with the md5 that precreate named, or the reply is
  // errno 31363.
  for (size_t k = 0; k < u.block_list.size(); ++k) {
    auto p = u.parts.find(static_cast<int64_t>(k));
    if (p == u.parts.end()) return Errno(31363, "block miss in superfile2");
    if (p->second.md5 != u.block_list[k]) return Errno(31363, "block md5 mismatch");
    total += p->second.size;
  }
  // The uploaded block sizes must add up to the declared size: 4194304 plus 1 for a 4194305-byte
  // file.
  if (total != u.size) return Errno(31363, "size mismatch");
  u.created = true;
  // rtype 0 with a live file of the same path: the new file takes its place.
  for (auto f = files_.begin(); f != files_.end();) {
    f = f->second.path == u.path ? files_.erase(f) : std::next(f);
  }
  File f{next_fs_id_++, u.path, u.size, u.md5, u.block_list};
  files_[f.fs_id] = f;
  const auto now = static_cast<uint64_t>(std::time(nullptr));
  // Precreate ensured the path has a "/", so the name is the text after the last one.
  return JSONReply({{"errno", 0},
                    {"fs_id", f.fs_id},
                    {"md5", u.md5},
                    {"server_filename", u.path.substr(u.path.rfind('/') + 1)},
                    {"category", 1},
                    {"path", u.path},
                    {"size", u.size},
                    {"ctime", now},
                    {"mtime", now},
                    {"isdir", 0}});
}

// If several parts are named "file", the last one is used.
Reply FakeNetdisk::upload(const RecordedRequest& req) {
  const Part* file_part = nullptr;
  for (const auto& p : req.parts) {
    if (p.name == "file") file_part = &p;
  }
  // Hashed outside the lock: blocks of several uploads come at once.
  const std::string md5 = file_part ? tools::codes::Md5(file_part->data) : "";
  std::chrono::milliseconds hold;
  {
    std::lock_guard lock(mu_);
    hold = hold_;
    // The in-flight count rises before the hold and falls only after it. Blocks whose holds
    // overlap therefore all count toward the most at once.
    most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
  }
  // The sleep is not cut short by anything, including the fake's end.
  if (hold.count() > 0) std::this_thread::sleep_for(hold);
  std::lock_guard lock(mu_);
  --in_flight_;
  // The injection is checked after the hold, so injected replies are held too.
  if (auto r = injected(kUploadPath)) return *r;
  // This path reports a bad token with its own errno, 31045, unlike the other paths.
  if (accountOf(req) == nullptr) return withDelay(kUploadPath, Errno(31045, "user not exists"));
  auto it = uploads_.find(Get(req.query, "uploadid"));
  const auto part = Decimal(Get(req.query, "partseq"));
  if (Get(req.query, "method") != "upload" || Get(req.query, "type") != "tmpfile" ||
      it == uploads_.end() || !part || file_part == nullptr) {
    return withDelay(kUploadPath, Errno(2, "invalid param"));
  }
  Upload& u = it->second;
  // Both the query's path and the file part's file name must equal the precreated path.
  if (Get(req.query, "path") != u.path || file_part->file_name != u.path) {
    return withDelay(kUploadPath, Errno(31064, "file path error"));
  }
  // partseq must be below the precreated block count, so an upload with no blocks rejects every
  // part.
  if (*part >= u.block_list.size() || file_part->data.size() > kBlock) {
    return withDelay(kUploadPath, Errno(31364, "part out of range"));
  }
  // Sending a part again replaces its earlier md5 and size.
  u.parts[static_cast<int64_t>(*part)] = {md5, file_part->data.size()};
  std::string shown = md5;
  // Only the md5 shown in the reply is upper-cased. The stored md5 stays lower-case, so create
  // still matches it.
  if (upper_md5_) {
    std::transform(shown.begin(), shown.end(), shown.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  return withDelay(kUploadPath, JSONReply({{"md5", shown}, {"request_id", RequestID()}}));
}

Reply FakeNetdisk::multimedia(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  if (auto r = injected(kMultimediaPath)) return *r;
  if (accountOf(req) == nullptr) return withDelay(kMultimediaPath, Errno(-6, "Invalid Bduss"));
  // fsids is a JSON array in the query. An entry that is not an unsigned number fails the whole
  // request.
  json ids = json::parse(Get(req.query, "fsids"), nullptr, false);
  if (Get(req.query, "method") != "filemetas" || !ids.is_array()) {
    return withDelay(kMultimediaPath, Errno(2, "invalid param"));
  }
  json list = json::array();
  for (const auto& id : ids) {
    if (!id.is_number_unsigned()) return withDelay(kMultimediaPath, Errno(2, "invalid param"));
    auto f = files_.find(id.get<uint64_t>());
    // Unknown ids are skipped: with "[5,99]" and only file 5 stored, the list has one entry.
    if (f == files_.end()) continue;
    list.push_back({{"category", 1},
                    {"date_taken", 0},
                    {"dlink", ""},
                    {"filename", f->second.path.substr(f->second.path.rfind('/') + 1)},
                    {"fs_id", f->second.fs_id},
                    {"height", 0},
                    {"isdir", 0},
                    {"md5", f->second.md5},
                    {"oper_id", 0},
                    {"path", f->second.path},
                    {"server_ctime", 0},
                    {"server_mtime", 0},
                    {"size", f->second.size},
                    {"thumbs", {{"icon", ""}, {"url1", ""}, {"url2", ""}, {"url3", ""}}},
                    {"width", 0}});
  }
  return withDelay(kMultimediaPath, JSONReply({{"errno", 0},
                                               {"errmsg", "succ"},
                                               {"list", list},
                                               {"Names", json::object()},
                                               {"request_id", RequestID()}}));
}

// Checks the token, then that appid equals the app key and that product is "netdisk". The
// fsid_list in the body must be a non-empty JSON array, but its ids are not looked up in the
// stored files.
Reply FakeNetdisk::share(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  if (auto r = injected(kSharePath)) return *r;
  if (accountOf(req) == nullptr) return withDelay(kSharePath, Errno(-6, "Invalid Bduss"));
  if (Get(req.query, "appid") != options_.app_key || Get(req.query, "product") != "netdisk") {
    return withDelay(kSharePath, Errno(2, "invalid param"));
  }
  const Form form = ParseQuery(req.body);
  json ids = json::parse(Get(form, "fsid_list"), nullptr, false);
  if (!ids.is_array() || ids.empty()) return withDelay(kSharePath, Errno(2, "invalid param"));
  // The counter gives the share id, short URL and link. A missing or bad period reads as 0.
  const int64_t n = next_++;
  return withDelay(kSharePath,
                   JSONReply({{"errno", 0},
                              {"request_id", RequestID()},
                              {"show_msg", ""},
                              {"data",
                               {{"short_url", fmt::format("s{}", n)},
                                {"link", fmt::format("https://pan.example.invalid/s/{}", n)},
                                {"share_id", n},
                                {"period", Decimal(Get(form, "period")).value_or(0)},
                                {"pwd", Get(form, "pwd")},
                                {"remark", Get(form, "remark")}}}}));
}

}  // namespace tests::fakes::netdisk
