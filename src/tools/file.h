// File names and file writes.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tools {

// The text after the last "." of name, without the dot; "" when there is
// none. name is not taken as a path: a "." in a directory part counts too.
std::string GetFileExt(std::string_view name);

// Replaces the file's content as a whole: data goes to a temporary file in
// the same directory, which is then renamed over path, so a reader (the
// configuration watcher among them) sees the old content or the new, never
// a part. An existing file keeps its mode and, where allowed, its owner; a
// new one gets mode_if_new. A symbolic link stays and its target is
// replaced. On failure the file is left as it was.
platform::Error WriteFileAtomic(const std::string& path, std::string_view data,
                                mode_t mode_if_new = 0644);

}  // namespace tools
