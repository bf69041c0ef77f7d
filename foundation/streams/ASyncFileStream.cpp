#include "foundation/streams/ASyncFileStream.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/streams/ByteReader.h"
#include "platform/linux/ReadOnlyFile.h"

namespace ds {

namespace {

// The size of an open file: a regular file's length, a block device's capacity, 0 otherwise.
int64_t OperatingSystemSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return st.st_size;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0 &&
        bytes <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(bytes);
    }
  }
  return 0;
}

// One read of an unseekable file that also ends when wake_fd becomes readable: the bytes read,
// or -errno (-ECANCELED when woken).
ssize_t WaitAndRead(int fd, int wake_fd, uint8_t* buffer, size_t count) {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (fds[1].revents != 0) return -ECANCELED;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0) return n;
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
}

}  // namespace

// The reader thread. It reads one request at a time into its own buffer; the stream takes the
// bytes out once the read finished. A request the stream stopped waiting for finishes into the
// buffer and is dropped. Start, TakeResult and Done are called by the stream's reading thread.
class TAsyncFileStream::PendingReader {
 public:
  PendingReader(int fd, int wake_fd, bool seekable)
      : FFd(fd),
        FWakeFd(wake_fd),
        FSeekable(seekable),
        FBuffer(static_cast<size_t>(kAsyncReadChunkBytes)),
        FThread([this](std::stop_token stop) { Run(stop); }) {}
  // Stops the thread after the read in progress (a wait on an unseekable file ends when the
  // stream is cancelled) and joins it.
  ~PendingReader() = default;

  // Starts a read of count (at most kAsyncReadChunkBytes) bytes at offset. False while the
  // previous read is still running, which happens only after the stream was cancelled.
  bool Start(int64_t offset, int32_t count) {
    {
      std::scoped_lock lock(FLock);
      if (FBusy) return false;
      FBusy = true;
      FRequest = Request{offset, count};
      FDone.Reset();
    }
    FWake.notify_one();
    return true;
  }

  // Set when the read started last has finished.
  Event& Done() { return FDone; }

  // The outcome of the read started last: the bytes read (copied into buffer) or -errno;
  // nullopt while it still runs.
  std::optional<ssize_t> TakeResult(uint8_t* buffer) {
    std::scoped_lock lock(FLock);
    if (FBusy) return std::nullopt;
    if (FResult > 0) std::memcpy(buffer, FBuffer.data(), static_cast<size_t>(FResult));
    return FResult;
  }

 private:
  struct Request {
    int64_t offset;
    int32_t count;
  };

  void Run(std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "AsyncFileRead");
    for (;;) {
      Request request;
      {
        std::unique_lock lock(FLock);
        if (!FWake.wait(lock, stop, [this] { return FRequest.has_value(); })) return;
        request = *FRequest;
        FRequest.reset();
      }
      // FBuffer belongs to this thread until FBusy is cleared.
      const ssize_t result = ReadOnce(request);
      {
        std::scoped_lock lock(FLock);
        FResult = result;
        FBusy = false;
      }
      FDone.Set();
    }
  }

  ssize_t ReadOnce(const Request& request) {
    const auto count = static_cast<size_t>(request.count);
    if (!FSeekable) return WaitAndRead(FFd, FWakeFd, FBuffer.data(), count);
    for (;;) {
      const ssize_t n = ::pread(FFd, FBuffer.data(), count, request.offset);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }

  const int FFd;
  const int FWakeFd;
  const bool FSeekable;
  std::mutex FLock;                   // guards FRequest, FBusy and FResult
  std::condition_variable_any FWake;  // signalled when FRequest is set
  std::optional<Request> FRequest;    // the read to start; empty while none waits
  bool FBusy = false;                 // a read was started and has not finished
  ssize_t FResult = 0;                // the outcome of the last finished read
  std::vector<uint8_t> FBuffer;       // the reads land here, never in a caller's memory
  Event FDone{true, false};           // set when the read started last has finished
  std::jthread FThread;               // last: started after the rest, joined first
};

const ClassInfo& TAsyncFileStream::StaticClass() {
  static const ClassInfo info{"ASyncFileStream.TAsyncFileStream", "TAsyncFileStream",
                              &TStream::StaticClass(), nullptr};
  return info;
}

TAsyncFileStream::TAsyncFileStream(const std::string& file_name,
                                   const TOnGetInitialSize& on_get_initial_size) {
  int error = 0;
  UniqueFd file = OpenReadOnly(file_name, &error);
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (file.valid() && wake >= 0) {
    FHandles.FileHandle = file.Release();
    FHandles.CancelHandle = wake;
    // Moving the file pointer to 0 also tells whether the file has positions at all.
    FSeekable = ::lseek(FHandles.FileHandle, 0, SEEK_SET) == 0;
  } else if (wake >= 0) {
    ::close(wake);  // without a file nothing waits, so nothing needs waking
  }
  if (on_get_initial_size) {
    FSize = on_get_initial_size(*this);
  } else if (FHandles.FileHandle >= 0) {
    FSize = OperatingSystemSize(FHandles.FileHandle);
  }
}

TAsyncFileStream::~TAsyncFileStream() {
  Cancel();
  FReader.reset();  // joins the reader thread before its descriptors close
  if (FHandles.FileHandle >= 0) ::close(FHandles.FileHandle);
  if (FHandles.CancelHandle >= 0) ::close(FHandles.CancelHandle);
}

void TAsyncFileStream::Cancel() {
  FCancelEvent.Set();
  if (FHandles.CancelHandle >= 0) {
    const uint64_t one = 1;
    // Only fails when the counter is full, and then it is readable already.
    [[maybe_unused]] const ssize_t n = ::write(FHandles.CancelHandle, &one, sizeof(one));
  }
}

int32_t TAsyncFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || FHandles.FileHandle < 0) return 0;
  if (FPosition < 0) {  // the offset of a read is unsigned: far beyond any end
    FEOF = true;
    return 0;
  }
  count = static_cast<int32_t>(
      std::min<int64_t>(count, std::numeric_limits<int64_t>::max() - FPosition));
  auto* bytes = static_cast<uint8_t*>(buffer);
  bool done = false;
  int32_t total = FSeekable && FTryAtOnce ? ReadAtOnce(bytes, count, &done) : 0;
  if (!done) total += ReadPending(bytes + total, count - total);
  return total;
}

int32_t TAsyncFileStream::ReadAtOnce(uint8_t* buffer, int32_t count, bool* done) {
  int32_t total = 0;
  while (total < count) {
    iovec piece{buffer + total, static_cast<size_t>(count - total)};
    const ssize_t n = ::preadv2(FHandles.FileHandle, &piece, 1, FPosition, RWF_NOWAIT);
    if (n > 0) {
      total += static_cast<int32_t>(n);
      FPosition += n;
      FEOF = false;
      continue;
    }
    if (n == 0) {
      if (total == 0) FEOF = true;
      *done = true;
      return total;
    }
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN) return total;  // the rest must wait for the device
    if (error == EOPNOTSUPP || error == ENOSYS || error == EINVAL) {
      // This file cannot say what completes at once: every read waits from now on (an EINVAL
      // that is a real fault shows again on the waiting read).
      FTryAtOnce = false;
      return total;
    }
    EndOnError(error, count - total);
    *done = true;
    return total;
  }
  *done = true;
  return total;
}

int32_t TAsyncFileStream::ReadPending(uint8_t* buffer, int32_t count) {
  int32_t total = 0;
  while (total < count && !FCancelEvent.IsSet()) {
    if (!FReader) {
      FReader =
          std::make_unique<PendingReader>(FHandles.FileHandle, FHandles.CancelHandle, FSeekable);
    }
    const int32_t piece = std::min(count - total, kAsyncReadChunkBytes);
    if (!FReader->Start(FPosition, piece)) break;
    FIOPending.store(true, std::memory_order_release);
    WaitForEither(FCancelEvent, FReader->Done(), kInfinite);
    // Woken by either: a read that finished counts even when the cancel came too.
    const std::optional<ssize_t> result = FReader->TakeResult(buffer + total);
    FIOPending.store(false, std::memory_order_release);
    if (!result) break;  // cancelled while the read runs: it finishes into the reader's buffer
    if (*result > 0) {
      total += static_cast<int32_t>(*result);
      FPosition += *result;
      FEOF = false;
      if (!FSeekable) break;  // a FIFO delivers what it holds; waiting for more could last
    } else if (*result == 0) {
      if (total == 0) FEOF = true;
      break;
    } else {
      EndOnError(static_cast<int>(-*result), count - total);
      break;
    }
  }
  return total;
}

void TAsyncFileStream::EndOnError(int error, int32_t remaining) {
  // A sector beyond the device's end: ENXIO, or EIO for a read that reaches the end.
  if (error == ENXIO || (error == EIO && SaturatingAdd<int64_t>(FPosition, remaining) >= FSize)) {
    FEOF = true;
  }
}

int32_t TAsyncFileStream::Write(const void*, int32_t) { return 0; }

int64_t TAsyncFileStream::Seek(int64_t offset, SeekOrigin origin) {
  switch (origin) {
    case SeekOrigin::kCurrent:
      FPosition = SaturatingAdd(FPosition, offset);
      break;
    case SeekOrigin::kEnd:
      FPosition = SaturatingAdd(FSize, offset);
      break;
    default:
      FPosition = offset;
      break;
  }
  if (FPosition > FSize) FPosition = FSize;
  return FPosition;
}

void TAsyncFileStream::SetSize(int64_t) {
  throw std::system_error(EBADF, std::generic_category(),
                          "the size of a read-only file stream cannot change");
}

}  // namespace ds
