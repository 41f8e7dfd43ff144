// The chunked upload (precreate, blocks, create), share and file lookup.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "platform/text.h"
#include "platform/workerpool/pool.h"
#include "tools/codes/md5.h"
#include "tools/netdisk/json.h"
#include "tools/netdisk/netdisk.h"
#include "tools/request/json.h"

namespace tools::netdisk {

using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// Gives "op path: errno text", for example "open /tmp/a: <text>".
Error fileError(std::string_view op, const std::string& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, platform::ErrnoText(err)));
}

// Up to len bytes at offset; fewer only at the end of the file.
Result<size_t> readAt(int fd, char* data, size_t len, uint64_t offset, const std::string& path) {
  size_t got = 0;
  // pread may return fewer bytes than asked for, so the loop resumes at offset + got until len
  // bytes are read or end of file (n == 0). EINTR is retried, and any other failure ends the read.
  while (got < len) {
    const ssize_t n = ::pread(fd, data + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fileError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The whole-file MD5 and the block MD5s both take every byte: the whole-file one runs on a
// thread of its own, so the read costs about one MD5 of the file where two processors are
// free. Its threads never wait on anything but their own file's read.
platform::workerpool::Pool& sumPool() {
  // Shared by every newUploadFile call, each of which puts one Consume task on it for the length
  // of its read.
  static auto* const kPool = new platform::workerpool::Pool(32, "netdisk-sums");
  return *kPool;
}

// The read's chunks, handed from the reader to the whole-file digest: kSlots chunks of
// kChunk bytes, the reader at most kSlots chunks ahead.
class SumRing {
 public:
  // Because kChunk divides kBlockSize, each block boundary falls on a chunk boundary, which is
  // what makes the reader's in_block == kBlockSize test exact.
  static constexpr size_t kChunk = 1u << 20;  // divides kBlockSize
  static constexpr size_t kSlots = 6;

  SumRing() : buf_(new char[kSlots * kChunk]) {}

  // Chunk n uses slot n % kSlots. Chunk 7 reuses slot 1, which is only allowed after chunk 1 has
  // been digested.
  char* slot(size_t chunk) { return buf_.get() + (chunk % kSlots) * kChunk; }

  // The reader: waits for a free slot for chunk n.
  void WaitFree(size_t n) {
    std::unique_lock lock(mu_);
    // With kSlots 6, chunk 8 waits until consumed_ is at least 3, meaning chunk 2 is done.
    // consumed_ never passes n, so the unsigned subtraction cannot wrap.
    cv_.wait(lock, [&] { return n - consumed_ < kSlots; });
  }
  // The reader: chunk n holds len bytes (0: the read is over). Chunks come in order.
  void Filled(size_t n, size_t len) {
    std::lock_guard lock(mu_);
    // The length is stored under the lock before produced_ advances, so the digest never reads a
    // stale length.
    lens_[n % kSlots] = len;
    produced_ = n + 1;
    cv_.notify_all();
  }
  // The digest: every chunk, in order.
  void Consume(tools::codes::Md5Digest& whole) {
    // The length is read under the lock, but the slot is hashed outside it so the reader can keep
    // filling other slots. The slot is released through consumed_ only after hashing.
    for (size_t n = 0;; ++n) {
      size_t len;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return produced_ > n; });
        len = lens_[n % kSlots];
      }
      // The end mark returns without advancing consumed_; no reader is waiting by then.
      if (len == 0) return;
      whole.Update(slot(n), len);
      std::lock_guard lock(mu_);
      consumed_ = n + 1;
      cv_.notify_all();
    }
  }

 private:
  std::unique_ptr<char[]> buf_;
  std::mutex mu_;  // guards the counters and lens_
  std::condition_variable cv_;
  size_t produced_ = 0;  // chunks filled
  size_t consumed_ = 0;  // chunks the whole-file digest is done with
  size_t lens_[kSlots] = {};
};

std::string jsonList(const std::vector<std::string>& items) {
  // An empty list travels as null, as the open API's own clients send it.
  if (items.empty()) return "null";
  return nlohmann::json(items).dump();
}

}  // namespace

// An unset File gives "invalid argument"; otherwise the error is the close errno's text.
Error UploadFile::Close() {
  if (!File) return Error("invalid argument");
  if (int err = File.Close(); err != 0) return Error(platform::ErrnoText(err));
  return {};
}

// Opens the file and reads it once in kChunk pieces, building three sums as it goes. These are the
// MD5 of the first kSliceSize bytes, one MD5 per kBlockSize block (the last may be short), and the
// whole-file MD5, which runs on the side thread through SumRing.
Result<UploadFile> newUploadFile(const std::string& local_path, const std::string& net_path) {
  UploadFile f;
  f.NetPath = net_path;
  f.File = platform::file::Fd(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!f.File) return Fail(fileError("open", local_path, errno));
  struct stat st {};
  if (::fstat(f.File.get(), &st) != 0) return Fail(fileError("stat", local_path, errno));
  // Refuses non-regular files; Size is taken from st_size.
  if (!S_ISREG(st.st_mode)) return Fail(fmt::format("read {}: not a regular file", local_path));
  f.Size = static_cast<uint64_t>(st.st_size);
  // Only a hint to the kernel's read-ahead; the read works without it.
  (void)::posix_fadvise(f.File.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

  tools::codes::Md5Digest whole;
  tools::codes::Md5Digest block;
  tools::codes::Md5Digest slice;
  SumRing ring;
  platform::Error read_error;
  uint64_t in_block = 0;
  {
    // side.Wait() runs before ring and whole leave scope. That matters because the task holds
    // references to both.
    platform::workerpool::Batch side(sumPool(), 1);
    side.Add([&] { ring.Consume(whole); });
    size_t n = 0;
    for (;; ++n) {
      ring.WaitFree(n);
      char* data = ring.slot(n);
      auto got = readAt(f.File.get(), data, SumRing::kChunk, n * SumRing::kChunk, local_path);
      // A read error ends the loop like end of file (len 0). The digest still gets its end mark
      // and the side thread is joined before the error is returned.
      if (!got) read_error = got.error();
      const size_t len = got ? *got : 0;
      if (len == 0) break;
      // Only chunks that start below kSliceSize feed the slice, and the last of them is cut at
      // kSliceSize. A shorter file gives the slice all of its bytes.
      if (n * SumRing::kChunk < kSliceSize) {
        slice.Update(data, std::min<size_t>(len, kSliceSize - n * SumRing::kChunk));
      }
      block.Update(data, len);
      in_block += len;
      if (in_block == kBlockSize) {
        f.BlockList.push_back(block.Hex());
        block.Reset();
        in_block = 0;
      }
      // The digest takes the chunk once the reader is done with it.
      ring.Filled(n, len);
      // A short chunk means end of file, so n moves past it for the end mark. Example: a 1.5 MiB
      // file puts 0.5 MiB in chunk 1, then sends the end mark as chunk 2. A file of exactly 2 MiB
      // loops once more, reads 0 at chunk 2 and breaks there.
      if (len < SumRing::kChunk) {
        ++n;
        break;
      }
    }
    // The end, for the digest.
    ring.WaitFree(n);
    ring.Filled(n, 0);
    side.Wait();
  }
  if (read_error) return Fail(read_error);
  // Adds the short last block. An empty file ends with no blocks, and jsonList sends null for it.
  if (in_block > 0) f.BlockList.push_back(block.Hex());
  // An empty hex string from a digest is taken as a failed digest.
  for (const auto& b : f.BlockList) {
    if (b.empty()) return Fail("md5: digest failed");
  }
  f.SliceMD5 = slice.Hex();
  f.MD5 = whole.Hex();
  if (f.MD5.empty() || f.SliceMD5.empty()) return Fail("md5: digest failed");
  // The file may have changed size since it was measured; the sums are what was read.
  return f;
}

// Sends the size, the three sums and the block list. The reply's UploadID and BlockList drive
// UploadFile. The rtype and autoinit values are sent as they stand.
Result<PreCreateResponse> NetdiskClient::PreCreate(std::string_view access_token,
                                                   const tools::netdisk::UploadFile& file) {
  PreCreateResponse resp;
  Error err = client_->Post(rest_ + "/rest/2.0/xpan/file")
                  .WithResponseWhenFail()
                  .SetHeader("User-Agent", user_agent_)
                  .Query({{"method", {"precreate"}}, {"access_token", {std::string(access_token)}}})
                  .Form({{"path", {file.NetPath}},
                         {"size", {std::to_string(file.Size)}},
                         {"isdir", {"0"}},
                         {"autoinit", {"1"}},
                         {"block_list", {jsonList(file.BlockList)}},
                         {"rtype", {"3"}},
                         {"content-md5", {file.MD5}},
                         {"slice-md5", {file.SliceMD5}}})
                  .ToJSON(&resp);
  if (Error e = resp.Error(err)) return Fail(e);
  return resp;
}

// Sends one block as part `part` through block_client_, which has the block timeout, and hands
// stop to the request. The body is a "file" field named after net_path. The reply's MD5 is checked
// by the caller.
Result<UploadResponse> NetdiskClient::Upload(std::stop_token stop, std::string_view access_token,
                                             std::string_view upload_id, std::string_view net_path,
                                             int64_t part,
                                             std::shared_ptr<const request::FileSource> block) {
  UploadResponse resp;
  Error err = block_client_->Post(upload_ + "/rest/2.0/pcs/superfile2")
                  .WithResponseWhenFail()
                  .WithContext(std::move(stop))
                  .Query({{"method", {"upload"}},
                          {"access_token", {std::string(access_token)}},
                          {"type", {"tmpfile"}},
                          {"uploadid", {std::string(upload_id)}},
                          {"path", {std::string(net_path)}},
                          {"partseq", {std::to_string(part)}}})
                  .FileWithFields("file", std::string(net_path), std::move(block), {})
                  .ToJSON(&resp);
  if (Error e = resp.Error(err)) return Fail(e);
  return resp;
}

// Commits the upload under upload_id, repeating the path, size and block list from PreCreate. The
// other form fields are sent as fixed values.
Result<CreateResponse> NetdiskClient::Create(std::string_view access_token,
                                             std::string_view upload_id,
                                             const tools::netdisk::UploadFile& file) {
  CreateResponse resp;
  Error err = client_->Post(rest_ + "/rest/2.0/xpan/file")
                  .WithResponseWhenFail()
                  .Query({{"method", {"create"}}, {"access_token", {std::string(access_token)}}})
                  .Form({{"path", {file.NetPath}},
                         {"size", {std::to_string(file.Size)}},
                         {"isdir", {"0"}},
                         {"uploadid", {std::string(upload_id)}},
                         {"rtype", {"0"}},
                         {"local_ctime", {"0"}},
                         {"local_mtime", {"0"}},
                         {"zip_quality", {"0"}},
                         {"zip_sign", {""}},
                         {"is_revision", {"0"}},
                         {"mode", {"0"}},
                         {"exif_info", {""}},
                         {"block_list", {jsonList(file.BlockList)}}})
                  .ToJSON(&resp);
  if (Error e = resp.Error(err)) return Fail(e);
  return resp;
}

// Runs newUploadFile, PreCreate, one Upload per listed part in list order, and then Create. Any
// failure stops the sequence.
Result<CreateResponse> NetdiskClient::UploadFile(std::stop_token stop,
                                                 std::string_view access_token,
                                                 const std::string& local_path,
                                                 const std::string& net_path) {
  auto file = newUploadFile(local_path, net_path);
  if (!file) return Fail(file.error());
  auto pre = PreCreate(access_token, *file);
  if (!pre) return Fail(pre.error());

  // Entry k of the list names block k, sent with its own bytes as part k.
  const int64_t blocks = static_cast<int64_t>(file->BlockList.size());
  // An empty list from PreCreate means every block, from 0 to blocks-1. Each index is checked
  // before anything is sent; with 3 blocks, the list [0,3] fails with "block 3 of a file of 3
  // blocks", and [1,1] fails as listed twice.
  std::vector<int64_t> parts = pre->BlockList;
  if (parts.empty()) {
    for (int64_t k = 0; k < blocks; ++k) parts.push_back(k);
  }
  std::set<int64_t> seen;
  for (int64_t k : parts) {
    if (k < 0 || k >= blocks) {
      return Fail(fmt::format("precreate block_list: block {} of a file of {} blocks", k, blocks));
    }
    if (!seen.insert(k).second) {
      return Fail(fmt::format("precreate block_list: block {} listed twice", k));
    }
  }

  for (int64_t k : parts) {
    if (stop.stop_requested()) return Fail("context canceled");
    // The last block gets the remainder. For example, Size 2.5 blocks gives block 2 half a block.
    const uint64_t offset = static_cast<uint64_t>(k) * kBlockSize;
    auto block = request::FileSource::Section(
        file->File.get(), offset, std::min<uint64_t>(kBlockSize, file->Size - offset), local_path);
    if (!block) return Fail(block.error());
    auto up = Upload(stop, access_token, pre->UploadID, net_path, k, std::move(*block));
    if (!up) return Fail(up.error());
    // The server's MD5 for each block must match the local sum, or the upload stops before Create.
    if (up->MD5 != file->BlockList[static_cast<size_t>(k)]) return Fail("MD5 校验失败");
  }
  // Checking once more after the last block keeps a cancel from still committing the file.
  if (stop.stop_requested()) return Fail("context canceled");
  return Create(access_token, pre->UploadID, *file);
}

// fsid_list goes as a JSON array in the form, and appid is the app key.
Result<ShareResponse> NetdiskClient::Share(std::string_view access_token, const ShareRequest& req) {
  ShareResponse resp;
  Error err = client_->Post(rest_ + "/apaas/1.0/share/set")
                  .WithResponseWhenFail()
                  .SetHeader("User-Agent", user_agent_)
                  .Query({{"appid", {AppKey}},
                          {"access_token", {std::string(access_token)}},
                          {"product", {"netdisk"}}})
                  .Form({{"period", {std::to_string(req.Period)}},
                         {"pwd", {req.Pwd}},
                         {"remark", {req.Remark}},
                         {"ticket", {req.Ticket}},
                         {"fsid_list", {nlohmann::json(req.FsidList).dump()}}})
                  .ToJSON(&resp);
  if (Error e = resp.Error(err)) return Fail(e);
  return resp;
}

Result<MetaResponse> NetdiskClient::FileExists(std::string_view access_token,
                                               std::string_view file_id) {
  // Parses the whole id as an unsigned decimal. "12a" is reported as invalid syntax and a value
  // too large for 64 bits as out of range. A valid id is sent as a one-element array, so 123
  // becomes "[123]".
  uint64_t id = 0;
  auto [end, ec] = std::from_chars(file_id.data(), file_id.data() + file_id.size(), id);
  if (file_id.empty() || ec != std::errc() || end != file_id.data() + file_id.size()) {
    return Fail(fmt::format(
        "parse file id {}: {}", platform::Quote(file_id),
        ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
  }
  MetaResponse resp;
  Error err = client_->Get(rest_ + "/rest/2.0/xpan/multimedia")
                  .WithResponseWhenFail()
                  .SetHeader("User-Agent", user_agent_)
                  .Query({{"method", {"filemetas"}},
                          {"access_token", {std::string(access_token)}},
                          {"fsids", {fmt::format("[{}]", id)}}})
                  .ToJSON(&resp);
  if (Error e = resp.Error(err)) return Fail(e);
  return resp;
}

}  // namespace tools::netdisk
