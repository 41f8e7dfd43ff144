/*
 * Tests for platform::file covering descriptor ownership, bounded file reads, directory listing,
 * tree removal and search that never follow links, and temp-file and atomic-replace writes. Each
 * test builds its fixture under a TempDir and checks the results on disk. Content reads back
 * through ReadFile itself, ModeOf reads permission bits with stat, and Names lists a directory.
 * Error checks compare the whole message text, in the form "<operation> <path>: <reason>", so any
 * change of wording in the library shows up here. The tree functions take a directory descriptor,
 * which each test first gets from OpenDir and passes as fd->get().
 */
#include "platform/file/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace platform::file {
namespace {

namespace fs = std::filesystem;
using tests::support::TempDir;

std::string Content(const fs::path& p) {
  // The bound is 1 << 20 = 1048576 bytes. A failure is recorded as a non-fatal expectation, and ""
  // is returned so the caller's own checks still run.
  auto got = ReadFile(p, 1 << 20);
  EXPECT_TRUE(got) << got.error().Message();
  return got.value_or("");
}

mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
  // file-type bits, so the result compares directly with values such as 0600.
  return st.st_mode & 07777;
}

// Entries of dir, to see that no temporary file is left behind.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  // Sorting makes the comparisons with expected vectors independent of the order the directory
  // returns its entries in.
  std::ranges::sort(names);
  return names;
}

// Moving an Fd hands the descriptor over and leaves the source empty, and only the last owner
// closes it. Release gives the descriptor up without closing it. Close can be called again on an
// empty Fd.
TEST(FdTest, ClosesOnceAndHandsOver) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    Fd a(raw);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    Fd c;
    c = std::move(b);
    EXPECT_EQ(c.get(), raw);
    // F_GETFD succeeding with FD_CLOEXEC shows that the descriptor is still open, with its flag
    // intact, after two moves.
    EXPECT_EQ(::fcntl(raw, F_GETFD), FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed with the last owner

  Fd released(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // After Release the caller owns the descriptor and must close it itself, as the next lines do.
  const int kept = released.Release();
  EXPECT_FALSE(released);
  EXPECT_EQ(::close(kept), 0);
  Fd closed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(closed.Close(), 0);
  EXPECT_FALSE(closed);
  // A second Close on an already closed Fd still reports 0, not an error.
  EXPECT_EQ(closed.Close(), 0);
}

// A 100000-byte file is read whole when the bound equals its size. With the bound one byte smaller
// (99999) the read fails, and the message names both sizes.
TEST(ReadFileTest, WholeFileUpToItsBound) {
  TempDir dir("file_");
  const fs::path file = dir.path() / "meta.json";
  const std::string big(100000, 'x');
  std::ofstream(file) << big;
  EXPECT_EQ(ReadFile(file, big.size()).value_or(""), big);
  auto over = ReadFile(file, big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "read " + file.string() + ": 100000 bytes, larger than 99999 bytes");

  // The kernel's own files say they are empty.
  auto cmdline = ReadFile("/proc/self/cmdline", 1 << 20);
  // A non-empty result from a file that reports itself as empty shows that the read does not stop
  // at the reported size.
  ASSERT_TRUE(cmdline) << cmdline.error().Message();
  EXPECT_FALSE(cmdline->empty());

  auto missing = ReadFile((dir.path() / "none").string(), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir.path() / "none").string() + ": no such file or directory");
  // Without Writer::kOthers a directory opens and fails only at the read, with the kernel's "is a
  // directory" text; the kOthers test below expects "not a regular file" instead.
  auto directory = ReadFile(dir.path().string(), 10);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "read " + dir.path().string() + ": is a directory");
}

// A tree others write may hold links and pipes where files belong: neither
// is read, and a pipe without a writer does not hold the reader.
TEST(ReadFileTest, FilesOthersWriteAreReadOnlyAsRegularFiles) {
  TempDir dir("file_");
  const fs::path file = dir.path() / "meta.json";
  std::ofstream(file) << "{}";
  const fs::path link = dir.path() / "link.json";
  fs::create_symlink(file, link);
  const fs::path pipe = dir.path() / "pipe.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);

  // With kOthers, an ordinary regular file still reads normally.
  EXPECT_EQ(ReadFile(file, 10, Writer::kOthers).value_or("-"), "{}");
  // Without kOthers, the default follows the link to its target.
  EXPECT_EQ(ReadFile(link, 10).value_or("-"), "{}");
  struct Case {
    fs::path path;
    std::string error;
  };
  // With kOthers, the link is refused already at open, while the pipe and the directory open and
  // are refused at the read by a file-type check.
  const Case cases[] = {
      {link, "open " + link.string() + ": too many levels of symbolic links"},
      {pipe, "read " + pipe.string() + ": not a regular file"},
      {dir.path(), "read " + dir.path().string() + ": not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = ReadFile(c.path, 10, Writer::kOthers);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// ListDir returns entries sorted by name with their d_type values, and a link is reported as a
// link, not as its target. The second round on the same descriptor shows that listing can be
// repeated.
TEST(DirTest, ListsEveryEntryInNameOrderAgainAndAgain) {
  TempDir dir("file_");
  fs::create_directories(dir.path() / "b-dir");
  std::ofstream(dir.path() / "c-file") << "x";
  fs::create_symlink("c-file", dir.path() / "a-link");
  auto fd = OpenDir(dir.path().string());
  ASSERT_TRUE(fd) << fd.error().Message();
  for (int round = 0; round < 2; ++round) {
    auto entries = ListDir(fd->get(), "the tree");
    ASSERT_TRUE(entries) << entries.error().Message();
    std::vector<std::pair<std::string, int>> got;
    for (const auto& e : *entries) got.emplace_back(e.name, e.type);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                       {"a-link", DT_LNK}, {"b-dir", DT_DIR}, {"c-file", DT_REG}}));
  }
  auto missing = OpenDir((dir.path() / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + (dir.path() / "none").string() + ": no such file or directory");
  // A regular file given to OpenDir fails at open with "not a directory".
  auto file = OpenDir((dir.path() / "c-file").string());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().Message(),
            "open " + (dir.path() / "c-file").string() + ": not a directory");
}

// A tree removed through its parent's descriptor takes nothing with it
// that only a link inside it names.
TEST(RemoveTreeTest, RemovesTheTreeAndNeverFollowsALink) {
  TempDir dir("file_");
  const fs::path tree = dir.path() / "tree", outside = dir.path() / "outside";
  fs::create_directories(tree / "a" / "b");
  fs::create_directories(outside / "sub");
  std::ofstream(tree / "top.mp4") << "x";
  std::ofstream(tree / "a" / "b" / "deep.mp4") << "x";
  std::ofstream(outside / "keep.mp4") << "x";
  std::ofstream(outside / "sub" / "keep.mp4") << "x";
  // Two links inside the tree point outside it, and a third link sits directly in the parent to be
  // removed by its own name.
  fs::create_directory_symlink(outside, tree / "to-dir");
  fs::create_symlink(outside / "keep.mp4", tree / "a" / "to-file");
  fs::create_directory_symlink(outside / "sub", dir.path() / "link-itself");
  auto fd = OpenDir(dir.path().string());
  ASSERT_TRUE(fd) << fd.error().Message();

  // RemoveTree returns an Error that tests false on success, as the failing case in the next test
  // shows by testing true.
  EXPECT_FALSE(RemoveTree(fd->get(), "tree", tree.string()));
  // symlink_status is used so that even a leftover dangling link at that name would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  // Everything under outside is still there, so the links inside the tree were removed as links
  // and nothing was removed through them.
  EXPECT_EQ(Names(outside), (std::vector<std::string>{"keep.mp4", "sub"}));
  EXPECT_EQ(Names(outside / "sub"), std::vector<std::string>{"keep.mp4"});
  // A link named itself goes as a link; a name gone already is no error.
  EXPECT_FALSE(RemoveTree(fd->get(), "link-itself", "link-itself"));
  EXPECT_TRUE(fs::exists(outside / "sub" / "keep.mp4"));
  EXPECT_FALSE(RemoveTree(fd->get(), "tree", "tree"));
  // Only outside remains, so both the tree and the top-level link are gone.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"outside"});
}

// "most" has kMaxRemoveDepth - 1 nested d directories, which with the named directory makes
// exactly kMaxRemoveDepth levels (256 according to the message) and is removed. "deeper" has one
// level more and fails.
TEST(RemoveTreeTest, NestingHasABound) {
  TempDir dir("file_");
  auto nest = [&](const std::string& name, int levels) {
    fs::path p = dir.path() / name;
    for (int i = 0; i < levels; ++i) p /= "d";
    fs::create_directories(p);
    std::ofstream(p / "x") << "x";
  };
  // The named directory is the first level.
  nest("most", kMaxRemoveDepth - 1);
  nest("deeper", kMaxRemoveDepth);
  auto fd = OpenDir(dir.path().string());
  ASSERT_TRUE(fd) << fd.error().Message();
  EXPECT_FALSE(RemoveTree(fd->get(), "most", "most"));
  Error err = RemoveTree(fd->get(), "deeper", "deeper");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().ends_with(": nested deeper than 256 directories")) << err.Message();
  // After the failed removal the entry named deeper still exists, while most is gone.
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"deeper"});
}

// The search looks at every level, in name order, and never through a link;
// it goes as deep as a removal does.
TEST(FindBelowTest, FindsTheFirstMatchAtAnyDepthWithoutFollowingLinks) {
  TempDir dir("file_");
  const fs::path tree = dir.path() / "tree", outside = dir.path() / "outside";
  fs::create_directories(tree / "a" / "b");
  fs::create_directories(tree / "c");
  fs::create_directories(outside);
  for (const fs::path& f : {tree / "own.json", tree / "a" / "x.mp4", tree / "a" / "b" / "y.json",
                            tree / "c" / "z.json", outside / "w.json"}) {
    std::ofstream(f) << "x";
  }
  fs::create_directory_symlink(outside, tree / "0-link");
  auto fd = OpenDir(tree.string());
  ASSERT_TRUE(fd) << fd.error().Message();
  // json_but builds a predicate that matches any relative path ending in ".json" except the one
  // given.
  auto json_but = [](std::string own) {
    return [own](const std::string& rel) { return rel != own && rel.ends_with(".json"); };
  };
  // The tree's entries sort as 0-link, a, c, own.json. own.json is excluded, 0-link is not
  // entered, and a is searched before c, so a/b/y.json is found first. This shows a depth-first
  // walk in name order.
  EXPECT_EQ(FindBelow(fd->get(), tree.string(), json_but("own.json")).value_or("?"), "a/b/y.json");
  // With a/b/y.json excluded, the walk goes on past a and finds c/z.json.
  EXPECT_EQ(FindBelow(fd->get(), tree.string(), json_but("a/b/y.json")).value_or("?"), "c/z.json");
  // A link is an entry like a file, named as itself.
  EXPECT_EQ(FindBelow(fd->get(), tree.string(),
                      [](const std::string& rel) { return rel.ends_with("link"); })
                .value_or("?"),
            "0-link");
  // w.json is reachable only through 0-link, so nothing matches. An empty string is the successful
  // "not found" result, which is different from an error.
  EXPECT_EQ(FindBelow(fd->get(), tree.string(),
                      [](const std::string& rel) { return rel.ends_with("w.json"); })
                .value_or("?"),
            "");

  // The bound of RemoveTree: the opened directory is the first level.
  for (int levels : {kMaxRemoveDepth - 1, kMaxRemoveDepth}) {
    const fs::path top = dir.path() / ("nest" + std::to_string(levels));
    fs::path p = top;
    for (int i = 0; i < levels; ++i) p /= "d";
    fs::create_directories(p);
    auto top_fd = OpenDir(top.string());
    ASSERT_TRUE(top_fd) << top_fd.error().Message();
    // The nests contain no .json files, so the search walks every level. With kMaxRemoveDepth - 1
    // levels it returns "", and with kMaxRemoveDepth levels it reports the nesting error.
    auto found = FindBelow(top_fd->get(), top.string(), json_but(""));
    if (levels < kMaxRemoveDepth) {
      EXPECT_EQ(found.value_or("?"), "");
    } else {
      ASSERT_FALSE(found);
      EXPECT_TRUE(found.error().Message().ends_with(": nested deeper than 256 directories"))
          << found.error().Message();
    }
  }
}

// One file goes, then each directory of its path that it leaves empty; what
// is no regular file there, or lies past a link, stays.
TEST(RemoveFileBelowTest, RemovesTheFileAndTheDirectoriesItLeavesEmpty) {
  TempDir dir("file_");
  const fs::path base = dir.path() / "base", outside = dir.path() / "outside";
  fs::create_directories(base / "l" / "ch1" / "sub");
  fs::create_directories(base / "l" / "ch2");
  fs::create_directories(outside);
  std::ofstream(base / "l" / "ch1" / "sub" / "a.mp4") << "x";
  std::ofstream(base / "l" / "ch1" / "sub" / "b.mp4") << "x";
  std::ofstream(base / "l" / "ch2" / "c.mp4") << "x";
  std::ofstream(outside / "keep.mp4") << "x";
  fs::create_symlink(outside / "keep.mp4", base / "l" / "ch2" / "link.mp4");
  fs::create_directory_symlink(outside, base / "l" / "out");
  auto fd = OpenDir(base.string());
  ASSERT_TRUE(fd) << fd.error().Message();
  // "base" is passed as the second argument, and rel is a path relative to the base descriptor.
  auto remove = [&](const std::string& rel) { return RemoveFileBelow(fd->get(), "base", rel); };

  // Each of these returns no error and removes nothing. They are a link, a file past a directory
  // link, a directory, a missing directory, a path through a regular file, a ".." component and an
  // empty component. The check on c.mp4 below shows the last two are refused, not normalised.
  for (const char* nothing : {"l/ch2/link.mp4", "l/out/keep.mp4", "l/ch2", "l/none/a.mp4",
                              "l/ch2/c.mp4/x", "l/../l/ch2/c.mp4", "l//ch2/c.mp4"}) {
    EXPECT_FALSE(remove(nothing)) << nothing;
  }
  EXPECT_TRUE(fs::exists(outside / "keep.mp4"));
  EXPECT_TRUE(fs::is_symlink(base / "l" / "ch2" / "link.mp4"));
  EXPECT_TRUE(fs::exists(base / "l" / "ch2" / "c.mp4"));

  EXPECT_FALSE(remove("l/ch1/sub/a.mp4"));
  EXPECT_EQ(Names(base / "l" / "ch1" / "sub"), std::vector<std::string>{"b.mp4"});
  EXPECT_FALSE(remove("l/ch1/sub/b.mp4"));
  // Removing the last file of sub leaves sub empty, so sub goes. Then ch1 is empty and goes too. l
  // stays because ch2 and out remain in it.
  EXPECT_EQ(Names(base / "l"), (std::vector<std::string>{"ch2", "out"}));
  EXPECT_FALSE(remove("l/ch2/c.mp4"));
  // ch2 still holds link.mp4, so it stays.
  EXPECT_EQ(Names(base / "l" / "ch2"), std::vector<std::string>{"link.mp4"});
  fs::remove(base / "l" / "ch2" / "link.mp4");
  fs::remove(base / "l" / "out");
  // With the link and the directory link gone, d.mp4 is the only file left anywhere under l.
  std::ofstream(base / "l" / "ch2" / "d.mp4") << "x";
  // The last file takes every level with it, the named one's first included.
  EXPECT_FALSE(remove("l/ch2/d.mp4"));
  // base itself still exists, since Names can list it. Only the levels below the descriptor's
  // directory were removed.
  EXPECT_EQ(Names(base), std::vector<std::string>{});
}

TEST(TempFileTest, GoesAwayUnlessCommitted) {
  TempDir dir("file_");
  // Created files take this path as their name prefix, followed by a generated part.
  const std::string prefix = (dir.path() / ".dump.partial-").string();
  std::string dropped_path;
  {
    auto dropped = TempFile::Create(prefix, "dump");
    ASSERT_TRUE(dropped) << dropped.error().Message();
    dropped_path = dropped->path();
    EXPECT_TRUE(dropped_path.starts_with(prefix));
    // The file is created with mode 0600.
    EXPECT_EQ(ModeOf(dropped_path), 0600u);
    // The moved-to object now owns the file. Its destruction without Commit at the end of this
    // scope removes the file.
    TempFile moved(std::move(*dropped));
    ASSERT_FALSE(moved.Write("partial"));
  }
  EXPECT_FALSE(fs::exists(dropped_path));

  auto kept = TempFile::Create(prefix, "dump");
  ASSERT_TRUE(kept);
  ASSERT_FALSE(kept->Write("whole"));
  const fs::path target = dir.path() / "dump.sql";
  // Commit moves the temp file to the target, and the listing below shows that no temp name is
  // left behind.
  ASSERT_FALSE(kept->Commit(target));
  EXPECT_EQ(Content(target), "whole");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"dump.sql"});

  // When the parent directory is missing, the error names the label given ("the dump"), not the
  // path.
  auto nowhere = TempFile::Create((dir.path() / "no" / "x-").string(), "the dump");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().Message(), "open the dump: no such file or directory");
}

// Unnamed, the file is in no listing until Commit, and gone with its
// descriptor: a process killed before Commit leaves nothing.
TEST(TempFileTest, AnUnnamedOneGetsItsNameOnlyWhenCommitted) {
  TempDir dir("file_");
  const std::string prefix = (dir.path() / "upload-").string();
  {
    auto dropped = TempFile::CreateUnnamed(prefix, "spool file");
    ASSERT_TRUE(dropped) << dropped.error().Message();
    // An unnamed file has an empty path(), but ReadPath still gives a way to read its content.
    EXPECT_EQ(dropped->path(), "");
    ASSERT_FALSE(dropped->Write("partial"));
    EXPECT_EQ(Content(dropped->ReadPath()), "partial");
    EXPECT_TRUE(Names(dir.path()).empty());
  }
  EXPECT_TRUE(Names(dir.path()).empty());

  // To a free name, and over a file whose reader goes on reading the old content.
  const fs::path target = dir.path() / "fw.rom";
  // In the first round the target does not exist yet, so old_reader fails to open. In the second,
  // old_reader opened the "first image" file before Commit and still reads that content after the
  // replacement, so Commit replaces the file rather than writing into it.
  for (const std::string content : {"first image", "second"}) {
    std::ifstream old_reader(target);
    auto kept = TempFile::CreateUnnamed(prefix, "spool file");
    ASSERT_TRUE(kept);
    ASSERT_FALSE(kept->Write(content));
    ASSERT_FALSE(kept->Commit(target));
    EXPECT_EQ(Content(target), content);
    // The committed file keeps the 0600 mode of the temp file.
    EXPECT_EQ(ModeOf(target), 0600u);
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"fw.rom"});
    if (old_reader) {
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), {}), "first image");
    }
  }

  auto nowhere = TempFile::CreateUnnamed((dir.path() / "no" / "upload-").string(), "spool file");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().Message(), "open spool file: no such file or directory");
}

// What a killed process left: the named files of Create under the prefix,
// and nothing else of the directory.
TEST(TempFileTest, LeftoversOfAPrefixAreRemoved) {
  TempDir dir("file_");
  const std::string prefix = (dir.path() / "upload-").string();
  auto left = TempFile::Create(prefix, "spool file");
  ASSERT_TRUE(left);
  ASSERT_FALSE(left->Write("interrupted"));
  const std::string left_name = fs::path(left->path()).filename().string();
  // These names differ from a generated name in the length of the part after the prefix, in the
  // prefix or in the separator. The directory and the link below have the matching form but are
  // not regular files.
  for (const char* name : {"upload-AbC12", "upload-AbC1234", "other-AbC123", "upload.AbC123"}) {
    std::ofstream(dir.path() / name) << "kept";
  }
  fs::create_directories(dir.path() / "upload-dir123" / "upload-AbC123");
  fs::create_symlink(dir.path() / "upload-AbC12", dir.path() / "upload-lnk123");

  auto removed = TempFile::RemoveLeftovers(prefix);
  ASSERT_TRUE(removed) << removed.error().Message();
  // Only the file left by Create counts as removed.
  EXPECT_EQ(*removed, 1u);
  std::vector<std::string> names = Names(dir.path());
  EXPECT_EQ(std::count(names.begin(), names.end(), left_name), 0) << left_name;
  EXPECT_EQ(names, (std::vector<std::string>{"other-AbC123", "upload-AbC12", "upload-AbC1234",
                                             "upload-dir123", "upload-lnk123", "upload.AbC123"}));
  EXPECT_TRUE(fs::exists(dir.path() / "upload-dir123" / "upload-AbC123"));

  // A prefix whose directory does not exist is a success with nothing removed, not an error.
  auto missing = TempFile::RemoveLeftovers((dir.path() / "none" / "upload-").string());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);
}

// Replacing the file keeps its existing 0640 mode, and the 0644 argument does not apply. The
// shorter new content leaves no tail of the longer old one.
TEST(WriteAtomicTest, ReplacesContentAndKeepsMode) {
  TempDir dir("file_");
  const fs::path file = dir.path() / "config.yaml";
  std::ofstream(file) << "old: content that is longer than the new one\n";
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);

  ASSERT_TRUE(WriteAtomic(file, "new: 1\n", 0644).ok());
  EXPECT_EQ(Content(file), "new: 1\n");
  EXPECT_EQ(ModeOf(file), 0640u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config.yaml"});
}

// Under umask 077, a plain create would turn 0644 into 0600, so the checks below show that the
// mode is set explicitly. The umask is process-wide and is restored right after the writes.
TEST(WriteAtomicTest, NewFileGetsGivenModeWhateverTheUmask) {
  TempDir dir("file_");
  const mode_t old_mask = ::umask(077);
  const fs::path a = dir.path() / "a.yaml", b = dir.path() / "b.yaml";
  EXPECT_TRUE(WriteAtomic(a, "a", 0644).ok());
  // Empty content still creates the file, as an empty file.
  EXPECT_TRUE(WriteAtomic(b, "", 0600).ok());
  ::umask(old_mask);
  EXPECT_EQ(ModeOf(a), 0644u);
  EXPECT_EQ(Content(a), "a");
  EXPECT_EQ(ModeOf(b), 0600u);
  EXPECT_EQ(Content(b), "");
}

// Writing through a link replaces the link's target and keeps the link. No temp file is left in
// the target's directory.
TEST(WriteAtomicTest, SymlinkStaysAndItsTargetChanges) {
  TempDir dir("file_");
  fs::create_directory(dir.path() / "real");
  const fs::path target = dir.path() / "real" / "config.yaml";
  const fs::path link = dir.path() / "config.yaml";
  std::ofstream(target) << "old";
  fs::create_symlink(target, link);

  ASSERT_TRUE(WriteAtomic(link, "new", 0644).ok());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Content(target), "new");
  EXPECT_EQ(Names(dir.path() / "real"), std::vector<std::string>{"config.yaml"});
}

TEST(WriteAtomicTest, FailureLeavesNothingBehind) {
  TempDir dir("file_");
  const fs::path missing_dir = dir.path() / "no" / "config.yaml";
  const platform::Error err = WriteAtomic(missing_dir, "x", 0644);
  // The failure to create the temp file is reported with the target's path.
  EXPECT_EQ(err.Message(), "open " + missing_dir.string() + ": no such file or directory");

  // A directory in the file's place: the rename fails, the temp file goes.
  const fs::path taken = dir.path() / "taken";
  fs::create_directory(taken);
  std::ofstream(taken / "inside") << "x";
  // Renaming onto a non-empty directory fails, and the temp file is removed, so only taken is
  // listed.
  EXPECT_EQ(WriteAtomic(taken, "x", 0644).Message(),
            "rename " + taken.string() + ": is a directory");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"taken"});
}

TEST(WriteAtomicTest, ReaderNeverSeesAPartialFile) {
  TempDir dir("file_");
  const fs::path file = dir.path() / "config.yaml";
  // Large enough that a write in place would be seen half done.
  const std::string a(1 << 17, 'a'), b(1 << 16, 'b');
  ASSERT_TRUE(WriteAtomic(file, a, 0644).ok());

  std::atomic<bool> stop = false;
  std::atomic<int> torn = 0, reads = 0;
  std::thread reader([&] {
    while (!stop.load()) {
      const std::string got = ReadFile(file, 1 << 20).value_or("");
      if (got != a && got != b) torn.fetch_add(1);
      reads.fetch_add(1);
    }
  });
  // The loop alternates b and a, so the reader thread keeps seeing the file replaced while it
  // reads.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(WriteAtomic(file, i % 2 ? a : b, 0644).ok());
  stop = true;
  reader.join();
  // The number of reads is printed only to show how much concurrency the check actually got.
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

}  // namespace
}  // namespace platform::file
