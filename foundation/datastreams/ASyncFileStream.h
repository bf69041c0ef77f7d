#pragma once
// ASyncFileStream: a read-only stream over a file or device path whose reads a cancel event
// can interrupt; the device layer opens disks, volumes and shadow copies through it. Read never
// raises and returns the bytes delivered (0 on failure, at the end or after a cancel). Cancel
// is safe from any thread; everything else belongs to the thread that reads.
//   TAsyncFileStream disk("/dev/sdb", [](TAsyncFileStream&) { return extents_total; });
//   int32_t n = disk.Read(buffer, 65536);    // from another thread: disk.Cancel()
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/core/ClassInfo.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/Sync.h"
#include "platform/Files.h"

namespace ds {

class TAsyncFileStream;

// Gives the size, in bytes, of a stream being created; the stream's Handle is open (or -1).
using TOnGetInitialSize = std::function<int64_t(TAsyncFileStream& stream)>;

// The stream's operating-system handles: a signal raised once the stream is cancelled (it
// wakes a reader thread waiting on an unseekable file), then the file. Both are invalid when
// the open failed.
struct TAsyncHandles {
  CancelSignal CancelHandle;
  File FileHandle;
};

// The most a single read that does not complete at once moves through the reader's buffer.
inline constexpr int32_t kAsyncReadChunkBytes = 1 << 20;

// A read first tries to complete at once from the page cache (preadv2 with RWF_NOWAIT) straight
// into the caller's buffer. What does not complete at once goes to the stream's reader thread,
// which reads into a buffer of its own, 1 MiB at a time, while the caller waits for either that
// read or the cancel event. A caller woken by the cancel event returns at once and leaves the
// read to finish into the reader's buffer: nothing ever writes into the caller's memory after
// Read returned. FIFOs and other unseekable files are read in order, ignoring the position, and
// their waits end on the cancel too. Cancelling is final: every later read that does not
// complete at once returns without data.
class TAsyncFileStream : public TStream {
 public:
  // Opens file_name read-only (an open never blocks, also on a FIFO) and makes the cancel event,
  // not signalled. The size is on_get_initial_size(*this) when given, else the file's size (a
  // block device's size; 0 for other kinds). The position is 0. A failed open raises nothing:
  // the stream then has size 0 (without a size function) and every read returns 0.
  explicit TAsyncFileStream(const std::string& file_name,
                            const TOnGetInitialSize& on_get_initial_size = nullptr);
  // Cancels, waits for the reader thread (a read on a disk finishes first; a wait on a FIFO ends
  // at once), then closes the handles.
  ~TAsyncFileStream() override;
  TAsyncFileStream(const TAsyncFileStream&) = delete;
  TAsyncFileStream& operator=(const TAsyncFileStream&) = delete;

  // Reads up to count bytes at the position (64-bit offsets) and advances by what it delivered.
  // A read that meets the end of the file delivers what lies before it; one that starts there
  // delivers 0 and leaves the position. A read at a negative position delivers 0.
  int32_t Read(void* buffer, int32_t count) override;
  // The file is open for reading only: writes nothing and returns 0.
  int32_t Write(const void* buffer, int32_t count) override;
  // Beginning (or any other origin) sets offset, current adds it, end sets Size + offset; a
  // position beyond Size becomes Size. Returns the position.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  int64_t GetSize() override { return FSize; }
  // Sizes of these streams are fixed at creation and the file is open for reading only: raises
  // std::system_error (EBADF) and changes nothing.
  void SetSize(int64_t new_size) override;

  // Signals the cancel event. The event is never reset. Safe from any thread.
  void Cancel();
  // The file descriptor; -1 when the open failed.
  int Handle() const { return FHandles.FileHandle.Descriptor(); }
  // True while a read waits for the reader thread. Safe from any thread.
  bool IOPending() const { return FIOPending.load(std::memory_order_acquire); }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  class PendingReader;

  // Reads straight into buffer what completes at once; returns the bytes read and sets *done
  // when the read is over (end of file, failure or all bytes read).
  int32_t ReadAtOnce(uint8_t* buffer, int32_t count, bool* done);
  // Reads the rest through the reader thread until done, cancelled or failed.
  int32_t ReadPending(uint8_t* buffer, int32_t count);
  // Ends a read on error: the end of the file or of the device sets FEOF.
  void EndOnError(int error, int32_t remaining);

  TAsyncHandles FHandles;
  std::atomic<bool> FIOPending{false};
  bool FEOF = false;  // the last read ended at the end of the file or of the device
  int64_t FSize = 0;
  int64_t FPosition = 0;
  Event FCancelEvent{true, false};         // manual reset; set once, never reset
  bool FSeekable = false;                  // false for FIFOs, sockets and terminals
  bool FTryAtOnce = true;                  // false once the file refused RWF_NOWAIT
  std::unique_ptr<PendingReader> FReader;  // made by the first read that does not complete at once
};

}  // namespace ds
