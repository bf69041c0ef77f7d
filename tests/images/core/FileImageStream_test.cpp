#include "images/core/FileImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/StreamStrings.h"
#include "images/core/SegmentFiles.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TraceEvents.h"

namespace ds {
namespace {

using testing::TempFolder;
using testing::WriteBytes;

struct Handler {
  struct Call {
    std::string text, file;
    int32_t severity;
  };
  std::vector<Call> calls;
  TOnProcError Callback() {
    return [this](const std::string& text, const std::string& file, int32_t severity) {
      calls.push_back({text, file, severity});
    };
  }
};

// A segment that counts its AfterOpen calls and answers with a chosen code.
class CountingSegment : public TFileImageSegment {
 public:
  using TFileImageSegment::TFileImageSegment;
  uint32_t AfterOpen(bool flag) override {
    ++after_open_calls;
    return answer;
  }
  int after_open_calls = 0;
  uint32_t answer = 0;
};

TEST(TSegmentedFileImageStream, DefaultsNamesAndOpen2) {
  auto image = CreateDataStream<TSegmentedFileImageStream>();
  EXPECT_EQ(image->BlockSize(), 512u);
  EXPECT_TRUE(image->Writing().allow_file_overwrite);
  EXPECT_EQ(image->SourceDrive().drive_type, fdtUnknown);
  EXPECT_EQ(image->GetInitStatus(), 0u);
  EXPECT_EQ(image->ChunkCount(), 0);

  image->SetFileList({"a.E01", "a.E02"});
  EXPECT_EQ(image->GetFileNameIndex(0), "");
  EXPECT_EQ(image->GetFileNameIndex(1), "a.E01");
  EXPECT_EQ(image->GetFileNameIndex(2), "a.E02");
  EXPECT_EQ(image->GetFileNameIndex(3), "");
  THEADER_EXTENT_DESCRIPTION extent;
  extent.Name = "x-flat.vmdk";
  image->SetFileListExtent({extent});
  EXPECT_EQ(image->GetFileNameIndex(3), "x-flat.vmdk");

  image->Writing().segment_size_max = 12345;
  EXPECT_TRUE(image->Open2("base", nullptr, true, false, false, nullptr));
  EXPECT_EQ(image->Writing().segment_size_max, 12345);
  TDEVICEINFO info;
  EXPECT_TRUE(image->Open2("base", &info, true, false, false, nullptr));
  EXPECT_EQ(image->Writing().segment_size_max, kDefaultSegmentSizeMax);
  info.iMaxSegmentSize = 650 << 20;
  image->Open2("base", &info, true, false, false, nullptr);
  EXPECT_EQ(image->Writing().segment_size_max, 650 << 20);
}

TEST(TSegmentedFileImageStream, BuffersOnlyGrowAndKeepTheirContent) {
  auto image = CreateDataStream<TSegmentedFileImageStream>();
  image->SetReadBufferMinimumSize(200);
  image->ReadBufferPtr()[199] = 42;
  image->SetReadBufferMinimumSize(100);
  EXPECT_EQ(image->ReadBufferSize(), 200u);
  image->SetReadBufferMinimumSize(300);
  EXPECT_EQ(image->ReadBufferSize(), 300u);
  EXPECT_EQ(image->ReadBufferPtr()[199], 42);
  image->SetReadBufferMinimumSize(0);
  EXPECT_EQ(image->ReadBufferSize(), 0u);
  EXPECT_THROW(image->SetCompressedReadBufferMinimumSize(kMaxChunkBufferSize + 1), std::bad_alloc);
  EXPECT_EQ(image->CompressedReadBufferSize(), 0u);
}

// The digests were computed by md5sum and sha1sum over the same 43 bytes.
TEST(TSegmentedFileImageStream, RunningDigestsOfWhatWasFed) {
  const std::string text = "The quick brown fox jumps over the lazy dog";
  constexpr const char* kMD5 = "9e107d9d372bb6826bd81d3542a419d6";
  constexpr const char* kSHA1 = "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12";
  auto image = CreateDataStream<TSegmentedFileImageStream>();
  // Without HashCreate the digests an image records stay as they are.
  image->Digests().md5 = "recorded";
  image->FinalizeMD5Hash(true);
  image->FinalizeSHA1Hash(true);
  EXPECT_EQ(image->Digests().md5, "recorded");
  EXPECT_EQ(image->Digests().sha1, "");
  EXPECT_EQ(image->MD5HashCalc(), nullptr);

  image->SetHashCreate(true);
  ASSERT_NE(image->MD5HashCalc(), nullptr);
  ASSERT_NE(image->SHA1HashCalc(), nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Fed in two calls, the second time after turning HashCreate off and on: it starts afresh.
    image->MD5HashCalc()->Update("stale", 5);
    image->SetHashCreate(false);
    image->SetHashCreate(true);
    for (RunningDigest* digest : {image->MD5HashCalc(), image->SHA1HashCalc()}) {
      digest->Update(text.data(), 10);
      digest->Update(text.data() + 10, text.size() - 10);
    }
    image->FinalizeMD5Hash(false);  // lower case whatever it is asked
    image->FinalizeSHA1Hash(true);
    EXPECT_EQ(image->Digests().md5, kMD5);
    EXPECT_EQ(image->Digests().sha1, kSHA1);
  }
}

TEST(TSegmentedFileImageStream, ClearSearchPathEmptiesTheList) {
  TempFolder folder;
  auto image = CreateDataStream<TSegmentedFileImageStream>();
  EXPECT_TRUE(image->AddSearchPath(folder.path().string()));
  EXPECT_FALSE(image->AddSearchPath(folder.path().string()));
  image->ClearSearchPath();
  EXPECT_TRUE(image->SearchPathList().empty());
  EXPECT_TRUE(image->AddSearchPath(folder.path().string()));
}

TEST(TSegmentList, EmptyAndOutOfRange) {
  TSegmentList list;
  EXPECT_EQ(list.First(), nullptr);
  EXPECT_EQ(list.Last(), nullptr);
  EXPECT_THROW(list.GetSegment(0), EArgumentOutOfRange);
  list.Add(std::make_unique<TFileImageSegment>(nullptr, 1, "a"));
  list.Add(std::make_unique<TFileImageSegment>(nullptr, 2, "b"));
  EXPECT_EQ(list.First()->FileName(), "a");
  EXPECT_EQ(list.Last()->FileName(), "b");
  EXPECT_THROW(list.GetSegment(list.Count()), EArgumentOutOfRange);
  EXPECT_THROW(list.GetSegment(-1), EArgumentOutOfRange);
}

TEST(TFileImageSegment, FindsItsFileInSearchPathsAndInAnyCase) {
  TempFolder folder;
  const auto first = folder.path() / "one";
  const auto second = folder.path() / "two";
  std::filesystem::create_directories(first);
  std::filesystem::create_directories(second);
  WriteBytes((second / "IMAGE.E02").string(), {1, 2, 3});
  auto image = CreateDataStream<TSegmentedFileImageStream>();
  EXPECT_TRUE(image->AddSearchPath(first.string()));
  EXPECT_TRUE(image->AddSearchPath(second.string()));
  EXPECT_FALSE(image->AddSearchPath(second.string()));
  EXPECT_FALSE(image->AddSearchPath((folder.path() / "none").string()));

  TFileImageSegment segment(image.get(), 2, (folder.path() / "image.e02").string());
  EXPECT_EQ(segment.FileName(), (second / "IMAGE.E02").string());
  ASSERT_EQ(segment.Open(), 0u);
  EXPECT_EQ(segment.Stream()->Size(), 3);
  EXPECT_EQ(*segment.iSearchPathList(), image->SearchPathList());
}

TEST(TFileImageSegment, OpenReportsInTestModeAndRunsAfterOpenOnce) {
  TempFolder folder;
  const std::string present = (folder.path() / "a.001").string();
  WriteBytes(present, {9});
  auto image = CreateDataStream<TSegmentedFileImageStream>();

  Handler handler;
  CountingSegment segment(image.get(), 1, present);
  segment.SetTestModeSeg(true);
  segment.SetOnErrorSeg(handler.Callback());
  segment.answer = 0;
  EXPECT_EQ(segment.Open(), 0u);
  ASSERT_EQ(handler.calls.size(), 3u);
  EXPECT_EQ(handler.calls[0].text, std::string(36, '-'));
  EXPECT_EQ(handler.calls[1].text, " Opening segment: " + present);
  EXPECT_EQ(handler.calls[1].file, present);
  EXPECT_EQ(handler.calls[1].severity, 1);
  TStream* stream = segment.Stream();
  EXPECT_EQ(segment.Open(), 0u);  // open already: nothing happens
  EXPECT_EQ(segment.Stream(), stream);
  EXPECT_EQ(segment.after_open_calls, 1);
  EXPECT_EQ(handler.calls.size(), 3u);

  // AfterOpen's answer is the open's result.
  CountingSegment refused(image.get(), 2, present);
  refused.answer = 11;
  EXPECT_EQ(refused.Open(), 11u);
  EXPECT_EQ(refused.ErrorCodeSeg(), 11);

  Handler missing_handler;
  TFileImageSegment missing(image.get(), 3, (folder.path() / "a.002").string());
  missing.SetTestModeSeg(true);
  missing.SetOnErrorSeg(missing_handler.Callback());
  EXPECT_EQ(missing.Open(), 2u);
  EXPECT_TRUE(missing.Status().Contains(ssMissing));
  ASSERT_EQ(missing_handler.calls.size(), 6u);  // the opening lines, then the missing ones
  EXPECT_EQ(missing_handler.calls[3].text, std::string(41, '+'));
  EXPECT_EQ(missing_handler.calls[3].severity, 2);
  EXPECT_EQ(missing_handler.calls[4].text, " MISSING segment: " + missing.FileName());
  EXPECT_EQ(missing_handler.calls[4].severity, 1);
  EXPECT_EQ(missing_handler.calls[5].severity, 2);
}

TEST(TFileImageSegment, RefusesFifosAndFolders) {
  TempFolder folder;
  const std::string fifo = (folder.path() / "pipe.001").string();
  ASSERT_TRUE(testing::RunTool("mkfifo " + testing::ShellQuote(fifo)));
  auto image = CreateDataStream<TSegmentedFileImageStream>();
  TFileImageSegment segment(image.get(), 1, fifo);
  EXPECT_NE(segment.Open(), 0u);  // and does not hang waiting for a writer
  EXPECT_EQ(segment.Stream(), nullptr);
}

TEST(TFileImageSegment, LeastRecentlyUsedFilesCloseAndOpenAgain) {
  TempFolder folder;
  auto image = CreateDataStream<TSegmentedFileImageStream>();
  image->SetMaxOpenSegments(4);
  std::vector<std::unique_ptr<CountingSegment>> segments;
  for (int i = 0; i < 10; ++i) {
    const std::string path = (folder.path() / ("s." + std::to_string(i))).string();
    WriteBytes(path, {static_cast<uint8_t>(i)});
    segments.push_back(std::make_unique<CountingSegment>(image.get(), i + 1, path));
  }
  for (auto& s : segments) ASSERT_EQ(s->Open(), 0u);
  EXPECT_EQ(image->OpenSegmentCount(), 4);
  EXPECT_FALSE(segments[0]->IsOpen());
  EXPECT_TRUE(segments[9]->IsOpen());
  // Using segment 6 makes segment 7 the oldest open one.
  ASSERT_EQ(segments[6]->Open(), 0u);
  ASSERT_EQ(segments[0]->Open(), 0u);
  EXPECT_TRUE(segments[6]->IsOpen());
  EXPECT_FALSE(segments[7]->IsOpen());
  uint8_t byte = 0xFF;
  EXPECT_EQ(segments[0]->Stream()->Read(&byte, 1), 1);
  EXPECT_EQ(byte, 0);
  EXPECT_EQ(segments[0]->after_open_calls, 1);  // opened again, not checked again
  // Closed on purpose: the next open is checked again.
  segments[0]->Close();
  EXPECT_FALSE(segments[0]->IsOpen());
  ASSERT_EQ(segments[0]->Open(), 0u);
  EXPECT_EQ(segments[0]->after_open_calls, 2);
  segments.resize(5);  // segments 6, 8 and 9 were open
  EXPECT_EQ(image->OpenSegmentCount(), 1);
  // The image closed while segments of the reader's own are still open.
  image->Close();
  EXPECT_EQ(image->OpenSegmentCount(), 0);
  segments.clear();
}

TEST(TSegmentedFileImageStream, SavesAndLoadsItsRecord) {
  auto image = CreateDataStream<TSegmentedFileImageStream>();
  image->Open2("/cases/disk.E01", nullptr, true, true, false, nullptr);
  image->SetTotalSectors(1 << 20);
  image->SourceDrive().heads = 255;
  image->SetBlockSize(4096);
  image->Digests().md5 = "0123abcd";
  image->SourceDrive().is_optical_drive = true;
  image->SetSegmentFileSizesTotal(777);
  TPLSaveStream saved(kCurrentFrameworkVersion);
  image->SaveToStream(saved);
  saved.SetPosition(0);
  auto loaded = CreateDataStream<TSegmentedFileImageStream>();
  loaded->LoadFromStream(saved);
  EXPECT_EQ(saved.Position(), saved.Size());
  EXPECT_EQ(loaded->BaseFileName(), "/cases/disk.E01");
  EXPECT_TRUE(loaded->ReadOnly());
  EXPECT_TRUE(loaded->ReadVolumeInfo());
  EXPECT_EQ(loaded->TotalSectors(), 1 << 20);
  EXPECT_EQ(loaded->SourceDrive().heads, 255u);
  EXPECT_EQ(loaded->BlockSize(), 4096u);
  EXPECT_EQ(loaded->Digests().md5, "0123abcd");
  EXPECT_TRUE(loaded->SourceDrive().is_optical_drive);
  EXPECT_EQ(loaded->SegmentFileSizesTotal(), 777);

  // Cut inside the MD5 text (the SHA-1's count and three 64-bit fields follow it): refused,
  // never read as the fields after it.
  const std::vector<uint8_t> bytes = saved.Bytes();
  TPLSaveStream cut(kCurrentFrameworkVersion);
  cut.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size() - 30));
  cut.SetPosition(0);
  EXPECT_THROW(CreateDataStream<TSegmentedFileImageStream>()->LoadFromStream(cut), Exception);
}

TEST(TSegmentedFileImageStream, LoadsOldRecords) {
  struct Case {
    uint32_t format;
    bool stored_read_only;
    bool expected_read_only;
  };
  for (const Case c : {Case{26, true, true}, Case{11, true, false}, Case{11, false, true}}) {
    SCOPED_TRACE(c.format);
    TPLVersionStream old(c.format);
    old.WriteValue<int64_t>(0);   // position
    old.WriteValue<int64_t>(10);  // size
    WriteStringToStream(old, "old", false);
    WriteStringToStream(old, "img.dd", true);
    old.WriteValue<uint32_t>(0xDEADBEEF);
    old.WriteValue<uint8_t>(c.stored_read_only ? 1 : 0);
    old.WriteValue<uint8_t>(1);
    old.SetPosition(0);
    auto loaded = CreateDataStream<TSegmentedFileImageStream>();
    loaded->LoadFromStream(old);
    EXPECT_EQ(old.Position(), old.Size());
    EXPECT_EQ(loaded->BaseFileName(), "img.dd");
    EXPECT_EQ(loaded->ReadOnly(), c.expected_read_only);
    EXPECT_EQ(loaded->DeviceInfo(), nullptr);
  }
}

TEST(TSegmentedFileImageStream, InitStatusKeepsItsLowByte) {
  class Failed : public TSegmentedFileImageStream {
   public:
    void Fail(uint32_t status) { FInitStatus = status; }
  };
  for (const uint32_t status : {1114u, 1392u, 2u}) {
    auto image = CreateDataStream<Failed>();
    image->Fail(status);
    TPLSaveStream saved(kCurrentFrameworkVersion);
    image->SaveToStream(saved);
    saved.SetPosition(0);
    auto loaded = CreateDataStream<TSegmentedFileImageStream>();
    loaded->LoadFromStream(saved);
    EXPECT_EQ(loaded->GetInitStatus(), status & 0xFF);
    EXPECT_NE(loaded->GetInitStatus(), 0u);
  }
}

// A reader whose tables reach past its size delivers every byte it is asked for; the base's Read
// asks only for what lies before the size, and nothing at or past it.
TEST(TSegmentedFileImageStream, ReadsAreCutAtTheSizeBeforeTheReaderSeesThem) {
  class Overlong : public TSegmentedFileImageStream {
   public:
    explicit Overlong(int64_t size) { FSize = size; }
    std::vector<int32_t> asked;

   protected:
    int32_t ReadImage(void* buffer, int32_t count) override {
      asked.push_back(count);
      std::memset(buffer, 0x5A, static_cast<size_t>(count));
      FPosition += count;
      return count;
    }
  };
  constexpr int64_t kSize = 1'208'320;
  struct Case {
    int64_t at;
    int32_t count;
    int32_t delivered;  // and asked of the reader, when not 0
  };
  const Case cases[] = {
      {kSize - 512, 1 << 20, 512}, {kSize - 1, 2, 1}, {0, 4096, 4096}, {kSize, 4096, 0},
      {kSize + 1, 1, 0},           {-1, 4096, 0},     {100, 0, 0},     {100, -5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " bytes at " << c.at);
    Overlong image(kSize);
    std::vector<uint8_t> buffer(static_cast<size_t>(std::max(c.count, 0)) + 8, 0xEE);
    image.SetPosition(c.at);
    EXPECT_EQ(image.Read(buffer.data(), c.count), c.delivered);
    EXPECT_EQ(image.asked,
              c.delivered > 0 ? std::vector<int32_t>{c.delivered} : std::vector<int32_t>{});
    EXPECT_EQ(image.Position(), c.at + c.delivered);
    EXPECT_TRUE(std::all_of(buffer.begin() + c.delivered, buffer.end(),
                            [](uint8_t b) { return b == 0xEE; }));
  }
}

// A reader's open in the base's one form: the check's own line where the check says, the
// reason kept while the open runs only, and FinishOpen's line with the status.
class CheckedImage : public TSegmentedFileImageStream {
 public:
  using TSegmentedFileImageStream::LineTo;
  LineTo to = LineTo::kTraceAndReport;
  bool stays_zero = false;
  bool Open2(const std::string& name, PDEVICEINFO p_device_info, bool read_only,
             bool read_volume_info, bool fast_mount, Progress_CallBack_Proc progress) override {
    FInitStatusStaysZero = stays_zero;
    TSegmentedFileImageStream::Open2(name, p_device_info, read_only, read_volume_info, fast_mount,
                                     progress);
    return FinishOpen(OpenFailed(11, "block size 3 is not a power of two.", "check line ", to),
                      "ending line ");
  }
  void LaterFailure() { OpenFailed(13, "met while reading"); }
};

TEST(TSegmentedFileImageStream, OneFormEndsEveryOpen) {
  const std::string reason = "block size 3 is not a power of two";
  const std::string check = "check line  Code: 11";
  const std::string ending = "ending line  Code: 11";
  const std::string why = "ending line reason: " + reason + " Code: 11";
  struct Case {
    CheckedImage::LineTo to;
    bool stays_zero;
    std::vector<std::string> reported, traced;
    uint32_t status;
    std::string reason;
  };
  const Case cases[] = {
      {CheckedImage::LineTo::kTraceAndReport,
       false,
       {"check line 11", "ending line 11"},
       {check, ending, why},
       11,
       reason},
      {CheckedImage::LineTo::kReport,
       false,
       {"check line 11", "ending line 11"},
       {ending, why},
       11,
       reason},
      // The status stays 0 and no reason is left to ask for: the trace has had it.
      {CheckedImage::LineTo::kTrace, true, {"ending line 11"}, {check, ending, why}, 0, ""},
  };
  testing::TraceRecorder trace;
  for (const Case& c : cases) {
    auto image = CreateDataStream<CheckedImage>();
    image->to = c.to;
    image->stays_zero = c.stays_zero;
    std::vector<std::string> reported;
    image->SetOnError(
        [&](const std::string& text, const std::string&, int32_t) { reported.push_back(text); });
    image->SetTestMode(true);
    EXPECT_FALSE(image->Open2("img.dd", nullptr, true, false, false, nullptr));
    std::vector<std::string> lines;
    for (const testing::TraceEvent& e : trace.Events()) {
      if (e.event == "DataStreams Error") lines.push_back(e.detail);
    }
    EXPECT_EQ(reported, c.reported);
    EXPECT_EQ(lines, c.traced);
    EXPECT_EQ(image->GetInitStatus(), c.status);
    // Without its full stop: the image entry's status adds its own.
    EXPECT_EQ(image->OpenFailureReason(), c.reason);
    // Once the open has ended, a failure is no open's reason.
    image->LaterFailure();
    EXPECT_EQ(image->OpenFailureReason(), c.reason);
  }
}

TEST(SizeMaps, ListAndPatternLookupsIgnoreCase) {
  TempFolder folder;
  const auto path = [&](const char* name) { return (folder.path() / name).string(); };
  WriteBytes(path("Case.E01"), std::vector<uint8_t>(10));
  WriteBytes(path("case.e02"), std::vector<uint8_t>(20));
  WriteBytes(path("other.bin"), std::vector<uint8_t>(5));
  std::filesystem::create_directories(folder.path() / "CASE.E99");
  const auto listed = GetFileSizeMap({path("Case.E01"), path("case.e02"), path("absent.E03")});
  EXPECT_EQ(listed, (std::map<std::string, int64_t>{{"case.e01", 10}, {"case.e02", 20}}));
  const auto found = FindFileSizeMap(path("case.E??"));
  EXPECT_EQ(found,
            (std::map<std::string, int64_t>{{"case.e01", 10}, {"case.e02", 20}, {"case.e99", 0}}));
  EXPECT_TRUE(WildcardMatchNoCase("*.e0?", "DISK.E01"));
  EXPECT_FALSE(WildcardMatchNoCase("*.e0?", "DISK.E1"));
}

TEST(ConfinedImageFile, OnlyRegularFilesInsideTheImagesFolders) {
  TempFolder folder;
  const auto inside = folder.path() / "case";
  const auto extra = folder.path() / "extra";
  std::filesystem::create_directories(inside / "sub");
  std::filesystem::create_directories(extra);
  WriteBytes((inside / "a.bin").string(), {1});
  WriteBytes((inside / "sub" / "b.bin").string(), {2});
  WriteBytes((extra / "c.bin").string(), {3});
  WriteBytes((folder.path() / "secret").string(), {4});
  std::filesystem::create_symlink(folder.path() / "secret", inside / "link.bin");
  ASSERT_TRUE(testing::RunTool("mkfifo " + testing::ShellQuote((inside / "fifo.bin").string())));
  const std::vector<std::string> paths = {extra.string()};
  const std::string dir = inside.string();
  struct Case {
    const char* name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"a.bin", (inside / "a.bin").string()},
      {"A.BIN", (inside / "a.bin").string()},
      {"sub\\b.bin", (inside / "sub/b.bin").string()},
      {"C:\\evidence\\a.bin", (inside / "a.bin").string()},
      {"/etc/passwd", std::nullopt},
      {"../secret", std::nullopt},
      {"link.bin", std::nullopt},
      {"fifo.bin", std::nullopt},
      {"sub", std::nullopt},
      {"c.bin", (extra / "c.bin").string()},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ConfinedImageFile(c.name, dir, paths), c.expected);
  }
}

}  // namespace
}  // namespace ds

namespace ds {
namespace {

// OpenImageFile made callable, with the writer's disk-space figures set.
class OpenableImage : public TFileImageStream {
 public:
  using TFileImageStream::OpenImageFile;
  void NeedSpace(int64_t bytes) {
    Writing().source_size = bytes;
    Writing().segment_size_max = bytes;
  }
};

TEST(TFileImageStream, OpenImageFileReadsOrAsksForSpace) {
  TempFolder folder;
  const std::string present = (folder.path() / "disk.vhd").string();
  WriteBytes(present, {1, 2, 3, 4});
  auto image = CreateDataStream<OpenableImage>();
  std::unique_ptr<TStream> stream;
  EXPECT_EQ(image->OpenImageFile((folder.path() / "none.vhd").string(), true, stream), 2u);
  EXPECT_EQ(stream, nullptr);
  ASSERT_EQ(image->OpenImageFile(present, true, stream), 0u);
  EXPECT_EQ(stream->Size(), 4);
  EXPECT_EQ(image->Filename(), present);

  // A writer that needs more than any volume holds: without anyone to ask, 173.
  image->NeedSpace(int64_t{1} << 62);
  std::unique_ptr<TStream> written;
  const std::string target = (folder.path() / "out.E01").string();
  EXPECT_EQ(image->OpenImageFile(target, false, written), 173u);
  EXPECT_FALSE(std::filesystem::exists(target));
  // A folder chosen on a volume just as full is measured and asked about again.
  int asked = 0;
  image->Writing().choose_folder = [&](const std::string&) -> std::optional<std::string> {
    return ++asked < 3 ? std::optional<std::string>(folder.path().string()) : std::nullopt;
  };
  EXPECT_EQ(image->OpenImageFile(target, false, written), 173u);
  EXPECT_EQ(asked, 3);
  int64_t free = 0;
  EXPECT_TRUE(image->GetAvailableDiskSpace(target, free));
  EXPECT_GT(free, 0);
  EXPECT_EQ(image->Writing().device_free_size, free);

  // Room enough: the file is created.
  image->NeedSpace(1000);
  ASSERT_EQ(image->OpenImageFile(target, false, written), 0u);
  EXPECT_EQ(written->Write("abc", 3), 3);
  written.reset();
  EXPECT_EQ(std::filesystem::file_size(target), 3u);
}

}  // namespace
}  // namespace ds
