// The lesson a recorder uploads: its meta file (JSON) and the name of the
// lesson directory that holds it, turned into a Course with its Media.
//
// A lesson lies at <root>/.../<lesson directory>/<meta file>; the directory's
// name carries the lesson's names ("_"-joined), the meta file the recorded
// files. Media and cover names come from the recorder and must stay inside
// the lesson directory: an absolute name, a ".." part or a NUL refuses the
// whole lesson.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/model/model.h"
#include "platform/error.h"

namespace internal::watcher {

// One recorded file of a channel ("subFileList" entry).
struct SubFile {
  int64_t SubIndex = 0;
  std::string Name{};
  int64_t Size = 0;
  int64_t Duration = 0;
  std::string AlarmSource{};
  std::string StartTime{};  // "2024-03-01 08:00:00:250"
  std::string EndTime{};
  std::string RecPath{};
};

// One recorded channel ("fileList" entry).
struct File {
  int64_t Channel = 0;
  std::string ChannelName{};
  std::string StreamType{};
  std::string RecordType{};
  std::string Tag1{};
  std::string Tag2{};
  int64_t CameraType = 0;
  std::string PreviewImageName{};  // the cover, beside the media; may be empty
  std::vector<SubFile> SubFileList{};
};

struct MetaExtendInfo {
  std::string FtpServerAddr{};
  std::string FtpServerDir{};
};

// The meta file as the recorder writes it. A missing or null key leaves its
// zero value; a value of the wrong kind (a text for a number, a fraction for
// a whole number) fails the decode. Keys match exactly, else regardless of
// ASCII letter case. Bytes that are not UTF-8 are kept as they are: names
// name files only so, and the store fits free texts.
struct WatcherFileMetaFile {
  std::string MetaFile{};  // replaced by the meta file's own name once read
  std::string RecordID{};
  std::string LiveID{};
  std::string CreationTime{};  // the lesson's start, as StartTime
  std::string EndTime{};
  std::string EventFile{};
  std::string DirType{};
  std::string FileName{};
  std::vector<File> FileList{};
  MetaExtendInfo ExtendInfo{};
};

// A meta file holds a few kilobytes; anything larger is refused unread.
inline constexpr size_t kMaxMetaFile = 1 << 20;

platform::Error FromJSON(std::string_view text, WatcherFileMetaFile* meta);
// The text ended before the document did (an empty file too): the file may
// still be being written.
bool Unfinished(const platform::Error& err);
// Go's %+v rendering, for the debug log.
std::string FormatMeta(const WatcherFileMetaFile& meta);

// What a lesson directory's name gives.
struct FileDir {
  std::string Grade{};
  std::string CourseName{};
  std::string TeacherName{};
  std::string TeacherSN{};
  std::string RecordSN{};  // never taken from the name
  std::string DeviceID{};
};

// Whether a directory of that name is read as a lesson directory: a name of
// at least three "_" parts. A day, a room or a recorder folder has fewer.
bool IsLessonDirName(std::string_view name);

// Parts at "_": 5 or more give grade, course, teacher name, teacher number
// and device id (later parts ignored); 4 the same without device id; 3 only
// the device id, from the first part; fewer (or an empty name) nothing,
// with the warning "invalid file name:" and the name.
FileDir parseFileDir(std::string_view name);

// "YYYY-MM-DD hh:mm:ss:mmm", every field of its full width, read in
// Asia/Shanghai.
platform::Result<model::Time> parseFileTime(std::string_view text);

// Reads and decodes the meta file at the joined parts (refused unread when
// larger than kMaxMetaFile), then gives the plain files beside the lesson
// directory mode 0644 so the web server can serve them. Only regular files
// are touched and links are never followed; a file whose mode cannot be set
// is logged ("chmod error:") and does not fail the read. writer_done false:
// a file that ends early fails (Unfinished) without a log line, as its
// writer may not be done.
platform::Result<WatcherFileMetaFile> parseMetaFile(const std::vector<std::string>& parts,
                                                    bool writer_done = true);

// The error of a meta file whose own path (at the joined parts, at least
// 2) cannot be stored as it is (not UTF-8, too long: Dao::CheckCoursePaths):
// "lesson directory <quoted> is not catalogued: <why>", carrying
// ErrPathRefused. Nothing is read. No file at that path can ever be
// catalogued, whatever it holds.
platform::Error CheckMetaPath(const std::vector<std::string>& parts);
const platform::Error& ErrPathRefused();

// The course of the meta file at the joined parts (at least 3): a new course
// number, the names of the lesson directory, the meta file's live id and
// start, one Media per recorded file (status 1) and the durations: the
// longest channel, and all media together. The record number is empty.
// writer_done as for parseMetaFile. A lesson whose meta-file, media or cover
// path cannot be stored as it is (not UTF-8, too long: Dao::CheckCoursePaths)
// fails with "lesson directory <quoted> is not catalogued: <why>", without a
// log line of its own; the meta file's own path is looked at before the file
// is read (CheckMetaPath).
platform::Result<model::Course> path2Course(const std::vector<std::string>& parts,
                                            bool writer_done = true);

}  // namespace internal::watcher
