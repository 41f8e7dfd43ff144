// Rewriting one item of a YAML document, for the server's own configuration
// file.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace tools::yaml {

// Sets the item at dotted_key ("project.backend") to value, written as a
// text scalar, and returns the whole document encoded again. The walk goes
// through mappings only: when it meets something else, or an intermediate
// key is missing, nothing changes (and no error is reported); a missing
// last key is added to its mapping.
//
// The result keeps the document's content but not its comments, layout or
// key order: every mapping's keys come out sorted. Text that would read back
// as a number, boolean or null ("8080", "0123", "yes", "~") is quoted, the
// value's and the document's own alike, so every text stays a text. Fails
// only when the document does not decode or encode.
platform::Result<std::string> ReplaceYamlItem(std::string_view yaml, std::string_view dotted_key,
                                              std::string_view value);

}  // namespace tools::yaml
