#pragma once
// StallingFiles: files whose open the test holds. A small FUSE file system of the test's own,
// served from /dev/fuse on a thread and mounted on a folder: every file answers lookups,
// attributes and reads at once (its bytes are zeros), and answers its first opens, while the
// opens after those are held, so the opening thread blocks in open() as on a device that
// hangs, until the test releases them or its process ends (the ending interrupts the open).
// Needs root and /dev/fuse; the destructor ends the file system, which makes the held opens
// fail.
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ds::testing {

class StallingFiles {
 public:
  // Why no FUSE file system can be mounted here; empty when one can.
  static std::string Unavailable();

  // Mounts an empty file system on mount_point (an existing empty folder).
  explicit StallingFiles(const std::filesystem::path& mount_point);
  ~StallingFiles();
  StallingFiles(const StallingFiles&) = delete;
  StallingFiles& operator=(const StallingFiles&) = delete;

  bool mounted() const { return FMounted; }
  // Adds a file of size bytes whose first answered_opens opens succeed; later ones are held.
  void AddFile(const std::string& name, uint64_t size, int32_t answered_opens);
  // Holds every open of the file from now on; the number of opens so far.
  int32_t HoldLaterOpens(const std::string& name);
  // Waits until count opens of the file have arrived, answered or held.
  void WaitForOpens(const std::string& name, int32_t count);
  // The opens of the file so far, answered or held.
  int32_t Opens(const std::string& name);
  // Answers the file's held opens: they succeed.
  void ReleaseHeldOpens(const std::string& name);

 private:
  struct File {
    std::string name;
    uint64_t size = 0;
    int32_t answered_opens = 0;
    int32_t opens = 0;
  };
  File* Find(const std::string& name);  // with FLock held; fails the test when there is none
  void Serve();
  void Reply(uint64_t unique, int32_t error, const void* data, size_t size);

  std::filesystem::path FMountPoint;
  int FFuse = -1;
  int FWake[2] = {-1, -1};  // written by the destructor: the serving thread ends
  bool FMounted = false;
  std::mutex FLock;  // guards FFiles and FHeld
  std::condition_variable FChanged;
  std::vector<File> FFiles;          // node id = index + 2 (1 is the root)
  std::map<uint64_t, size_t> FHeld;  // the requests of held opens and their files
  std::thread FServer;
};

}  // namespace ds::testing
