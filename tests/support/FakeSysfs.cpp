/*
 * Builds a throwaway device tree in a temporary folder, plus file helpers for image files. AddDisk
 * and AddPartition record each device's real block folder in FBlockDirs, and later calls
 * (partitions, slaves, holders, removal) look folders up there, so a device must be added before
 * anything naming it; an unknown name throws. Each added device also gets a sparse node under
 * dev/.
 */
#include "tests/support/FakeSysfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace ds {

namespace fs = std::filesystem;

void MakeSparseFile(const std::string& path, uint64_t size) {
  // Truncates an existing file, then ftruncate extends it with a hole, so no data blocks are
  // written; the descriptor is closed before the result is checked.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  const int rc = ::ftruncate(fd, static_cast<off_t>(size));
  ::close(fd);
  if (rc != 0) throw std::runtime_error("cannot size " + path);
}

void WriteFileAt(const std::string& path, uint64_t offset, std::span<const uint8_t> bytes) {
  // No O_CREAT: the file must already exist, as made by MakeSparseFile; a short or failed write
  // throws.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("cannot write " + path);
}

void WriteTextFile(const std::string& path, const std::string& text) {
  // Creates missing parent folders, so sysfs attribute paths such as queue/logical_block_size need
  // no separate setup.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::vector<uint8_t> ReadFileAt(const std::string& path, uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  const ssize_t n = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  // A file shorter than offset plus length gives fewer bytes, and a read error gives none, without
  // throwing.
  bytes.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return bytes;
}

std::vector<std::string> OpenableBlockDevices() {
  std::vector<std::string> found;
  for (const char* path : {"/dev/loop0", "/dev/vda", "/dev/sda", "/dev/nvme0n1"}) {
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) continue;
    // Opened non-blocking and closed at once: only whether this process may open it matters.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    ::close(fd);
    found.emplace_back(path);
  }
  return found;
}

std::set<int> OpenDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  // The descriptor opendir holds for the listing is left out, so the set shows only what was open
  // before the call; without /proc it is empty.
  const int own = ::dirfd(dir);
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

FakeSysfs::FakeSysfs() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = fmt::format("{}/fakesysfs.XXXXXX", tmp != nullptr && *tmp ? tmp : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FRoot = pattern;
  fs::create_directories(SysRoot() + "/block");
  fs::create_directories(DevRoot());
  WriteTextFile(MountInfoPath(), "");
}

FakeSysfs::~FakeSysfs() {
  std::error_code ec;
  fs::remove_all(FRoot, ec);
}

DeviceLayerConfig FakeSysfs::ExclusiveMapConfig(const std::string& lines) const {
  WriteTextFile(FRoot + "/devices.map", "mode = exclusive\n" + lines);
  DeviceLayerConfig c = Config();
  c.map_file = FRoot + "/devices.map";
  return c;
}

std::string FakeSysfs::AddImageFile(const std::string& name, uint64_t size) const {
  const std::string path = FRoot + "/" + name;
  MakeSparseFile(path, size);
  return path;
}

DeviceLayerConfig FakeSysfs::Config() const {
  DeviceLayerConfig c;
  c.sysfs_root = SysRoot();
  c.dev_root = DevRoot();
  c.mountinfo = MountInfoPath();
  return c;
}

std::string FakeSysfs::BlockDir(const std::string& name) const {
  const auto it = FBlockDirs.find(name);
  if (it == FBlockDirs.end()) throw std::runtime_error("no device " + name);
  return it->second;
}

void FakeSysfs::AddDisk(const Disk& d) {
  // As in real sysfs, sys/block/<name> is only a symlink; the folder itself lives under the device
  // path or under devices/virtual.
  const std::string parent =
      d.device_path.empty() ? SysRoot() + "/devices/virtual" : SysRoot() + "/" + d.device_path;
  const std::string dir = parent + "/block/" + d.name;
  fs::create_directories(dir + "/holders");
  fs::create_directories(dir + "/slaves");
  FBlockDirs[d.name] = dir;
  fs::create_directory_symlink(dir, SysRoot() + "/block/" + d.name);
  WriteTextFile(dir + "/dev", d.dev + "\n");
  // sysfs counts size in 512-byte sectors: 64 MiB gives 131072.
  WriteTextFile(dir + "/size", fmt::format("{}\n", d.size_bytes / 512));
  WriteTextFile(dir + "/removable", d.removable ? "1\n" : "0\n");
  WriteTextFile(dir + "/queue/logical_block_size", fmt::format("{}\n", d.logical_block_size));
  WriteTextFile(dir + "/queue/physical_block_size", fmt::format("{}\n", d.physical_block_size));
  if (d.diskseq) WriteTextFile(dir + "/diskseq", fmt::format("{}\n", *d.diskseq));
  if (!d.dm_name.empty()) WriteTextFile(dir + "/dm/name", d.dm_name + "\n");
  if (!d.loop_backing_file.empty()) {
    WriteTextFile(dir + "/loop/backing_file", d.loop_backing_file + "\n");
  }
  for (const auto& [name, text] : d.attributes) WriteTextFile(dir + "/" + name, text);
  if (!d.device_path.empty()) {
    fs::create_directory_symlink(parent, dir + "/device");
    for (const auto& [name, text] : d.device_attributes) WriteTextFile(parent + "/" + name, text);
  }
  // Each slave must be added first; it gets a holders entry naming this disk, matching the slaves
  // link.
  for (const std::string& slave : d.slaves) {
    fs::create_directory_symlink(BlockDir(slave), dir + "/slaves/" + slave);
    AddHolder(slave, d.name);
  }
  MakeSparseFile(Node(d.name), d.size_bytes);
}

void FakeSysfs::AddPartition(const Partition& p) {
  // The partition folder sits inside its disk's real folder, so removing the disk removes it too.
  const std::string dir = BlockDir(p.disk) + "/" + p.name;
  fs::create_directories(dir + "/holders");
  FBlockDirs[p.name] = dir;
  WriteTextFile(dir + "/partition", fmt::format("{}\n", p.number));
  WriteTextFile(dir + "/dev", p.dev + "\n");
  WriteTextFile(dir + "/start", fmt::format("{}\n", p.start_sector));
  WriteTextFile(dir + "/size", fmt::format("{}\n", p.size_sectors));
  MakeSparseFile(Node(p.name), p.size_sectors * 512);
}

void FakeSysfs::AddHolder(const std::string& name, const std::string& holder) {
  const std::string holders = BlockDir(name) + "/holders";
  fs::create_directories(holders);
  WriteTextFile(holders + "/" + holder, "");
}

void FakeSysfs::RemoveDevice(const std::string& name) {
  const std::string dir = BlockDir(name);
  std::error_code ec;
  for (auto it = FBlockDirs.begin(); it != FBlockDirs.end();) {
    // The added slash keeps a sibling such as sdab from matching sda, while partitions under sda's
    // folder do match and lose their dev nodes.
    if (it->second == dir || it->second.starts_with(dir + "/")) {
      fs::remove(Node(it->first), ec);
      it = FBlockDirs.erase(it);
    } else {
      ++it;
    }
  }
  // Errors go to the error code and are ignored, so removing a partly missing device does not
  // throw.
  fs::remove(SysRoot() + "/block/" + name, ec);
  fs::remove_all(dir, ec);
}

void FakeSysfs::AddMount(const std::string& dev, const std::string& mount_point,
                         const std::string& fs_type) {
  std::ofstream out(MountInfoPath(), std::ios::app);
  // Fields follow the mountinfo layout: a mount id counting up from 100, parent id 1, the
  // major:minor, root /, mount point, options, an optional field, the separator, then type, source
  // and super options.
  out << fmt::format("{} 1 {} / {} rw,relatime shared:1 - {} /dev/x rw\n", FMountId++, dev,
                     mount_point, fs_type);
}

}  // namespace ds
