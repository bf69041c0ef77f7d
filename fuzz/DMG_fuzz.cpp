// Fuzz target of DMG images: arbitrary bytes as a property list must decode to runs whose
// sectors do not overflow, and as a .dmg file (beside a second segment of its own) must open
// or fail cleanly; an opened image must read within the buffer and the size. The bytes as a
// compressed run's stored bytes must be judged without reading outside them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/startup/Modules.h"
#include "fuzz/FuzzFiles.h"
#include "fuzz/FuzzStartUp.h"
#include "images/dmg/DMGImageStream.h"

namespace {

void Be(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

std::string Base64(const std::vector<uint8_t>& d) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < d.size(); i += 3) {
    const uint32_t v = (uint32_t{d[i]} << 16) | (i + 1 < d.size() ? d[i + 1] << 8 : 0) |
                       (i + 2 < d.size() ? d[i + 2] : 0);
    s += k[(v >> 18) & 63];
    s += k[(v >> 12) & 63];
    s += i + 1 < d.size() ? k[(v >> 6) & 63] : '=';
    s += i + 2 < d.size() ? k[v & 63] : '=';
  }
  return s;
}

// A small image: a raw run of 2 sectors, a zero run of zero_sectors, an ADC run of 1 ("AAAA...")
// whose stored length is adc_bytes, in segment count segments (the data fork stays in the
// first).
std::vector<uint8_t> Seed(uint32_t segments, uint64_t zero_sectors = 3, uint64_t adc_bytes = 3) {
  std::vector<uint8_t> fork(1024, 0x41);
  fork.push_back(0x40 | 60);  // ADC: copy 64 bytes from 1 back, after one literal
  fork.push_back(0);
  fork.push_back(0);
  std::vector<uint8_t> mish(204 + 40 * 4, 0);
  std::copy_n("mish", 4, mish.begin());
  Be(mish, 16, 6, 8);
  Be(mish, 200, 4, 4);
  const uint64_t runs[4][5] = {{1, 0, 2, 0, 1024},
                               {0, 2, zero_sectors, 1027, 0},
                               {0x80000004, 5, 1, 1024, adc_bytes},
                               {0xFFFFFFFF, 6, 0, 1027, 0}};
  for (size_t i = 0; i < 4; ++i) {
    Be(mish, 204 + 40 * i, runs[i][0], 4);
    for (size_t f = 1; f < 5; ++f) Be(mish, 204 + 40 * i + 8 * f, runs[i][f], 8);
  }
  const std::string xml = "<plist><dict><key>blkx</key><array><dict><data>" + Base64(mish) +
                          "</data></dict></array></dict></plist>";
  std::vector<uint8_t> file = fork;
  file.insert(file.end(), xml.begin(), xml.end());
  std::vector<uint8_t> koly(512, 0);
  std::copy_n("koly", 4, koly.begin());
  Be(koly, 32, fork.size(), 8);
  Be(koly, 56, 1, 4);
  Be(koly, 60, segments, 4);
  Be(koly, 216, fork.size(), 8);
  Be(koly, 224, xml.size(), 8);
  Be(koly, 492, 6, 8);
  file.insert(file.end(), koly.begin(), koly.end());
  return file;
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  // A zero run of 2^55 sectors, whose length in bytes wraps to 0; an ADC run that claims 64 MiB
  // less a byte of a data fork of 1027 bytes.
  return {Seed(1), Seed(2), Seed(0), Seed(1, uint64_t{1} << 55), Seed(1, 3, 67'108'863)};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  static const ds::fuzzing::FuzzFolder folder;
  static const bool kPart = [] {
    folder.Write("disk.002.DMGpart", Seed(2));
    return true;
  }();
  (void)kPart;

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const ds::DMGRun& run : ds::DecodeDMGPropertyList(text)) {
    if (run.sector_count == 0 || run.first_sector + run.sector_count < run.first_sector) {
      std::abort();
    }
  }

  // The bytes as a run's stored bytes, judged against a decoded length of their own size:
  // every check stays inside both spans.
  const std::span<const uint8_t> stored(data, size);
  const std::vector<uint8_t> decoded(size * 2 % 70000);
  for (const uint32_t type : {ds::kDMGRunADC, ds::kDMGRunZLib, ds::kDMGRunBZip2}) {
    (void)ds::DMGStreamEndFault(type, stored, decoded);
  }

  const std::string path = folder.Write("disk.dmg", data, size);
  auto dmg = ds::CreateDataStream<ds::TDMGImageStream>();
  const bool opened = dmg->Open2(path, nullptr, true, true, false, nullptr);
  if (opened != (dmg->GetInitStatus() == 0)) std::abort();
  if (opened && dmg->Size() > 0) {
    std::vector<uint8_t> buffer(8192);
    for (int64_t at :
         {int64_t{0}, static_cast<int64_t>(size) * 509 % dmg->Size(), dmg->Size() - 1}) {
      ds::fuzzing::CheckReadWithin(*dmg, at, buffer);
    }
  }
  return 0;
}
