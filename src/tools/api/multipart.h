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

class MultipartReader {
 public:
  struct Part {
    std::string name;
    std::string filename;  // "" when the part has none (a text value)
    std::string content_type;
  };
  // Each returns an error to stop the reading.
  using OnPart = std::function<platform::Error(const Part&)>;
  using OnData = std::function<platform::Error(std::string_view)>;

  // The boundary of a Content-Type value ("multipart/form-data; boundary=x").
  static platform::Result<std::string> Boundary(std::string_view content_type);

  // A form holds at most this many parts: each file part costs a spool
  // file, each part a callback.
  static constexpr size_t kMaxParts = 64;

  MultipartReader(std::string boundary, OnPart on_part, OnData on_data,
                  size_t max_parts = kMaxParts);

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
  size_t max_parts_;
  size_t parts_ = 0;
  State state_ = State::kPreamble;
  // Bytes not handled yet: at most a piece plus a delimiter, or the
  // headers of one part.
  std::string pending_;
};

}  // namespace tools::api
