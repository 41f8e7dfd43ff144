// Splitting texts by the rules of Go's strings.Split, which the rest of the
// platform's tooling expects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace record::system::tools {

// s cut at every sep. "a_b__c" at "_" gives {"a", "b", "", "c"}; a text
// without sep gives itself; "" gives {""}. An empty sep splits into UTF-8
// characters (see explodeToStr).
std::vector<std::string> Split(std::string_view s, std::string_view sep);

// At most n parts (all when n < 0, none when n == 0); the last part holds
// the rest of s. Each part but the last keeps the first sep_save bytes of
// the separator that ended it (0 to drop it, sep.size() to keep it whole;
// other values are clamped to that range).
std::vector<std::string> genSplit(std::string_view s, std::string_view sep, int sep_save, int n);

// One part per UTF-8 character, at most n when n > 0 (the last part then
// holds the rest as is). A byte that does not start a valid UTF-8 sequence
// becomes a part of its own holding U+FFFD.
std::vector<std::string> explodeToStr(std::string_view s, int n);

}  // namespace record::system::tools
