// Project VIC case files: a case of 1,000,000 media (about 690 MiB) opened as a logical image
// and read into its tree of entries, beside Python's json.load of the same file, each side in
// a child process of its own. Reported over 5 interleaved rounds as median, min and max: MBps
// (of the case file), python_MBps, vs_python (Python's time / the reader's), vic_peak_MiB,
// python_peak_MiB, entries and file_MiB. The argument is the data-model version: 20 reads the
// document as events, 13 record by record. Details: BM_ProjectVICRead.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "bench/images/support/ImagesBench.h"
#include "bench/support/Rounds.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/fields/MetaDataFields.h"
#include "images/projvic/ProjVICImageStream.h"
#include "images/projvic/ProjVICJson.h"

namespace ds {
namespace {

constexpr int kMedia = 1000000;
constexpr int kFolders = 1000;

// The case files, made on first use and removed when the program ends.
class CaseFiles {
 public:
  CaseFiles() {
    FFolder = std::filesystem::temp_directory_path() /
              ("dsbench-projvic-" + std::to_string(std::random_device()()));
    std::filesystem::create_directories(FFolder);
  }
  ~CaseFiles() { std::filesystem::remove_all(FFolder); }

  const std::string& Path(int version) {
    auto it = FPaths.find(version);
    if (it == FPaths.end()) it = FPaths.emplace(version, Make(version)).first;
    return it->second;
  }

 private:
  std::string Make(int version) {
    const std::string path = (FFolder / ("case" + std::to_string(version) + ".json")).string();
    std::ofstream out(path, std::ios::binary);
    const std::string base(kVicDataModelBase);
    out << "{\n  "
        << (version == 13 ? "\"odata.metadata\": \"" + base + "1.3.xml#Cases\""
                          : "\"@odata.context\": \"" + base + "2.0.xml/US/$metadata#Cases\"")
        << ",\n  \"value\": [\n    {\n      \"CaseID\": \"bench\",\n      \"Media\": [\n";
    char record[2048];
    for (int i = 0; i < kMedia; ++i) {
      const int n = std::snprintf(
          record, sizeof record,
          "        {\n"
          "          \"odata.id\": \"http://localhost/Media(%d)\",\n"
          "          \"MediaID\": %d,\n"
          "          \"Category\": %d,\n"
          "          \"MD5\": \"%08X%08X%08X%08X\",\n"
          "          \"SHA1\": \"%08X%08X%08X%08X%08X\",\n"
          "          \"MediaSize\": %d,\n"
          "          \"RelativeFilePath\": \"files\\\\%d.jpg\",\n"
          "          \"MediaFiles\": [\n"
          "            {\n"
          "              \"FileName\": \"IMG_%07d.jpg\",\n"
          "              \"FilePath\": \"\\\\C:\\\\Users\\\\user\\\\Pictures\\\\%03d\\\\\",\n"
          "              \"Created\": \"2021-03-04T05:06:07Z\",\n"
          "              \"Written\": \"2021-03-04T05:06:07.123Z\",\n"
          "              \"Accessed\": \"2021-03-04T05:06:07+01:00\",\n"
          "              \"Deleted\": false,\n"
          "              \"Unallocated\": %s\n"
          "            }\n"
          "          ]\n"
          "        }%s\n",
          i, i, i % 4, i, i * 7, i * 13, i * 31, i, i * 3, i * 5, i * 11, i * 17, 1000 + i % 77777,
          i, i, i % kFolders, i % 10 == 0 ? "true" : "false", i + 1 < kMedia ? "," : "");
      out.write(record, n);
    }
    out << "      ]\n    }\n  ]\n}\n";
    return path;
  }

  std::filesystem::path FFolder;
  std::map<int, std::string> FPaths;
};

CaseFiles& Files() {
  static CaseFiles files;
  return files;
}

struct ChildRun {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;      // the child exited with 0
  int64_t result = -1;  // the number it wrote; -1 when it wrote none
};

// Runs body in a child process; its wall time, peak resident memory and the number it wrote.
template <typename Body>
ChildRun RunInChild(Body body) {
  ChildRun run;
  int fds[2];
  if (pipe(fds) != 0) return run;
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int64_t value = body();
    if (write(fds[1], &value, sizeof value) != sizeof value) _exit(2);
    _exit(0);  // the entries die with the process: freeing them is no part of the reading
  }
  close(fds[1]);
  int64_t value = -1;
  if (pid > 0 && read(fds[0], &value, sizeof value) == sizeof value) run.result = value;
  close(fds[0]);
  int status = 0;
  rusage usage{};
  if (pid > 0) wait4(pid, &status, 0, &usage);
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  run.ok = pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

int64_t ReadCase(const std::string& path) {
  auto table = TGlobalMetaDataFields::Create();
  SetGlobalMetaDataFields(table.get());
  auto vic = CreateDataStream<TProjVICImageStream>();
  if (!vic->Open2(path, nullptr, true, false, false, nullptr)) return -1;
  auto root = NewEntry<TActualEntry>();
  TListOfEntries entries;
  vic->ReadLogicalFileSystem(root.get(), &entries, nullptr);
  return entries.Count();
}

// Replaces the child with Python; its exit status tells whether the load succeeded.
int64_t PythonLoad(const std::string& path) {
  execlp("python3", "python3", "-c", "import json, sys; d = json.load(open(sys.argv[1]))",
         path.c_str(), static_cast<char*>(nullptr));
  _exit(127);
}

// One file per media item, in 1,000 folders, laid out one member per line as exporters write
// it, in /tmp. Each side runs in a child process so that its peak memory is its own (the peak
// counters are the highest peak resident memory of the rounds); the image library's modules
// are started as the program starts them; rounds run the reader, then Python. The file is made
// once per version and deleted at exit.
void BM_ProjectVICRead(benchmark::State& state) {
  bench::StartImages();
  const int version = static_cast<int>(state.range(0));
  const std::string path = Files().Path(version);
  // Warms the page cache, so both sides read from memory.
  if (!bench::Shell("cat " + path + " > /dev/null")) state.SkipWithError("cat");
  // A media file makes an entry; its folders make five more levels of 1,000 folders below one.
  const int64_t expected = kMedia + 4 + kFolders;
  double vic_peak = 0, python_peak = 0;
  int64_t entries = -1;
  const auto bytes = static_cast<double>(std::filesystem::file_size(path));
  bench::Compare(state, bytes,
                 [&] {
                   const ChildRun vic = RunInChild([&] { return ReadCase(path); });
                   vic_peak = std::max(vic_peak, vic.peak_mib);
                   entries = vic.result;
                   return vic.ok && vic.result == expected;
                 },
                 {{"python", [&] {
                     const ChildRun python = RunInChild([&] { return PythonLoad(path); });
                     python_peak = std::max(python_peak, python.peak_mib);
                     return python.ok;
                   }}});
  state.counters["vic_peak_MiB"] = vic_peak;
  state.counters["python_peak_MiB"] = python_peak;
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["file_MiB"] = bytes / (1024.0 * 1024.0);
}
BENCHMARK(BM_ProjectVICRead)->Arg(20)->Arg(13)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
}  // namespace ds
