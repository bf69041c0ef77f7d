#include "foundation/datastreams/ASyncFileStream.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/SampleData.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr uint8_t kCanary = 0xAB;
constexpr auto kPatience = std::chrono::seconds(5);

class AsyncFileStreamTest : public ::testing::Test {
 protected:
  // A file of `size` bytes (sparse where nothing is written) with `pieces` written at offsets.
  std::string MakeFile(const std::string& name, int64_t size,
                       const std::vector<std::pair<int64_t, std::vector<uint8_t>>>& pieces) {
    const std::string path = FDir + "/" + name;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    for (const auto& [offset, bytes] : pieces) {
      EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), ssize_t(bytes.size()));
    }
    ::close(fd);
    return path;
  }

  // Empties the page cache of the file, so reads cannot complete at once and go to the
  // stream's reader thread (where the file system supports it).
  static void DropCache(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }

  // A FIFO with a writer end held by the test, so that a read waits until the test writes.
  struct Fifo {
    std::string path;
    int writer = -1;
    ~Fifo() {
      if (writer >= 0) ::close(writer);
    }
  };
  std::string MakeFifo(const std::string& name) {
    const std::string path = FDir + "/" + name;
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    return path;
  }
  static int OpenWriter(const std::string& fifo) {
    // Succeeds without blocking because the stream holds the reading end open.
    return ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }

  // Waits until a read waits on the stream's reader thread (a read that never got there
  // hangs the test, which CTest's time-out ends).
  static bool WaitUntilPending(const TAsyncFileStream& stream) {
    while (!stream.IOPending()) std::this_thread::yield();
    return true;
  }

  testing::TempFolder FTemp;
  const std::string FDir = FTemp.path().string();
};

TEST_F(AsyncFileStreamTest, AFileThatCannotBeOpenedReadsNothing) {
  struct Case {
    const char* what;
    bool with_size_function;
    int64_t expected_size;
  };
  for (const Case c : {Case{"no size function", false, 0}, Case{"size function", true, 1000}}) {
    SCOPED_TRACE(c.what);
    TOnGetInitialSize size_function;
    if (c.with_size_function) size_function = [](TAsyncFileStream&) -> int64_t { return 1000; };
    TAsyncFileStream stream(FDir + "/missing", size_function);
    EXPECT_EQ(stream.Handle(), -1);
    EXPECT_EQ(stream.Size(), c.expected_size);
    uint8_t buffer[16];
    std::memset(buffer, kCanary, sizeof(buffer));
    EXPECT_EQ(stream.Read(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(buffer[0], kCanary);
    stream.Cancel();  // harmless without a file
  }
}

TEST_F(AsyncFileStreamTest, SizeComesFromTheSizeFunctionOrTheFile) {
  const std::string path = MakeFile("f", 100, {});
  int handle_seen = -2;
  TAsyncFileStream sized(path, [&](TAsyncFileStream& s) -> int64_t {
    handle_seen = s.Handle();
    return 1000;
  });
  EXPECT_GE(handle_seen, 0);
  EXPECT_EQ(sized.Size(), 1000);
  EXPECT_EQ(sized.Seek(5000, SeekOrigin::kBeginning), 1000);
  TAsyncFileStream plain(path);
  EXPECT_EQ(plain.Size(), 100);
}

TEST_F(AsyncFileStreamTest, SeekClampsAtTheSize) {
  TAsyncFileStream stream(MakeFile("f", 100, {}));
  struct Case {
    int64_t offset;
    SeekOrigin origin;
    int64_t expected;
  };
  // Each case starts where the one before ended.
  for (const Case c :
       {Case{50, SeekOrigin::kBeginning, 50}, Case{500, SeekOrigin::kBeginning, 100},
        Case{-10, SeekOrigin::kEnd, 90}, Case{5, SeekOrigin::kCurrent, 95},
        Case{20, SeekOrigin::kCurrent, 100}, Case{10, SeekOrigin::kEnd, 100},
        Case{-5, SeekOrigin::kBeginning, -5}, Case{INT64_MAX, SeekOrigin::kEnd, 100}}) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(stream.Seek(c.offset, c.origin), c.expected);
  }
  uint8_t buffer[4];
  stream.SetPosition(-5);
  EXPECT_EQ(stream.Read(buffer, sizeof(buffer)), 0);
  EXPECT_EQ(stream.Position(), -5);
}

// A sparse file a little over 5 GiB with marks across the 4 GiB line and at the end; read
// with a warm page cache (reads complete at once) and with an empty one (reads wait).
TEST_F(AsyncFileStreamTest, ReadsAtOffsetsBeyondFourGiB) {
  const int64_t size = 5 * kGiB + 10;
  const std::vector<uint8_t> across = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> tail = RandomBytes(10, 7);
  const std::vector<uint8_t> big = RandomBytes(3 * kAsyncReadChunkBytes + 5, 11);
  const int64_t big_at = 4 * kGiB + 12345;
  const std::string path =
      MakeFile("sparse", size, {{4 * kGiB - 4, across}, {big_at, big}, {5 * kGiB, tail}});
  struct Case {
    const char* what;
    int64_t offset;
    int32_t count;
    std::vector<uint8_t> expected;  // what the read delivers
  };
  const std::vector<Case> cases = {
      {"across 4 GiB", 4 * kGiB - 4, 8, across},
      {"hole beyond 4 GiB", 4 * kGiB + 4, 16, std::vector<uint8_t>(16, 0)},
      {"several pieces of the reader thread", big_at, int32_t(big.size()), big},
      {"up to the end", 5 * kGiB, 64, tail},
      {"at the end", size, 64, {}},
  };
  for (const bool cached : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (cached ? ", cached" : ", not cached"));
      if (!cached) DropCache(path);
      TAsyncFileStream stream(path);
      ASSERT_EQ(stream.Size(), size);
      ASSERT_EQ(stream.Seek(c.offset, SeekOrigin::kBeginning), c.offset);
      std::vector<uint8_t> buffer(size_t(c.count) + 4, kCanary);
      const int32_t n = stream.Read(buffer.data(), c.count);
      ASSERT_EQ(n, int32_t(c.expected.size()));
      EXPECT_TRUE(std::equal(c.expected.begin(), c.expected.end(), buffer.begin()));
      EXPECT_EQ(buffer[size_t(n)], kCanary);
      EXPECT_EQ(stream.Position(), c.offset + n);  // a read at the end leaves the position
    }
  }
}

TEST_F(AsyncFileStreamTest, WritingAndResizingChangeNothing) {
  const std::vector<uint8_t> bytes = RandomBytes(64, 3);
  const std::string path = MakeFile("f", 64, {{0, bytes}});
  TAsyncFileStream stream(path);
  const uint8_t other[8] = {};
  EXPECT_EQ(stream.Write(other, sizeof(other)), 0);
  EXPECT_THROW(stream.SetSize(10), std::system_error);
  EXPECT_EQ(stream.Size(), 64);
  EXPECT_EQ(std::filesystem::file_size(path), 64u);
  std::vector<uint8_t> back(64);
  EXPECT_EQ(stream.Read(back.data(), 64), 64);
  EXPECT_EQ(back, bytes);
  EXPECT_EQ(::fcntl(stream.Handle(), F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(AsyncFileStreamTest, AFifoIsReadInOrderAndItsEndIsTheEndOfTheFile) {
  const std::string fifo = MakeFifo("fifo");
  TAsyncFileStream stream(fifo);
  ASSERT_GE(stream.Handle(), 0);
  Fifo writer{fifo, OpenWriter(fifo)};
  ASSERT_GE(writer.writer, 0);
  ASSERT_EQ(::write(writer.writer, "hello", 5), 5);
  char buffer[64];
  EXPECT_EQ(stream.Read(buffer, sizeof(buffer)), 5);  // what the FIFO holds, without waiting
  EXPECT_EQ(std::string(buffer, 5), "hello");
  ::close(writer.writer);
  writer.writer = -1;
  EXPECT_EQ(stream.Read(buffer, sizeof(buffer)), 0);
}

// A read waits on a FIFO that holds nothing; another thread cancels it. The read returns 0
// with the caller's buffer untouched, also after data arrives; later reads return 0 at once.
TEST_F(AsyncFileStreamTest, CancelStopsAWaitingReadAndIsFinal) {
  const std::string fifo = MakeFifo("fifo");
  auto stream = std::make_unique<TAsyncFileStream>(fifo);
  Fifo writer{fifo, OpenWriter(fifo)};
  ASSERT_GE(writer.writer, 0);
  std::vector<uint8_t> buffer(64, kCanary);
  auto read = std::async(std::launch::async,
                         [&] { return stream->Read(buffer.data(), int32_t(buffer.size())); });
  ASSERT_TRUE(WaitUntilPending(*stream));
  EXPECT_EQ(read.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  stream->Cancel();
  ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(read.get(), 0);
  EXPECT_FALSE(stream->IOPending());
  EXPECT_EQ(stream->Position(), 0);

  ASSERT_EQ(::write(writer.writer, "late data", 9), 9);
  EXPECT_EQ(stream->Read(buffer.data(), int32_t(buffer.size())), 0);
  stream.reset();  // joins the reader thread
  EXPECT_EQ(buffer, std::vector<uint8_t>(64, kCanary));
}

TEST_F(AsyncFileStreamTest, DestroyingAStreamEndsItsWaitingReader) {
  const std::string fifo = MakeFifo("fifo");
  auto stream = std::make_unique<TAsyncFileStream>(fifo);
  Fifo writer{fifo, OpenWriter(fifo)};
  std::vector<uint8_t> buffer(8, kCanary);
  auto read = std::async(std::launch::async, [&] { return stream->Read(buffer.data(), 8); });
  ASSERT_TRUE(WaitUntilPending(*stream));
  stream->Cancel();
  ASSERT_EQ(read.wait_for(kPatience), std::future_status::ready);
  auto destroyed = std::async(std::launch::async, [&] { stream.reset(); });
  EXPECT_EQ(destroyed.wait_for(kPatience), std::future_status::ready);
}

// Cancels reads of a file with an empty page cache at varying moments. Whatever the moment,
// the read delivers a prefix of the file, advances by it, and nothing writes into the buffer
// afterwards, also while the abandoned read finishes.
TEST_F(AsyncFileStreamTest, ACancelledReadNeverWritesIntoTheBufferAfterReturning) {
  const int32_t size = 4 * kAsyncReadChunkBytes;
  const std::vector<uint8_t> data = RandomBytes(size_t(size), 5);
  const std::string path = MakeFile("data", size, {{0, data}});
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    DropCache(path);
    auto stream = std::make_unique<TAsyncFileStream>(path);
    std::vector<uint8_t> buffer(size_t(size), kCanary);
    std::atomic<bool> read_returned{false};
    // The moment varies by round: at once, or once the read waits on the reader thread (or
    // has returned) and a growing number of turns later.
    std::jthread canceller([&stream, &read_returned, round] {
      if (round > 0) {
        while (!stream->IOPending() && !read_returned.load()) std::this_thread::yield();
        for (int turn = 0; turn < round * round * 20; ++turn) std::this_thread::yield();
      }
      stream->Cancel();
    });
    const int32_t n = stream->Read(buffer.data(), size);
    read_returned = true;
    ASSERT_GE(n, 0);
    ASSERT_LE(n, size);
    EXPECT_EQ(stream->Position(), n);
    const std::vector<uint8_t> returned = buffer;
    canceller.join();
    stream.reset();  // the abandoned read, if any, has finished now
    EXPECT_EQ(buffer, returned);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + n, buffer.begin()));
    EXPECT_TRUE(
        std::all_of(buffer.begin() + n, buffer.end(), [](uint8_t b) { return b == kCanary; }));
  }
}

}  // namespace
}  // namespace ds
