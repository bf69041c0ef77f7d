// RAID set reading: RAID 0 of four members and RAID 5 of four with one missing (rebuilt on
// every read), each about 1 GiB of the shared mixed disk in 64 KiB stripes, read through the
// set's stream in 1 MiB reads beside `cat` of the source disk to /dev/null. Reported over 5
// interleaved rounds as median, min and max: MBps, cat_MBps and vs_cat (cat time / stream
// time; the aims are 0.8 for RAID 0 and 0.5 for RAID 5 with a missing member).
#include <benchmark/benchmark.h>

#include <cstdint>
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
    // Stripe k of the shared mixed disk, made 64 MiB at a time as the stripes are written in
    // order.
    constexpr size_t kPiece = size_t{64} << 20;
    std::vector<uint8_t> piece;
    size_t piece_index = SIZE_MAX;
    auto unit = [&](size_t k) {
      const size_t at = k * kStripe;
      if (at / kPiece != piece_index) {
        piece_index = at / kPiece;
        piece = MixedDiskData(kPiece, static_cast<uint32_t>(piece_index) + 1);
      }
      return piece.data() + at % kPiece;
    };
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
    piece_index = SIZE_MAX;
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

int64_t ReadSet(TRaidStream& set, std::vector<uint8_t>& buffer) {
  set.SetPosition(0);
  return bench::ReadToEnd(set, buffer);
}

// RAID 5 is left-symmetric, its missing member rebuilt from the other three; members are raw
// files in /tmp, and cat reads the same data as one file. The page cache is warmed first, so
// both read from memory; the image library's modules are started as the program starts them.
// The files are made once and deleted at exit.
void BM_RaidRead(benchmark::State& state) {
  bench::StartImages();
  const bool raid5 = state.range(0) != 0;
  std::vector<uint8_t> buffer(kReadBytes);
  std::unique_ptr<TRaidStream> set = MakeSet(raid5);
  const std::string cat = "cat " + Files().Path(raid5 ? "raid5.src" : "raid0.src") + " > /dev/null";
  ReadSet(*set, buffer);  // warms the page cache
  if (!bench::Shell(cat)) state.SkipWithError("cat failed");
  const int64_t size = set->Size();
  bench::Compare(state, static_cast<double>(size),
                 [&] { return size > 0 && ReadSet(*set, buffer) == size; },
                 {{"cat", [&] { return bench::Shell(cat); }}});
}
BENCHMARK(BM_RaidRead)
    ->ArgName("raid5_missing")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace ds
