// Archive member reading: every member of a 1 GiB set (256 files of 4 MiB of mixed disk data)
// read through the ZIP driver's entries from an Info-ZIP `zip` archive beside `unzip -p`, and
// through the TAR driver's from a GNU tar beside `tar -xOf` and `bsdtar -xOf` (when installed),
// the tools writing to /dev/null; one 1 GiB member through the ZIP driver too. Reported over 5
// interleaved rounds as median, min and max: MBps, tool_MBps, vs_tool (tool time / our time;
// 1.0 or more is the aim) and peak_MiB. What each counts: RunBeside.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/images/support/ImagesBench.h"
#include "bench/support/Rounds.h"
#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/drivers/DataEntryUtils.h"
#include "foundation/streams/Streams.h"
#include "images/archives/tar/TARDriver.h"
#include "images/archives/zip/ZIPDriver.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr int kFiles = 256;
constexpr size_t kFileBytes = size_t{4} << 20;
constexpr int64_t kTotalBytes = int64_t{kFiles} * static_cast<int64_t>(kFileBytes);
constexpr int32_t kReadBytes = 1 << 20;

// The files and both archives, made on first use and removed when the program ends.
class ArchiveSet {
 public:
  ArchiveSet() {
    FFolder = std::filesystem::temp_directory_path() /
              ("dsbench-archives-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(FFolder / "files");
    for (int i = 0; i < kFiles; ++i) {
      const std::vector<uint8_t> data = MixedDiskData(kFileBytes, static_cast<uint32_t>(i + 1));
      std::ofstream out(FFolder / "files" / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(data.data()),
                static_cast<std::streamsize>(data.size()));
    }
    {
      // The same data as one file, for a single member of 1 GiB.
      std::ofstream out(FFolder / "one.bin", std::ios::binary);
      for (int i = 0; i < kFiles; ++i) {
        const std::vector<uint8_t> data = MixedDiskData(kFileBytes, static_cast<uint32_t>(i + 1));
        out.write(reinterpret_cast<const char*>(data.data()),
                  static_cast<std::streamsize>(data.size()));
      }
    }
    const std::string cd = "cd '" + FFolder.string() + "' && ";
    FOk = std::system((cd + "zip -q -r x.zip files && tar -cf x.tar files && zip -q one.zip "
                            "one.bin")
                          .c_str()) == 0;
    std::filesystem::remove(FFolder / "one.bin");
    std::filesystem::remove_all(FFolder / "files");
  }
  ~ArchiveSet() { std::filesystem::remove_all(FFolder); }
  bool Ok() const { return FOk; }
  std::string Path(const char* name) const { return (FFolder / name).string(); }

 private:
  std::filesystem::path FFolder;
  bool FOk = false;
};

const ArchiveSet& Set() {
  static const ArchiveSet set;
  return set;
}

// The process's resident memory ("VmRSS") or its peak ("VmHWM"), in bytes.
int64_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key))) * 1024;
  }
  return 0;
}

// Starts a new peak at the present resident size.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Lists the archive with the driver and reads every file entry whole; the bytes delivered.
int64_t ReadAllMembers(TFileDriverClass driver_class, const std::string& path,
                       std::vector<uint8_t>& buffer) {
  auto root = NewEntry<TActualEntry>();
  root->SetDataInfo(TRealFileInfo::Create(path).release());
  root->SetLogicalSize(static_cast<int64_t>(std::filesystem::file_size(path)));
  TFileStream stream(path, TFileStream::kOpenRead);
  auto driver = TFileDriverBase::Create(*driver_class);
  TListOfEntries list;
  dynamic_cast<TEntryFileDriver&>(*driver).ProcessEntry(root.get(), &stream, &list, nullptr);
  int64_t total = 0;
  for (int32_t i = 0; i < list.Count(); ++i) {
    if (list[i]->IsDirectory()) continue;
    TEntryReader reader;
    if (!reader.OpenData(list[i], nullptr)) continue;
    for (;;) {
      const int32_t n = reader.Read(buffer.data(), kReadBytes);
      if (n <= 0) break;
      total += n;
    }
  }
  list.ClearAndFreeItems();
  return total;
}

// The archives are deflated ZIP and GNU tar. The page cache is warmed first, so all read from
// memory; the image library's modules are started as the program starts them. Rounds run ours,
// then the tool. MBps and tool_MBps count plain bytes delivered per second. Listing the archive
// is part of our time, as it is part of the tool's. "peak_MiB" is how far our reading raised
// the process's peak resident memory above where it stood before (the first, warming run
// included). The files and archives are made once in /tmp and deleted at exit.
void RunBeside(benchmark::State& state, TFileDriverClass driver_class, const char* archive,
               const std::string& tool) {
  bench::StartImages();
  if (!Set().Ok()) {
    state.SkipWithError("zip or tar failed (are they installed?)");
    return;
  }
  std::vector<uint8_t> buffer(kReadBytes);
  const std::string path = Set().Path(archive);
  const std::string command = tool + " '" + path + "' > /dev/null";
  ResetPeak();
  const int64_t first_resident = StatusBytes("VmRSS:");
  ReadAllMembers(driver_class, path, buffer);  // warms the page cache
  int64_t peak = StatusBytes("VmHWM:") - first_resident;
  bench::Compare(state, static_cast<double>(kTotalBytes),
                 [&] {
                   ResetPeak();
                   const int64_t resident = StatusBytes("VmRSS:");
                   const bool whole = ReadAllMembers(driver_class, path, buffer) == kTotalBytes;
                   peak = std::max(peak, StatusBytes("VmHWM:") - resident);
                   return whole;
                 },
                 {{"tool", [&] { return bench::Shell(command); }}});
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_ZipMembersBesideUnzip(benchmark::State& state) {
  RunBeside(state, &TZIPDriver::StaticClass(), "x.zip", "unzip -p");
}
BENCHMARK(BM_ZipMembersBesideUnzip)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ZipOneGiBMemberBesideUnzip(benchmark::State& state) {
  RunBeside(state, &TZIPDriver::StaticClass(), "one.zip", "unzip -p");
}
BENCHMARK(BM_ZipOneGiBMemberBesideUnzip)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TarMembersBesideTar(benchmark::State& state) {
  RunBeside(state, &TTARDriver::StaticClass(), "x.tar", "tar -xOf");
}
BENCHMARK(BM_TarMembersBesideTar)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TarMembersBesideBsdtar(benchmark::State& state) {
  if (!bench::Have("bsdtar")) {
    state.SkipWithError("bsdtar is not installed");
    return;
  }
  RunBeside(state, &TTARDriver::StaticClass(), "x.tar", "bsdtar -xOf");
}
BENCHMARK(BM_TarMembersBesideBsdtar)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ds
