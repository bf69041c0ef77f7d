// Archive listings beside `bsdtar -tf`: generated ZIP and TAR archives whose names or order
// would make a careless lister quadratic (one member 32,768 folders deep, a 1 MiB pax path,
// members in reverse name order, a million members, 20,000 folder names aimed at one bucket of
// an index hashed by an unkeyed FNV-1a beside 20,000 random ones, 200 members 8,000 levels deep
// each), each opened as a user opens it (the ZIP
// or TAR image stream) and its file tree read through the driver, beside bsdtar listing the
// same file to /dev/null. Reported over interleaved rounds as median, min and max: per_s
// (listings per second), bsdtar_per_s, vs_bsdtar (bsdtar's time / ours: 1/3 or more is the
// aim), and peak_MiB and bsdtar_peak_MiB (the most resident memory a listing added, and
// bsdtar's peak, through GNU time, which also adds its own start to bsdtar's time). The archives
// are written here (stored empty members, ustar and pax headers) into /tmp and removed at exit.
// The ZIP driver's metadata lines and preview of deep members are read beside `bsdtar -tvf`,
// with the bytes of text the lines hold (lines_MiB). BENCH_ARCHIVE_ROUNDS sets the rounds
// (default 3).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/images/support/ImagesBench.h"
#include "bench/support/Process.h"
#include "bench/support/Rounds.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/streams/Streams.h"
#include "images/archives/ArchiveImageStreams.h"
#include "images/archives/ArchiveLines.h"
#include "images/archives/zip/ZIPDriver.h"

namespace ds {
namespace {

// --- writers of the generated archives

void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}

// A ZIP of stored members holding the given bytes, with a ZIP64 end record when the count
// needs one.
void WriteZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& m) {
  std::ofstream file(path, std::ios::binary);
  std::string central;
  uint64_t at = 0;
  std::string local;
  for (const auto& [name, data] : m) {
    local.clear();
    Put32(local, 0x04034B50);
    Put16(local, 10);
    Put16(local, 0);       // flags
    Put16(local, 0);       // stored
    Put16(local, 0);       // time
    Put16(local, 0x2821);  // 2000-01-01
    Put32(local, 0);       // CRC: a listing does not check it
    Put32(local, static_cast<uint32_t>(data.size()));
    Put32(local, static_cast<uint32_t>(data.size()));
    Put16(local, static_cast<uint32_t>(name.size()));
    Put16(local, 0);
    Put32(central, 0x02014B50);
    Put16(central, 0x0314);  // made by: Unix, 2.0
    central.append(local, 4, 26);
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, 0);  // external attributes
    Put32(central, static_cast<uint32_t>(at));
    central += name;
    local += name;
    local += data;
    file.write(local.data(), static_cast<std::streamsize>(local.size()));
    at += local.size();
  }
  std::string end = central;
  const uint64_t count = m.size();
  if (count >= 0xFFFF) {
    const uint64_t end64 = at + central.size();
    Put32(end, 0x06064B50);
    Put64(end, 44);
    Put16(end, 45);
    Put16(end, 45);
    Put32(end, 0);
    Put32(end, 0);
    Put64(end, count);
    Put64(end, count);
    Put64(end, central.size());
    Put64(end, at);
    Put32(end, 0x07064B50);
    Put32(end, 0);
    Put64(end, end64);
    Put32(end, 1);
  }
  Put32(end, 0x06054B50);
  Put32(end, 0);
  Put16(end, static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFF)));
  Put16(end, static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFF)));
  Put32(end, static_cast<uint32_t>(central.size()));
  Put32(end, static_cast<uint32_t>(at));
  Put16(end, 0);
  file.write(end.data(), static_cast<std::streamsize>(end.size()));
}

void Octal(char* field, size_t width, uint64_t v) {
  std::snprintf(field, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(v));
}

// One ustar header block.
std::string TarHeader(const std::string& name, char type, uint64_t size) {
  std::string b(512, '\0');
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 100));
  Octal(b.data() + 100, 8, 0644);
  Octal(b.data() + 108, 8, 0);
  Octal(b.data() + 116, 8, 0);
  Octal(b.data() + 124, 12, size);
  Octal(b.data() + 136, 12, 1700000000);
  b[156] = type;
  std::memcpy(b.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memset(b.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : b) sum += static_cast<uint8_t>(c);
  std::snprintf(b.data() + 148, 8, "%06o", sum);
  return b;
}

// A TAR of one-byte members; names over 100 bytes go into a pax header.
void WriteTar(const std::string& path, const std::vector<std::string>& names, uint64_t size) {
  std::ofstream file(path, std::ios::binary);
  std::string block;
  for (const std::string& name : names) {
    block.clear();
    if (name.size() > 100) {
      std::string record = " path=" + name + "\n";
      size_t length = record.size();
      while (std::to_string(length).size() + record.size() != length) {
        length = std::to_string(length).size() + record.size();
      }
      record = std::to_string(length) + record;
      block += TarHeader("PaxHeader", 'x', record.size());
      record.resize((record.size() + 511) / 512 * 512, '\0');
      block += record;
    }
    block += TarHeader(name.substr(0, 100), '0', size);
    if (size > 0) block += std::string((size + 511) / 512 * 512, 'x');
    file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string zeros(1024, '\0');
  file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

std::string Deep(int levels) {
  std::string name;
  name.reserve(static_cast<size_t>(levels) * 2);
  for (int i = 1; i < levels; ++i) name += "a/";
  return name + "a";
}

std::vector<std::string> Counted(int count, bool reverse) {
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  char text[16];
  for (int i = 0; i < count; ++i) {
    std::snprintf(text, sizeof text, "f%07d", reverse ? count - 1 - i : i);
    names.emplace_back(text);
  }
  return names;
}

// One member per folder ("cabcdef/f"), the folders named only by their members' paths.
std::vector<std::string> InFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> names;
  names.reserve(folders.size());
  for (const std::string& f : folders) names.push_back(f + "/f");
  return names;
}

// count distinct seven-letter folder names, drawn at random.
std::vector<std::string> RandomFolders(int count) {
  std::mt19937_64 random(7);
  std::set<std::string> seen;
  std::vector<std::string> names;
  while (static_cast<int>(names.size()) < count) {
    std::string name = "r";
    for (int i = 0; i < 6; ++i) name.push_back(static_cast<char>('a' + random() % 26));
    if (seen.insert(name).second) names.push_back(name);
  }
  return names;
}

// The buckets a table ends with that is first made room for reserved items and then given
// items: the standard library grows every unordered table by the same rule.
size_t BucketsAfter(size_t reserved, size_t items) {
  std::unordered_map<size_t, char> table;
  table.reserve(reserved);
  for (size_t i = 0; i < items; ++i) table.emplace(i, 0);
  return table.bucket_count();
}

// count eight-letter folder names that an unkeyed 64-bit FNV-1a of the name (xor flip, as a
// folder key added it) puts in one bucket of a table of that many buckets: the names a hostile
// archive would hold against a folder index whose hash it knows. Found by trying names in
// order, the last letter in the inner loop (the remainder through a long double reciprocal,
// which is exact to one either way).
std::vector<std::string> CollidingFolders(int count, size_t buckets, uint64_t flip) {
  constexpr uint64_t kPrime = 1099511628211ull;
  constexpr size_t kLetters = 7;  // after the leading "c"
  const long double reciprocal = 1.0L / static_cast<long double>(buckets);
  const auto bucket_of = [&](uint64_t h) {
    auto q = static_cast<uint64_t>(static_cast<long double>(h) * reciprocal);
    while (q > 0 && q * buckets > h) --q;
    uint64_t r = h - q * buckets;
    while (r >= buckets) r -= buckets;
    return r;
  };
  std::vector<std::string> names;
  std::string name(1 + kLetters, 'a');
  name[0] = 'c';
  // state[d]: the hash after "c" and the first d letters.
  std::array<uint64_t, kLetters> state{};
  state[0] = (14695981039346656037ull ^ static_cast<uint8_t>('c')) * kPrime;
  for (size_t d = 1; d < kLetters; ++d) {
    state[d] = (state[d - 1] ^ static_cast<uint8_t>(name[d])) * kPrime;
  }
  std::optional<uint64_t> target;
  while (static_cast<int>(names.size()) < count) {
    for (char last = 'a'; last <= 'z' && static_cast<int>(names.size()) < count; ++last) {
      const uint64_t h = ((state[kLetters - 1] ^ static_cast<uint8_t>(last)) * kPrime) ^ flip;
      const uint64_t bucket = bucket_of(h);
      if (!target) target = bucket;
      if (bucket != *target) continue;
      name[kLetters] = last;
      names.push_back(name);
    }
    // The next prefix: letters 1 .. kLetters - 1 counted up from the right.
    size_t d = kLetters - 1;
    while (d >= 1 && name[d] == 'z') name[d--] = 'a';
    if (d == 0) break;
    ++name[d];
    for (; d < kLetters; ++d) state[d] = (state[d - 1] ^ static_cast<uint8_t>(name[d])) * kPrime;
  }
  return names;
}

// 200 members, each 8,000 one-letter levels deep below a folder of its own: 1.6 million
// folders named by 6.4 MB of ZIP names.
std::vector<std::string> DeepMembers() {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("m" + std::to_string(i) + "/" + Deep(8000));
  return names;
}

// The folder of the archives, made once, removed when the program ends.
class Archives {
 public:
  Archives()
      : FFolder(std::filesystem::temp_directory_path() /
                ("dsbench-listing-" + std::to_string(std::random_device()()))) {
    std::filesystem::create_directories(FFolder);
  }
  ~Archives() { std::filesystem::remove_all(FFolder); }
  // The archive of that name, written by make on first use.
  std::string Path(const std::string& name, const std::function<void(const std::string&)>& make) {
    const std::string path = (FFolder / name).string();
    if (!std::filesystem::exists(path)) make(path);
    return path;
  }

 private:
  std::filesystem::path FFolder;
};

Archives& Folder() {
  static Archives archives;
  return archives;
}

// --- the two sides

int64_t StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::strlen(key))) * 1024;
  }
  return 0;
}

// Hands memory freed by earlier rounds back to the system and starts a new peak at the
// present resident size, so a listing's peak is what it needed, not what earlier ones left.
void ResetPeak() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Opens the archive as its image stream and reads its file tree, as the image entry does;
// the entries made, or -1 when it does not open. peak: what the listing added to the
// process's resident memory at most.
int64_t ListOurs(bool zip, const std::string& path, int64_t& peak) {
  ResetPeak();
  const int64_t resident = StatusBytes("VmRSS:");
  int64_t count = -1;
  {
    std::unique_ptr<TArchiveImageStream> image;
    if (zip) {
      image = CreateDataStream<TZIPImageStream>();
    } else {
      image = CreateDataStream<TTARImageStream>();
    }
    if (image->Open2(path, nullptr, true, false, false, nullptr)) {
      auto root = NewEntry<TActualEntry>();
      TDataInfo root_info;
      root->SetDataInfo(&root_info);
      TListOfEntries list;
      image->ReadLogicalFileSystem(root.get(), &list, nullptr);
      count = list.Count();
      list.ClearAndFreeItems();
      root->SetDataInfo(nullptr);
    }
  }
  peak = StatusBytes("VmHWM:") - resident;
  return count;
}

// The ZIP driver's metadata lines (or its preview) of the archive, read from the file: the
// lines made, or -1 when there are none. peak as for ListOurs; bytes: the text of the lines.
int64_t LinesOurs(bool preview, const std::string& path, int64_t& peak, int64_t& bytes) {
  ResetPeak();
  const int64_t resident = StatusBytes("VmRSS:");
  int64_t count = -1;
  bytes = 0;
  {
    TFileStream file(path, TFileStream::kOpenRead);
    auto base = TFileDriverBase::Create(TZIPDriver::StaticClass());
    auto* driver = dynamic_cast<TZIPDriver*>(base.get());
    driver->SetDriverStream(&file);
    TProcessMetaDataList meta;
    const bool listed = preview ? driver->PreviewFile(&meta) : driver->ProcessFile(&meta);
    TObject* obj = nullptr;
    if (listed && meta.GetObj(obj)) {
      if (const auto* lines = dynamic_cast<ArchiveLines*>(obj)) {
        count = static_cast<int64_t>(lines->Lines.size());
        for (const std::string& line : lines->Lines) bytes += static_cast<int64_t>(line.size());
      }
    }
  }
  peak = StatusBytes("VmHWM:") - resident;
  return count;
}

// bsdtar -tf to /dev/null: its seconds (whatever it answers: it refuses some names) and its
// peak resident memory; negative seconds when it did not run. GNU time starts it and reports
// its peak: a child of this process would inherit this process's peak, a child of time
// starts small.
double ListBsdtar(const std::string& path, const std::string& report, int64_t& peak,
                  const char* options = "-tf") {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid =
      bench::Spawn({"/usr/bin/time", "-f", "%M", "-o", report, "bsdtar", options, path});
  if (pid <= 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) >= 126) {
    return -1;
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The last line is the peak in KiB (a line before it tells a non-zero exit).
  std::ifstream in(report);
  std::string line, last;
  while (std::getline(in, line)) {
    if (!line.empty()) last = line;
  }
  peak = last.empty() ? 0 : std::stoll(last) * 1024;
  return seconds;
}

int Rounds() {
  const char* text = std::getenv("BENCH_ARCHIVE_ROUNDS");
  const int n = text != nullptr ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

// Times ours (the entries or lines it gave, -1 on failure, and its peak) beside bsdtar with
// bsdtar_flag on the archive make writes as name, and reports both peaks; count receives what
// ours gave. False when a tool is missing or a side failed.
bool Compare(benchmark::State& state, const std::string& name,
             const std::function<void(const std::string&)>& make,
             const std::function<int64_t(const std::string& path, int64_t& peak)>& ours,
             const char* bsdtar_flag, int64_t& count) {
  if (!bench::Have("bsdtar") || !bench::Have("time")) {
    state.SkipWithError("bsdtar or GNU time is not installed");
    return false;
  }
  bench::StartImages();
  const std::string path = Folder().Path(name, make);
  std::vector<double> ours_peak, their_peak;
  const bool done = bench::CompareTimed(
      state, 1,
      [&] {
        int64_t peak = 0;
        const auto start = std::chrono::steady_clock::now();
        count = ours(path, peak);
        const double s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ours_peak.push_back(static_cast<double>(peak) / (1 << 20));
        return count < 0 ? -1.0 : s;
      },
      {{"bsdtar",
        [&] {
          int64_t peak = 0;
          const double s = ListBsdtar(path, path + ".peak", peak, bsdtar_flag);
          their_peak.push_back(static_cast<double>(peak) / (1 << 20));
          return s;
        }}},
      "per_s", Rounds(), 1);
  if (!done) return false;
  bench::Report(state, "peak_MiB", bench::SpreadOf(ours_peak));
  bench::Report(state, "bsdtar_peak_MiB", bench::SpreadOf(their_peak));
  return true;
}

// The driver's listing (zip: the ZIP driver, else the TAR driver) beside bsdtar -tf.
void Run(benchmark::State& state, bool zip, const std::string& name,
         const std::function<void(const std::string&)>& make) {
  int64_t entries = 0;
  const auto ours = [zip](const std::string& path, int64_t& peak) {
    return ListOurs(zip, path, peak);
  };
  if (!Compare(state, name, make, ours, "-tf", entries)) return;
  state.counters["entries"] = static_cast<double>(entries);
}

// The ZIP driver's lines (preview: its preview) beside bsdtar -tvf.
void RunLines(benchmark::State& state, bool preview, const std::string& name,
              const std::function<void(const std::string&)>& make) {
  int64_t lines = 0;
  int64_t bytes = 0;
  const auto ours = [preview, &bytes](const std::string& path, int64_t& peak) {
    return LinesOurs(preview, path, peak, bytes);
  };
  if (!Compare(state, name, make, ours, "-tvf", lines)) return;
  state.counters["lines"] = static_cast<double>(lines);
  state.counters["lines_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

std::vector<std::pair<std::string, std::string>> Empty(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> members;
  members.reserve(names.size());
  for (const std::string& n : names) members.emplace_back(n, std::string());
  return members;
}

void BM_ZipDeep32768(benchmark::State& state) {
  Run(state, true, "deep.zip", [](const std::string& p) {
    WriteZip(p, {{Deep(32768), "x"}, {"after", "y"}});
  });
}
BENCHMARK(BM_ZipDeep32768)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ZipDeep32768Lines(benchmark::State& state) {
  RunLines(state, false, "deep.zip", [](const std::string& p) {
    WriteZip(p, {{Deep(32768), "x"}, {"after", "y"}});
  });
}
BENCHMARK(BM_ZipDeep32768Lines)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ZipDeep32768Preview(benchmark::State& state) {
  RunLines(state, true, "deep.zip", [](const std::string& p) {
    WriteZip(p, {{Deep(32768), "x"}, {"after", "y"}});
  });
}
BENCHMARK(BM_ZipDeep32768Preview)->Unit(benchmark::kMillisecond)->Iterations(1);

// Three members 30,000 levels deep below folders of their own: two fit the folder budget.
void BM_ZipDeep3x30000Lines(benchmark::State& state) {
  RunLines(state, false, "deep3.zip", [](const std::string& p) {
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < 3; ++i)
      members.emplace_back("m" + std::to_string(i) + "/" + Deep(30000), "x");
    WriteZip(p, members);
  });
}
BENCHMARK(BM_ZipDeep3x30000Lines)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Zip100kLines(benchmark::State& state) {
  RunLines(state, false, "in100k.zip",
           [](const std::string& p) { WriteZip(p, Empty(Counted(100000, false))); });
}
BENCHMARK(BM_Zip100kLines)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TarDeep32768(benchmark::State& state) {
  Run(state, false, "deep.tar", [](const std::string& p) {
    WriteTar(p, {Deep(32768), "after"}, 1);
  });
}
BENCHMARK(BM_TarDeep32768)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TarPaxPath1MiB(benchmark::State& state) {
  Run(state, false, "pax1m.tar", [](const std::string& p) {
    WriteTar(p, {Deep(524000), "after"}, 1);
  });
}
BENCHMARK(BM_TarPaxPath1MiB)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ZipReversed300k(benchmark::State& state) {
  Run(state, true, "rev300k.zip",
      [](const std::string& p) { WriteZip(p, Empty(Counted(300000, true))); });
}
BENCHMARK(BM_ZipReversed300k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Zip100k(benchmark::State& state) {
  Run(state, true, "in100k.zip",
      [](const std::string& p) { WriteZip(p, Empty(Counted(100000, false))); });
}
BENCHMARK(BM_Zip100k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Tar100k(benchmark::State& state) {
  Run(state, false, "in100k.tar",
      [](const std::string& p) { WriteTar(p, Counted(100000, false), 0); });
}
BENCHMARK(BM_Tar100k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Zip1M(benchmark::State& state) {
  Run(state, true, "in1m.zip",
      [](const std::string& p) { WriteZip(p, Empty(Counted(1000000, false))); });
}
BENCHMARK(BM_Zip1M)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ZipReversed1M(benchmark::State& state) {
  Run(state, true, "rev1m.zip",
      [](const std::string& p) { WriteZip(p, Empty(Counted(1000000, true))); });
}
BENCHMARK(BM_ZipReversed1M)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Tar1M(benchmark::State& state) {
  Run(state, false, "in1m.tar",
      [](const std::string& p) { WriteTar(p, Counted(1000000, false), 0); });
}
BENCHMARK(BM_Tar1M)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TarReversed1M(benchmark::State& state) {
  Run(state, false, "rev1m.tar",
      [](const std::string& p) { WriteTar(p, Counted(1000000, true), 0); });
}
BENCHMARK(BM_TarReversed1M)->Unit(benchmark::kMillisecond)->Iterations(1);

// Folder names an archive aims at one bucket of the folder index, beside random ones of the
// same count: 20,000 members, each in a folder of its own.
constexpr int kFolderCount = 20000;

void BM_ZipCraftedFolders20k(benchmark::State& state) {
  Run(state, true, "crafted20k.zip", [](const std::string& p) {
    // The index makes room for the members, then holds each member and its folder.
    const size_t buckets = BucketsAfter(kFolderCount, 2 * kFolderCount);
    WriteZip(p, Empty(InFolders(CollidingFolders(kFolderCount, buckets, 1))));
  });
}
BENCHMARK(BM_ZipCraftedFolders20k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ZipRandomFolders20k(benchmark::State& state) {
  Run(state, true, "random20k.zip",
      [](const std::string& p) { WriteZip(p, Empty(InFolders(RandomFolders(kFolderCount)))); });
}
BENCHMARK(BM_ZipRandomFolders20k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TarCraftedFolders20k(benchmark::State& state) {
  Run(state, false, "crafted20k.tar", [](const std::string& p) {
    // The index holds the folders only, grown from empty.
    const size_t buckets = BucketsAfter(0, kFolderCount);
    WriteTar(p, InFolders(CollidingFolders(kFolderCount, buckets, 0)), 0);
  });
}
BENCHMARK(BM_TarCraftedFolders20k)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TarRandomFolders20k(benchmark::State& state) {
  Run(state, false, "random20k.tar",
      [](const std::string& p) { WriteTar(p, InFolders(RandomFolders(kFolderCount)), 0); });
}
BENCHMARK(BM_TarRandomFolders20k)->Unit(benchmark::kMillisecond)->Iterations(1);

// 200 members 8,000 levels deep, each below a folder of its own.
void BM_ZipDeep200x8000(benchmark::State& state) {
  Run(state, true, "deep200.zip", [](const std::string& p) { WriteZip(p, Empty(DeepMembers())); });
}
BENCHMARK(BM_ZipDeep200x8000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_TarDeep200x8000(benchmark::State& state) {
  Run(state, false, "deep200.tar", [](const std::string& p) { WriteTar(p, DeepMembers(), 0); });
}
BENCHMARK(BM_TarDeep200x8000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace ds
