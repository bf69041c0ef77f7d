// RAID set reading: a RAID 0 set of four members and a RAID 5 set of four members with one
// missing (left-symmetric, rebuilt from the other three on every read), each set holding about
// 1 GiB of data in 64 KiB stripes, members as raw files in /tmp. The set is read through its
// stream in 1 MiB reads beside `cat` of the source disk (the same data as one file) to
// /dev/null; the page cache is warmed first, so both read from memory. Counters: "stream_GBps",
// "cat_GBps" and "ratio" (cat time / stream time; the aims are 0.8 for RAID 0 and 0.5 for
// RAID 5 with a missing member). The files are made once and deleted at exit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "images/raid/RaidStream.h"
#include "images/raw/RawImageStream.h"
#include "tests/support/SampleData.h"

namespace ds {
namespace {

constexpr size_t kStripe = 64 * 1024;
constexpr size_t kMembers = 4;
constexpr size_t kRaid0Rows = (size_t{1} << 30) / (kStripe * kMembers);
constexpr size_t kRaid5Rows = (size_t{1} << 30) / (kStripe * (kMembers - 1));
constexpr int32_t kReadBytes = 1 << 20;

// The member files and source disks of both sets, made on first use.
class Fixture {
 public:
  Fixture() {
    FFolder = std::filesystem::temp_directory_path() /
              ("dsbench-raid-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(FFolder);
    const std::vector<uint8_t> unit_source = MixedDiskData(kStripe * 64, 11);
    auto unit = [&](size_t k) { return unit_source.data() + (k * 7 % 64) * kStripe; };
    auto write = [](std::ofstream& out, const uint8_t* data) {
      out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(kStripe));
    };
    {
      std::ofstream source(Path("raid0.src"), std::ios::binary);
      std::vector<std::ofstream> members;
      for (size_t i = 0; i < kMembers; ++i)
        members.emplace_back(Path(Name("r0m", i)), std::ios::binary);
      for (size_t k = 0; k < kRaid0Rows * kMembers; ++k) {
        write(source, unit(k));
        write(members[k % kMembers], unit(k));
      }
    }
    {
      std::ofstream source(Path("raid5.src"), std::ios::binary);
      std::vector<std::ofstream> members;
      for (size_t i = 0; i < kMembers; ++i)
        members.emplace_back(Path(Name("r5m", i)), std::ios::binary);
      std::vector<uint8_t> parity(kStripe);
      for (size_t r = 0; r < kRaid5Rows; ++r) {
        const size_t pd = kMembers - 1 - r % kMembers;
        std::memset(parity.data(), 0, kStripe);
        for (size_t j = 0; j < kMembers - 1; ++j) {
          const uint8_t* data = unit(r * (kMembers - 1) + j);
          write(source, data);
          write(members[(pd + 1 + j) % kMembers], data);
          for (size_t b = 0; b < kStripe; ++b) parity[b] ^= data[b];
        }
        write(members[pd], parity.data());
      }
    }
  }
  ~Fixture() { std::filesystem::remove_all(FFolder); }
  std::string Path(const std::string& name) const { return (FFolder / name).string(); }
  static std::string Name(const char* stem, size_t i) { return stem + std::to_string(i) + ".dd"; }

 private:
  std::filesystem::path FFolder;
};

const Fixture& Files() {
  static const Fixture fixture;
  return fixture;
}

std::unique_ptr<TDataStream> Member(const std::string& path) {
  auto raw = CreateDataStream<TRawImageStream>();
  raw->Open2(path, nullptr, true, false, false, nullptr);
  return raw;
}

std::unique_ptr<TRaidStream> MakeSet(bool raid5) {
  std::unique_ptr<TRaidStream> set;
  if (raid5) {
    auto r5 = CreateDataStream<TRaid5Stream>();
    r5->SetXSumStartSeg(kMembers - 1);
    r5->SetXSumHelix(-1);
    r5->SetSynchronous(true);
    set = std::move(r5);
  } else {
    set = CreateDataStream<TRaid0Stream>();
  }
  set->SetStripSize(kStripe);
  for (size_t i = 0; i < kMembers; ++i) {
    if (raid5 && i == 1) {
      set->AddStreamToRaid(CreateDataStream<TRaid5MissingSegStream>());
    } else {
      set->AddStreamToRaid(Member(Files().Path(Fixture::Name(raid5 ? "r5m" : "r0m", i))));
    }
  }
  set->CompleteCreate();
  return set;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int64_t ReadSet(TRaidStream& set, std::vector<uint8_t>& buffer) {
  set.SetPosition(0);
  int64_t total = 0;
  for (;;) {
    const int32_t n = set.Read(buffer.data(), kReadBytes);
    if (n <= 0) break;
    total += n;
  }
  return total;
}

void BM_RaidRead(benchmark::State& state) {
  const bool raid5 = state.range(0) != 0;
  std::vector<uint8_t> buffer(kReadBytes);
  std::unique_ptr<TRaidStream> set = MakeSet(raid5);
  const std::string cat = "cat " + Files().Path(raid5 ? "raid5.src" : "raid0.src") + " > /dev/null";
  ReadSet(*set, buffer);  // warms the page cache
  if (std::system(cat.c_str()) != 0) state.SkipWithError("cat failed");
  double stream_seconds = 0, cat_seconds = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = ReadSet(*set, buffer);
    const auto t1 = std::chrono::steady_clock::now();
    if (std::system(cat.c_str()) != 0) state.SkipWithError("cat failed");
    const auto t2 = std::chrono::steady_clock::now();
    stream_seconds += Seconds(t1 - t0);
    cat_seconds += Seconds(t2 - t1);
    state.SetIterationTime(Seconds(t1 - t0));
  }
  if (bytes != set->Size() || bytes == 0) state.SkipWithError("short read");
  const double gib =
      static_cast<double>(bytes) * static_cast<double>(state.iterations()) / (1 << 30);
  state.SetBytesProcessed(bytes * static_cast<int64_t>(state.iterations()));
  state.counters["stream_GBps"] = gib / stream_seconds;
  state.counters["cat_GBps"] = gib / cat_seconds;
  state.counters["ratio"] = cat_seconds / stream_seconds;
}
BENCHMARK(BM_RaidRead)
    ->ArgName("raid5_missing")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace ds
