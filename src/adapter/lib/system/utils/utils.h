// The adapter's small utilities: the bus result code, the text split that
// the topic parser cuts topics with, and lookup tables of the platform's
// device vocabulary (serial ports, event texts, file types, digest prefixes).
// The tables are built once, before main runs, and never change.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace adapter::lib::system::utils {

// Result of bus operations and bus message handlers.
using RetCode = int32_t;
inline constexpr RetCode kSuccess = 0;
inline constexpr RetCode kFailure = -1;
inline constexpr RetCode kEmptyTopic = -2;

// s cut at every sep; empty texts are kept ("/a/b" gives "", "a", "b").
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// At most n texts (all when n < 0, none when n == 0), the last holding the
// rest; each text but the last keeps the first sep_save bytes of sep. An
// empty sep cuts s into UTF-8 characters.
std::vector<std::string> genSplit(std::string_view s, std::string_view sep, int sep_save, int n);

using BaudRateValue = int32_t;
using DataBitValue = int32_t;
using CheckBitValue = std::string;

// Digest kinds in the platform's numbering.
enum class Hash : int {
  kMD5 = 2,
  kSHA1 = 3,
  kSHA224 = 4,
  kSHA256 = 5,
  kSHA384 = 6,
  kSHA512 = 7,
  kMD5SHA1 = 8,
  kRIPEMD160 = 9,
};

const std::map<int, BaudRateValue>& BaudRateMap();
const std::map<BaudRateValue, int>& BaudRateIndexMap();
const std::map<int, DataBitValue>& DataBitMap();
const std::map<DataBitValue, int>& DataBitIndexMap();
// Stop bits as numbers: 1, 1.5 and 2.
const std::map<int, double>& StopBitMap();
const std::map<double, int>& StopBitIndexMap();
const std::map<int, CheckBitValue>& CheckBitMap();
const std::map<CheckBitValue, int>& CheckBitIndexMap();
// Event code to the text shown for it.
const std::map<int, std::string>& EventTextMap();
// File-name extension with its dot to MIME type.
const std::map<std::string, std::string>& FileTypeMap();
// The DER DigestInfo prefix of PKCS #1 v1.5 signatures (RFC 8017); empty
// for MD5 with SHA-1, which is signed bare.
const std::map<Hash, std::string>& HashPrefixMap();

}  // namespace adapter::lib::system::utils
