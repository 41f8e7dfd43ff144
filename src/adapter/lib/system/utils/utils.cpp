/*
 * Implements the utils header. Split and genSplit forward to record::system::tools::genSplit, and
 * the lookup tables are namespace-scope constants returned by const reference. Each reverse table
 * is built by Inverse from its forward table while statics are initialised, which relies on the
 * forward table being defined earlier in this file.
 */
#include "adapter/lib/system/utils/utils.h"

#include "record/system/tools/split.h"

namespace adapter::lib::system::utils {

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  // sep_save 0 keeps no separator bytes, and n = -1 sets no limit on the count.
  return genSplit(s, sep, 0, -1);
}

std::vector<std::string> genSplit(std::string_view s, std::string_view sep, int sep_save, int n) {
  return record::system::tools::genSplit(s, sep, sep_save, n);
}

namespace {

// Swaps keys and values. emplace keeps the first pair for a repeated value, but every table here
// has distinct values, so each inverse has as many entries as its source.
template <class K, class V>
std::map<V, K> Inverse(const std::map<K, V>& m) {
  std::map<V, K> out;
  for (const auto& [k, v] : m) out.emplace(v, k);
  return out;
}

// Serial-port setting indexes mapped to baud rates: index 8 gives 115200, and kBaudRateIndex maps
// 115200 back to 8.
const std::map<int, BaudRateValue> kBaudRates = {
    {0, 1200},  {1, 2400},  {2, 4800},   {3, 9600},   {4, 14400},   {5, 19200},
    {6, 38400}, {7, 57600}, {8, 115200}, {9, 230400}, {10, 460800}, {11, 921600},
};
const std::map<BaudRateValue, int> kBaudRateIndex = Inverse(kBaudRates);

const std::map<int, DataBitValue> kDataBits = {{0, 7}, {1, 8}};
const std::map<DataBitValue, int> kDataBitIndex = Inverse(kDataBits);

const std::map<int, double> kStopBits = {{0, 1}, {1, 1.5}, {2, 2}};
// The keys are doubles, so a lookup must give exactly 1, 1.5 or 2.
const std::map<double, int> kStopBitIndex = Inverse(kStopBits);

const std::map<int, CheckBitValue> kCheckBits = {{0, "none"}, {1, "odd"}, {2, "even"}};
const std::map<CheckBitValue, int> kCheckBitIndex = Inverse(kCheckBits);

// Event codes 1 to 16.
const std::map<int, std::string> kEventTexts = {
    {1, "设备上线"},    {2, "设备离线"},    {3, "设备上电"},    {4, "设备断电"},
    {5, "设备启用"},    {6, "设备禁用"},    {7, "投影仪开启"},  {8, "投影仪关闭"},
    {9, "IP呼叫"},      {10, "IP呼叫挂断"}, {11, "设备故障"},   {12, "故障恢复"},
    {13, "读卡器刷卡"}, {14, "读卡器离线"}, {15, "麦克风开启"}, {16, "麦克风关闭"},
};

// Lookup is an exact map find, so keys must be lower case and include the dot.
const std::map<std::string, std::string> kFileTypes = {
    {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".png", "image/png"},
    {".gif", "image/gif"},  {".mp4", "video/mp4"},   {".pdf", "application/pdf"},
};

// Builds the string from the iterator range, so zero bytes are kept in the middle of it.
std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

const std::map<Hash, std::string> kHashPrefixes = {
    {Hash::kMD5, Bytes({0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d,
                        0x02, 0x05, 0x05, 0x00, 0x04, 0x10})},
    {Hash::kSHA1, Bytes({0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05,
                         0x00, 0x04, 0x14})},
    {Hash::kSHA224, Bytes({0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                           0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1c})},
    {Hash::kSHA256, Bytes({0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                           0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20})},
    {Hash::kSHA384, Bytes({0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                           0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30})},
    {Hash::kSHA512, Bytes({0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03,
                           0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40})},
    {Hash::kMD5SHA1, ""},
    {Hash::kRIPEMD160,
     Bytes({0x30, 0x20, 0x30, 0x08, 0x06, 0x06, 0x28, 0xcf, 0x06, 0x03, 0x00, 0x31, 0x04, 0x14})},
};

}  // namespace

// Each accessor returns a reference to a table above, valid for the life of the program.
const std::map<int, BaudRateValue>& BaudRateMap() { return kBaudRates; }
const std::map<BaudRateValue, int>& BaudRateIndexMap() { return kBaudRateIndex; }
const std::map<int, DataBitValue>& DataBitMap() { return kDataBits; }
const std::map<DataBitValue, int>& DataBitIndexMap() { return kDataBitIndex; }
const std::map<int, double>& StopBitMap() { return kStopBits; }
const std::map<double, int>& StopBitIndexMap() { return kStopBitIndex; }
const std::map<int, CheckBitValue>& CheckBitMap() { return kCheckBits; }
const std::map<CheckBitValue, int>& CheckBitIndexMap() { return kCheckBitIndex; }
const std::map<int, std::string>& EventTextMap() { return kEventTexts; }
const std::map<std::string, std::string>& FileTypeMap() { return kFileTypes; }
const std::map<Hash, std::string>& HashPrefixMap() { return kHashPrefixes; }

}  // namespace adapter::lib::system::utils
