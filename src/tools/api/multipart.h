// A multipart/form-data reader (RFC 7578) that takes the body as it
// streams in, in pieces of any size: part bodies are handed on as they
// arrive and never held whole, so a 1 GiB file part costs one piece of
// memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tools::api {

// What a form may cost: each file part a spool file, each part a callback and
// an entry. A firmware form names every selected recorder in a part of its
// own, so the parts in all are bounded far above any school's count.
struct MultipartLimits {
  size_t file_parts = 64;
  size_t parts = 20'000;
};

class MultipartReader {
 public:
  using Limits = MultipartLimits;

  struct Part {
    std::string name;
    std::string filename;  // "" when the part has none (a text value)
    std::string content_type;
    // A file part (it has a file name), else a text value.
    bool File() const { return !filename.empty(); }
  };
  // Each returns an error to stop the reading.
  using OnPart = std::function<platform::Error(const Part&)>;
  using OnData = std::function<platform::Error(std::string_view)>;

  // The boundary of a Content-Type value ("multipart/form-data; boundary=x").
  static platform::Result<std::string> Boundary(std::string_view content_type);

  MultipartReader(std::string boundary, OnPart on_part, OnData on_data, Limits limits = {});

  // The next piece of the body.
  platform::Error Feed(std::string_view data);
  // The body has ended: an error unless the closing delimiter came.
  platform::Error Finish() const;

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEpilogue };

  platform::Error step(bool& progressed);
  platform::Error headers(std::string_view block);

  std::string delimiter_;  // "\r\n--" + boundary
  OnPart on_part_;
  OnData on_data_;
  Limits limits_;
  size_t parts_ = 0;
  size_t file_parts_ = 0;
  State state_ = State::kPreamble;
  // Bytes not handled yet, from start_: at most a piece plus a delimiter, or
  // the headers of one part.
  std::string pending_;
  size_t start_ = 0;
};

}  // namespace tools::api
