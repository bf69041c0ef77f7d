#include "foundation/datastreams/ASyncFileStream.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/streams/ByteReader.h"
#include "platform/Files.h"
#include "platform/Threads.h"

namespace ds {

// The reader thread. It reads one request at a time into its own buffer; the stream takes the
// bytes out once the read finished. A request the stream stopped waiting for finishes into the
// buffer and is dropped. Start, TakeResult and Done are called by the stream's reading thread.
class TAsyncFileStream::PendingReader {
 public:
  PendingReader(File& file, const CancelSignal& wake, bool seekable)
      : FFile(file),
        FWake(wake),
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
    FRequested.notify_one();
    return true;
  }

  // Set when the read started last has finished.
  Event& Done() { return FDone; }

  // The outcome of the read started last: the bytes read (copied into buffer) or -errno;
  // nullopt while it still runs.
  std::optional<int64_t> TakeResult(uint8_t* buffer) {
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
    NameCurrentThread("AsyncFileRead");
    for (;;) {
      Request request;
      {
        std::unique_lock lock(FLock);
        if (!FRequested.wait(lock, stop, [this] { return FRequest.has_value(); })) return;
        request = *FRequest;
        FRequest.reset();
      }
      // FBuffer belongs to this thread until FBusy is cleared.
      const int64_t result = ReadOnce(request);
      {
        std::scoped_lock lock(FLock);
        FResult = result;
        FBusy = false;
      }
      FDone.Set();
    }
  }

  int64_t ReadOnce(const Request& request) {
    const auto count = static_cast<size_t>(request.count);
    if (!FSeekable) return FFile.ReadUnlessCancelled(FBuffer.data(), count, FWake);
    return FFile.ReadAt(FBuffer.data(), count, request.offset);
  }

  File& FFile;                // the stream's file; positioned reads may overlap the stream's
  const CancelSignal& FWake;  // raised when the stream is cancelled
  const bool FSeekable;
  std::mutex FLock;                        // guards FRequest, FBusy and FResult
  std::condition_variable_any FRequested;  // signalled when FRequest is set
  std::optional<Request> FRequest;         // the read to start; empty while none waits
  bool FBusy = false;                      // a read was started and has not finished
  int64_t FResult = 0;                     // the outcome of the last finished read
  std::vector<uint8_t> FBuffer;            // the reads land here, never in a caller's memory
  Event FDone{true, false};                // set when the read started last has finished
  std::jthread FThread;                    // last: started after the rest, joined first
};

const ClassInfo& TAsyncFileStream::StaticClass() {
  static const ClassInfo info{"ASyncFileStream.TAsyncFileStream", "TAsyncFileStream",
                              &TStream::StaticClass(), nullptr};
  return info;
}

TAsyncFileStream::TAsyncFileStream(const std::string& file_name,
                                   const TOnGetInitialSize& on_get_initial_size) {
  int error = 0;
  File file = File::OpenReadOnly(file_name, &error);
  // Without a file nothing waits, so nothing needs waking: the signal then goes.
  CancelSignal wake = CancelSignal::Create(&error);
  if (file.valid() && wake.valid()) {
    FHandles.FileHandle = std::move(file);
    FHandles.CancelHandle = std::move(wake);
    // Moving the file pointer to 0 also tells whether the file has positions at all.
    FSeekable = FHandles.FileHandle.Seek(0, SEEK_SET) == 0;
  }
  if (on_get_initial_size) {
    FSize = on_get_initial_size(*this);
  } else if (FHandles.FileHandle.valid()) {
    FSize = FHandles.FileHandle.DataSize();
  }
}

TAsyncFileStream::~TAsyncFileStream() {
  Cancel();
  FReader.reset();  // joins the reader thread before its descriptors close
}

void TAsyncFileStream::Cancel() {
  FCancelEvent.Set();
  FHandles.CancelHandle.Raise();
}

int32_t TAsyncFileStream::Read(void* buffer, int32_t count) {
  if (count <= 0 || !FHandles.FileHandle.valid()) return 0;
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
    const int64_t n = FHandles.FileHandle.ReadAtNoWait(
        buffer + total, static_cast<size_t>(count - total), FPosition);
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
    const auto error = static_cast<int>(-n);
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
    const std::optional<int64_t> result = FReader->TakeResult(buffer + total);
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
