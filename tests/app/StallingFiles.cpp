/*
 * Implements the FUSE file system declared in the header. The constructor opens /dev/fuse and a
 * wake pipe, mounts with that descriptor and starts Serve on a thread. Serve polls the connection
 * and the pipe, reads one request at a time and answers it while holding FLock. An open beyond a
 * file's answered_opens is held: its request id goes into FHeld unanswered, until ReleaseHeldOpens
 * answers it with success or a FUSE_INTERRUPT answers it with EINTR. The test-facing methods share
 * FFiles and FHeld with Serve under FLock, and FChanged wakes WaitForOpens on every open.
 */
#include "tests/app/StallingFiles.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ds::testing {

namespace {

// The root is FUSE_ROOT_ID; files take node ids from 2 upward, so node 3 is FFiles[1].
constexpr uint64_t kFirstFileNode = 2;
// The answer to FUSE_INIT in its 7.22 form: the fields this file system needs, and no
// dependence on the size of the running kernel's newer form.
constexpr uint32_t kMinor = 22;
// A single read returns a single request, which must fit in this buffer.
constexpr size_t kBufferSize = 1 << 20;

// blocks counts 512-byte units rounded up, so 1000 bytes give (1000+511)/512 = 2; folders get mode
// 0755 and two links, files are read-only.
void FillAttributes(fuse_attr& attr, uint64_t node, uint64_t size, bool folder) {
  attr = {};
  attr.ino = node;
  attr.size = size;
  attr.blocks = (size + 511) / 512;
  attr.mode = folder ? (S_IFDIR | 0755) : (S_IFREG | 0444);
  attr.nlink = folder ? 2 : 1;
  attr.blksize = 4096;
}

}  // namespace

// Checks for root first, then opens and closes /dev/fuse once; returns an empty string only when
// both checks pass.
std::string StallingFiles::Unavailable() {
  if (geteuid() != 0) return "mounting a FUSE file system needs root";
  const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
  close(fd);
  return {};
}

StallingFiles::StallingFiles(const std::filesystem::path& mount_point) : FMountPoint(mount_point) {
  FFuse = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  // On failure the object stays unmounted (mounted() is false) and no thread starts; the
  // destructor skips descriptors that are still -1.
  if (FFuse < 0 || pipe2(FWake, O_CLOEXEC) != 0) return;
  // The mount is tied to the already open /dev/fuse descriptor, and the real user and group ids
  // become the mount's owner.
  const std::string options = "fd=" + std::to_string(FFuse) +
                              ",rootmode=40000,user_id=" + std::to_string(getuid()) +
                              ",group_id=" + std::to_string(getgid());
  if (mount("stalling", FMountPoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    ADD_FAILURE() << "cannot mount a FUSE file system on " << FMountPoint << ": "
                  << std::strerror(errno);
    return;
  }
  FMounted = true;
  // Serving starts only after a successful mount.
  FServer = std::thread([this] { Serve(); });
}

StallingFiles::~StallingFiles() {
  // A byte on the wake pipe makes Serve's poll return and the thread end; it is joined before the
  // FUSE descriptor is closed, so Serve never polls or reads a closed descriptor.
  if (FWake[1] >= 0) {
    const char b = 1;
    EXPECT_EQ(write(FWake[1], &b, 1), 1);
  }
  if (FServer.joinable()) FServer.join();
  // The last descriptor of the connection: the kernel ends it, and held opens fail.
  if (FFuse >= 0) close(FFuse);
  // A detaching unmount succeeds even while held opens keep the mount busy.
  if (FMounted) umount2(FMountPoint.c_str(), MNT_DETACH);
  for (const int fd : FWake)
    if (fd >= 0) close(fd);
}

// Files keep the order in which they are added, and that order fixes their node ids.
void StallingFiles::AddFile(const std::string& name, uint64_t size, int32_t answered_opens) {
  std::scoped_lock lock(FLock);
  FFiles.push_back(File{.name = name, .size = size, .answered_opens = answered_opens});
}

// Linear search that returns the first file with the name.
StallingFiles::File* StallingFiles::Find(const std::string& name) {
  for (File& f : FFiles)
    if (f.name == name) return &f;
  ADD_FAILURE() << "no file " << name;
  return nullptr;
}

// Setting answered_opens to the current count holds every later open: after 3 opens the limit
// becomes 3, and the 4th is held.
int32_t StallingFiles::HoldLaterOpens(const std::string& name) {
  std::scoped_lock lock(FLock);
  File* f = Find(name);
  if (f == nullptr) return 0;
  f->answered_opens = f->opens;
  return f->opens;
}

int32_t StallingFiles::Opens(const std::string& name) {
  std::scoped_lock lock(FLock);
  const File* f = Find(name);
  return f != nullptr ? f->opens : 0;
}

void StallingFiles::ReleaseHeldOpens(const std::string& name) {
  std::scoped_lock lock(FLock);
  const File* f = Find(name);
  if (f == nullptr) return;
  // The file's index, which is the value stored for its requests in FHeld.
  const size_t index = static_cast<size_t>(f - FFiles.data());
  for (auto it = FHeld.begin(); it != FHeld.end();) {
    if (it->second != index) {
      ++it;
      continue;
    }
    fuse_open_out out{};
    // An empty fuse_open_out makes the held open() succeed; each answered request is erased.
    Reply(it->first, 0, &out, sizeof out);
    it = FHeld.erase(it);
  }
}

// Serve notifies FChanged on every FUSE_OPEN, so the predicate is checked again after each one.
void StallingFiles::WaitForOpens(const std::string& name, int32_t count) {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [&] {
    return std::any_of(FFiles.begin(), FFiles.end(),
                       [&](const File& f) { return f.name == name && f.opens >= count; });
  });
}

// The reply is the header followed by the payload; len covers both, and error is 0 or a negative
// errno.
void StallingFiles::Reply(uint64_t unique, int32_t error, const void* data, size_t size) {
  std::vector<uint8_t> out(sizeof(fuse_out_header) + size);
  fuse_out_header header{};
  header.len = static_cast<uint32_t>(out.size());
  header.error = error;
  header.unique = unique;
  std::memcpy(out.data(), &header, sizeof header);
  if (size > 0) std::memcpy(out.data() + sizeof header, data, size);
  // A request whose caller has gone answers ENOENT here: nothing to do about it.
  [[maybe_unused]] const ssize_t written = write(FFuse, out.data(), out.size());
}

void StallingFiles::Serve() {
  std::vector<uint8_t> buffer(kBufferSize);
  for (;;) {
    pollfd fds[2] = {{FFuse, POLLIN, 0}, {FWake[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake pipe is checked before any read, so shutdown wins over a request that is also
    // pending.
    if (fds[1].revents != 0) return;
    const ssize_t n = read(FFuse, buffer.data(), buffer.size());
    if (n < 0) {
      // These errors go back to polling; any other read error ends serving.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;
      return;  // ENODEV: unmounted
    }
    // A read shorter than the request header is dropped unanswered.
    if (static_cast<size_t>(n) < sizeof(fuse_in_header)) continue;
    fuse_in_header in{};
    std::memcpy(&in, buffer.data(), sizeof in);
    const uint8_t* arg = buffer.data() + sizeof in;
    const size_t arg_size = static_cast<size_t>(n) - sizeof in;
    // The lock is held through the whole dispatch, so counts and held opens change together with
    // their replies.
    std::unique_lock lock(FLock);
    // Maps a node id to its file; the root and ids past the end give null, and the check node < 2
    // comes first, so the unsigned subtraction cannot wrap.
    const auto file = [&](uint64_t node) -> File* {
      if (node < kFirstFileNode || node - kFirstFileNode >= FFiles.size()) return nullptr;
      return &FFiles[node - kFirstFileNode];
    };
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = kMinor;
        out.max_readahead = 65536;
        out.max_write = 65536;
        // Only the 7.22-sized part of the answer is sent.
        Reply(in.unique, 0, &out, FUSE_COMPAT_22_INIT_OUT_SIZE);
        break;
      }
      case FUSE_LOOKUP: {
        // The name arrives NUL-terminated; strnlen keeps it within the request.
        const std::string name(reinterpret_cast<const char*>(arg),
                               strnlen(reinterpret_cast<const char*>(arg), arg_size));
        const auto found = std::find_if(FFiles.begin(), FFiles.end(),
                                        [&](const File& f) { return f.name == name; });
        // Only names directly under the root exist.
        if (in.nodeid != FUSE_ROOT_ID || found == FFiles.end()) {
          Reply(in.unique, -ENOENT, nullptr, 0);
          break;
        }
        const uint64_t node = kFirstFileNode + static_cast<uint64_t>(found - FFiles.begin());
        fuse_entry_out out{};
        out.nodeid = node;
        FillAttributes(out.attr, node, found->size, false);
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        // The root answers as a folder of size 0.
        if (in.nodeid == FUSE_ROOT_ID) {
          FillAttributes(out.attr, in.nodeid, 0, true);
        } else if (const File* f = file(in.nodeid)) {
          FillAttributes(out.attr, in.nodeid, f->size, false);
        } else {
          Reply(in.unique, -ENOENT, nullptr, 0);
          break;
        }
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN: {
        File* f = file(in.nodeid);
        if (f == nullptr) {
          Reply(in.unique, -ENOENT, nullptr, 0);
          break;
        }
        // Every open is counted and waiters are woken before the open is answered or held; with
        // answered_opens 1 the first open is answered and the second, at opens 2, is held.
        ++f->opens;
        FChanged.notify_all();
        if (f->opens > f->answered_opens) {
          // Not answered until released, unless the opener is interrupted.
          FHeld.emplace(in.unique, static_cast<size_t>(f - FFiles.data()));
          break;
        }
        fuse_open_out out{};
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_READ: {
        fuse_read_in read_in{};
        // A shorter argument leaves the remaining fields zero.
        std::memcpy(&read_in, arg, std::min(arg_size, sizeof read_in));
        const File* f = file(in.nodeid);
        const uint64_t size = f ? f->size : 0;
        // The count is clipped to the file: with size 1000, offset 900 and a read of 4096 it is
        // 100, and at or past the end it is 0.
        const uint64_t count =
            read_in.offset >= size ? 0 : std::min<uint64_t>(read_in.size, size - read_in.offset);
        const std::vector<uint8_t> zeros(count);
        Reply(in.unique, 0, zeros.data(), zeros.size());
        break;
      }
      // These succeed with no payload.
      case FUSE_RELEASE:
      case FUSE_FLUSH:
      case FUSE_ACCESS:
        Reply(in.unique, 0, nullptr, 0);
        break;
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = 4096;
        out.st.namelen = 255;
        out.st.frsize = 4096;
        Reply(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_INTERRUPT: {
        // The opener's process is ending (a signal reached the thread, as on its exit): the
        // open gives way, as an interruptible device wait does. Nothing else interrupts it.
        fuse_interrupt_in interrupt{};
        std::memcpy(&interrupt, arg, std::min(arg_size, sizeof interrupt));
        // Only a held open is answered here; interrupts for other requests are ignored.
        if (FHeld.erase(interrupt.unique) > 0) Reply(interrupt.unique, -EINTR, nullptr, 0);
        break;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        break;  // no answer is expected
      default:
        // Any other operation is answered as not implemented.
        Reply(in.unique, -ENOSYS, nullptr, 0);
        break;
    }
  }
}

}  // namespace ds::testing
