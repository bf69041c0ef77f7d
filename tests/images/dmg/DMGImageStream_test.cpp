#include "images/dmg/DMGImageStream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "images/compression/PL_bzip2.h"
#include "images/detection/ImageDetection.h"
#include "images/entries/DrvMan_Image.h"
#include "images/formats/ImageFormats.h"
#include "tests/images/dmg/DMGFixtures.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using testing::ReadAll;

using testing::BuildDMG;
using testing::DMGImage;
using testing::DMGRunSpec;
using testing::DMGTableSpec;
using testing::HaveTool;
using testing::PatternBytes;
using testing::ReadBytes;
using testing::RunTool;
using testing::ShellQuote;
using testing::TempFolder;
using testing::WriteBytes;

// errors: when given, collects what the reader reports.
std::unique_ptr<TDMGImageStream> OpenDMG(const std::string& name,
                                         std::vector<std::string>* errors = nullptr) {
  auto dmg = CreateDataStream<TDMGImageStream>();
  if (errors != nullptr) {
    dmg->SetTestMode(true);
    dmg->SetOnError([errors](const std::string& text, const std::string&, int32_t) {
      errors->push_back(text);
    });
  }
  dmg->Open2(name, nullptr, true, false, false, nullptr);
  return dmg;
}

// Text, a repeating pattern and varying bytes: every compressor has something to do.
std::vector<uint8_t> MixedBytes(size_t sectors, uint32_t seed) {
  std::vector<uint8_t> b = PatternBytes(sectors * 512, seed);
  const std::string text = "The quick brown fox jumps over the lazy dog. ";
  for (size_t i = 0; i < b.size() / 3; ++i) b[i] = static_cast<uint8_t>(text[i % text.size()]);
  for (size_t i = b.size() / 3; i < b.size() / 2; ++i) b[i] = static_cast<uint8_t>(i % 7);
  return b;
}

// Every run kind, with zero and ignored runs between and behind the others.
std::vector<DMGTableSpec> EveryRunKind() {
  return {
      DMGTableSpec{{
                       DMGRunSpec{.type = 1, .data = MixedBytes(8, 1), .sectors = 0},
                       DMGRunSpec{.type = 0x80000005, .data = MixedBytes(2048, 2), .sectors = 0},
                       DMGRunSpec{.type = 0, .data = std::vector<uint8_t>(512 * 100), .sectors = 0},
                       DMGRunSpec{.type = 0x80000006, .data = MixedBytes(300, 3), .sectors = 0},
                       DMGRunSpec{.type = 2, .data = std::vector<uint8_t>(512 * 7), .sectors = 0},
                       DMGRunSpec{.type = 0x80000004, .data = MixedBytes(513, 4), .sectors = 0},
                       DMGRunSpec{.type = 0, .data = std::vector<uint8_t>(512 * 40), .sectors = 0},
                   },
                   0},
      DMGTableSpec{{
                       DMGRunSpec{.type = 0x80000005, .data = MixedBytes(64, 5), .sectors = 0},
                       DMGRunSpec{.type = 1, .data = MixedBytes(3, 6), .sectors = 0},
                       DMGRunSpec{.type = 0, .data = std::vector<uint8_t>(512 * 9), .sectors = 0},
                   },
                   0}};
}

class DMGTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (folder_.path() / name).string(); }
  // Writes the image's files as name.dmg, name.002.DMGpart, ...
  std::string Write(const std::string& name, const DMGImage& image) {
    for (size_t i = 0; i < image.files.size(); ++i) {
      WriteBytes(i == 0 ? Path(name + ".dmg")
                        : Path(name + "." + (i + 1 < 10 ? "00" : "0") + std::to_string(i + 1) +
                               ".DMGpart"),
                 image.files[i]);
    }
    return Path(name + ".dmg");
  }
  TempFolder folder_;
};

TEST_F(DMGTest, EveryRunKindReadsByteExactInAnyPieces) {
  const DMGImage image = BuildDMG(EveryRunKind());
  auto dmg = OpenDMG(Write("all", image));
  ASSERT_EQ(dmg->GetInitStatus(), 0u);
  EXPECT_EQ(dmg->Size(), static_cast<int64_t>(image.disk.size()));
  for (int32_t piece : {1 << 20, 65536, 4095, 512}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(ReadAll(*dmg, piece) == image.disk);
  }
  // The read is cut at the size: the last byte gives 1, the size 0.
  uint8_t byte[4];
  dmg->SetPosition(dmg->Size() - 1);
  EXPECT_EQ(dmg->Read(byte, 4), 1);
  EXPECT_EQ(dmg->Read(byte, 4), 0);
}

// Many runs of differing lengths and every kind, a run of an unknown type among them.
std::vector<DMGTableSpec> ManyRuns() {
  const auto run = [](uint32_t type, size_t sectors, uint32_t seed) {
    const bool empty = type == kDMGRunZero || type == kDMGRunIgnored;
    return DMGRunSpec{
        .type = type,
        .data = empty ? std::vector<uint8_t>(512 * sectors) : MixedBytes(sectors, seed),
        .sectors = sectors};
  };
  return {DMGTableSpec{{run(kDMGRunRaw, 3, 1), run(kDMGRunZLib, 40, 2), run(kDMGRunZLib, 17, 3),
                        run(kDMGRunZero, 5, 0), run(kDMGRunBZip2, 33, 4), run(kDMGRunADC, 9, 5),
                        run(kDMGRunZLib, 64, 6), run(kDMGRunIgnored, 2, 0), run(kDMGRunZLib, 1, 7),
                        run(kDMGRunADC, 25, 8), run(kDMGRunRaw, 1, 9), run(kDMGRunZLib, 50, 10),
                        run(0x80000007, 4, 11), run(kDMGRunZLib, 12, 12), run(kDMGRunBZip2, 7, 13),
                        run(kDMGRunZLib, 30, 14), run(kDMGRunZLib, 11, 15)},
                       0},
          DMGTableSpec{{run(kDMGRunZLib, 20, 16), run(kDMGRunZero, 3, 0), run(kDMGRunADC, 8, 17),
                        run(kDMGRunZLib, 2, 18), run(kDMGRunRaw, 6, 19)},
                       0}};
}

// Zeroes the stored bytes of a run, wherever the segments hold them: no decoder takes them.
void BreakRun(DMGImage& image, const DMGRun& run) {
  for (std::vector<uint8_t>& file : image.files) {
    const size_t koly = file.size() - 512;
    const uint64_t start = testing::GetBE(file, koly + 16, 8);
    const uint64_t length = testing::GetBE(file, koly + 32, 8);
    for (uint64_t at = run.data_offset; at < run.data_offset + run.data_length; ++at) {
      if (at >= start && at - start < length) file[at - start] = 0;
    }
  }
}

TEST_F(DMGTest, ReadsAnywhereDeliverWhatSectorBySectorReadsDo) {
  for (const int32_t segments : {1, 3}) {
    SCOPED_TRACE(segments);
    DMGImage image = BuildDMG(ManyRuns(), segments);
    const std::string name = "many" + std::to_string(segments);
    std::vector<DMGRun> runs = OpenDMG(Write(name, image))->Runs();
    // A zlib and a bzip2 run that cannot be decoded, beside the run of an unknown type.
    const auto broken = [&](uint32_t type, uint64_t sectors) {
      return *std::find_if(runs.begin(), runs.end(), [&](const DMGRun& r) {
        return r.type == type && r.sector_count == sectors;
      });
    };
    BreakRun(image, broken(kDMGRunZLib, 64));
    BreakRun(image, broken(kDMGRunBZip2, 7));
    auto dmg = OpenDMG(Write(name, image));
    ASSERT_EQ(dmg->GetInitStatus(), 0u);
    const int64_t size = dmg->Size();
    ASSERT_EQ(size, static_cast<int64_t>(image.disk.size()));

    // The reference: one sector at a time, each read inside one run.
    std::vector<bool> readable(static_cast<size_t>(size / 512));
    uint8_t sector[512];
    for (size_t s = 0; s < readable.size(); ++s) {
      dmg->SetPosition(static_cast<int64_t>(s * 512));
      const int32_t got = dmg->Read(sector, 512);
      ASSERT_TRUE(got == 0 || got == 512);
      readable[s] = got == 512;
      if (readable[s]) ASSERT_TRUE(std::equal(sector, sector + 512, image.disk.begin() + s * 512));
    }
    // Only the two broken runs and the unknown one read nothing.
    EXPECT_EQ(std::count(readable.begin(), readable.end(), false), 64 + 7 + 4);

    // A read delivers from its position up to the first sector that reads nothing.
    const auto expected = [&](int64_t at, int64_t count) {
      int64_t n = 0;
      while (n < count && at + n < size && readable[static_cast<size_t>((at + n) / 512)]) ++n;
      return n;
    };
    struct Case {
      int64_t at;
      int64_t count;
    };
    std::vector<Case> cases = {
        {0, size},                    // the whole image in one read
        {0, 1},                       // one byte
        {1537, 100},                  // unaligned, inside one run
        {3 * 512 - 7, 40000},         // from a raw run across compressed ones
        {43 * 512 + 11, 512 * 90},    // inside a zlib run, up to a broken one
        {60 * 512, 512 * 150},        // from a zero run into the broken one
        {125 * 512, 512 * 200},       // starts in the broken run
        {195 * 512 + 300, 512 * 60},  // past the broken run, across zero, ADC, raw, zlib runs
        {size - 1, 100},              // the last byte
        {size - 5000, 1 << 20},       // over the end
        {size, 10},                   // at the end
    };
    uint32_t seed = 12345;
    const auto next = [&seed] { return seed = seed * 1103515245 + 12345; };
    for (int i = 0; i < 300; ++i) {
      const int64_t at = next() % static_cast<uint32_t>(size);
      const int64_t count = 1 + next() % (i % 3 == 0 ? 200000u : 5000u);
      cases.push_back({at, count});
    }
    std::vector<uint8_t> buffer;
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "at " << c.at << " count " << c.count);
      const int64_t n = expected(c.at, c.count);
      buffer.assign(static_cast<size_t>(c.count), 0xCC);
      dmg->SetPosition(c.at);
      ASSERT_EQ(dmg->Read(buffer.data(), static_cast<int32_t>(c.count)), n);
      EXPECT_EQ(dmg->Position(), c.at + n);
      EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + n, image.disk.begin() + c.at));
    }
  }
}

TEST_F(DMGTest, OneReadSpansManyCompressedRuns) {
  // 160 compressed runs of 1 to 37 sectors, a zero run every 50.
  DMGTableSpec table;
  const uint32_t kinds[] = {kDMGRunZLib, kDMGRunZLib, kDMGRunBZip2, kDMGRunZLib,
                            kDMGRunZLib, kDMGRunADC,  kDMGRunZLib,  kDMGRunBZip2};
  for (uint32_t i = 0; i < 160; ++i) {
    const size_t sectors = 1 + (i * 7) % 37;
    if (i % 50 == 49) {
      table.runs.push_back(DMGRunSpec{.type = kDMGRunZero, .data = std::vector<uint8_t>(512 * 3)});
    }
    table.runs.push_back(DMGRunSpec{.type = kinds[i % 8], .data = MixedBytes(sectors, i)});
  }
  DMGImage image = BuildDMG({table});
  auto dmg = OpenDMG(Write("span", image));
  ASSERT_EQ(dmg->GetInitStatus(), 0u);
  const auto size = static_cast<int32_t>(dmg->Size());
  std::vector<uint8_t> buffer(static_cast<size_t>(size));
  for (const int32_t at : {0, 777}) {
    dmg->SetPosition(at);
    ASSERT_EQ(dmg->Read(buffer.data(), size), size - at);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + (size - at), image.disk.begin() + at));
  }

  // A run deep inside that cannot be decoded: one read delivers every byte before it, the
  // next read nothing, and a read behind it goes on.
  const DMGRun bad = dmg->Runs()[120];
  ASSERT_EQ(bad.type, kDMGRunZLib);
  BreakRun(image, bad);
  dmg = OpenDMG(Write("span", image));
  const auto bad_start = static_cast<int32_t>(bad.first_sector * 512);
  const auto bad_end = static_cast<int32_t>((bad.first_sector + bad.sector_count) * 512);
  dmg->SetPosition(300);
  ASSERT_EQ(dmg->Read(buffer.data(), size), bad_start - 300);
  EXPECT_TRUE(
      std::equal(buffer.begin(), buffer.begin() + (bad_start - 300), image.disk.begin() + 300));
  EXPECT_EQ(dmg->Read(buffer.data(), size), 0);
  dmg->SetPosition(bad_end);
  ASSERT_EQ(dmg->Read(buffer.data(), size), size - bad_end);
  EXPECT_TRUE(
      std::equal(buffer.begin(), buffer.begin() + (size - bad_end), image.disk.begin() + bad_end));
}

TEST_F(DMGTest, SevenZipReadsTheFixturesAlike) {
  if (!HaveTool("7zz")) GTEST_SKIP() << "7zz (7zip) is not installed";
  // 7-Zip extracts each table as a file of its own.
  const DMGImage image = BuildDMG(EveryRunKind());
  const std::string dmg = Write("seven", image);
  const std::string out = Path("seven.out");
  ASSERT_TRUE(RunTool("7zz x -y -o" + ShellQuote(out) + " " + ShellQuote(dmg)));
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    names.push_back(entry.path().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<uint8_t> extracted;
  for (const std::string& name : names) {
    const std::vector<uint8_t> part = ReadBytes(name);
    extracted.insert(extracted.end(), part.begin(), part.end());
  }
  EXPECT_TRUE(extracted == image.disk);
  auto reader = OpenDMG(dmg);
  EXPECT_TRUE(ReadAll(*reader, 65536) == extracted);
}

TEST_F(DMGTest, SegmentsJoinAndAMissingOneRefusesTheImage) {
  const DMGImage image = BuildDMG(EveryRunKind(), 3);
  ASSERT_EQ(image.files.size(), 3u);
  const std::string name = Write("seg", image);
  auto dmg = OpenDMG(name);
  ASSERT_EQ(dmg->GetInitStatus(), 0u);
  EXPECT_EQ(dmg->Segments().Count(), 3);
  EXPECT_TRUE(ReadAll(*dmg, 100000) == image.disk);

  // Names in another case are found.
  std::filesystem::rename(Path("seg.002.DMGpart"), Path("SEG.002.dmgpart"));
  EXPECT_TRUE(ReadAll(*OpenDMG(name), 65536) == image.disk);
  // A missing middle segment must not let the third take its place.
  std::filesystem::remove(Path("SEG.002.dmgpart"));
  auto missing = OpenDMG(name);
  EXPECT_EQ(missing->GetInitStatus(), 2u);
  uint8_t buffer[512];
  EXPECT_EQ(missing->Read(buffer, 512), 0);
}

TEST_F(DMGTest, UnreadableRunsEndTheReadWhereTheyStart) {
  std::vector<DMGTableSpec> tables = {DMGTableSpec{
      {
          DMGRunSpec{.type = 0x80000005, .data = MixedBytes(16, 1), .sectors = 0},
          DMGRunSpec{.type = 0x80000007, .data = MixedBytes(1, 2), .sectors = 8},  // LZFSE
          DMGRunSpec{.type = 1, .data = MixedBytes(4, 3), .sectors = 0},
      },
      0}};
  const DMGImage image = BuildDMG(tables);
  auto dmg = OpenDMG(Write("lzfse", image));
  ASSERT_EQ(dmg->GetInitStatus(), 0u);
  std::vector<uint8_t> buffer(32 * 512);
  dmg->SetPosition(0);
  ASSERT_EQ(dmg->Read(buffer.data(), static_cast<int32_t>(buffer.size())), 16 * 512);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 16 * 512, image.disk.begin()));
  // After the run the data is where it belongs.
  dmg->SetPosition(24 * 512);
  ASSERT_EQ(dmg->Read(buffer.data(), 4 * 512), 4 * 512);
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 4 * 512, image.disk.begin() + 24 * 512));
}

// The zlib run at sector 8 with a whole stream of other bytes written over its own (its table
// entry unchanged): a stream that decodes to fewer or more bytes than the run's sectors hold
// is not the run's. None of it is read; the read ends before it, the run and both lengths
// reported.
TEST_F(DMGTest, ARunThatDecodesToAnotherLengthEndsTheReadBeforeIt) {
  const DMGImage image = BuildDMG(EveryRunKind());
  for (const size_t decoded : {size_t{694}, size_t{2049 * 512}}) {
    SCOPED_TRACE(decoded);
    std::vector<uint8_t> file = image.files[0];
    // Other bytes that pack well, but not so well that inflating them looks like a bomb.
    std::vector<uint8_t> bytes(decoded, 0xEE);
    for (size_t i = 0; i < decoded; i += 64) bytes[i] = static_cast<uint8_t>(i / 64 * 7);
    const std::vector<uint8_t> other = testing::ZLibCompress(bytes);
    std::copy(other.begin(), other.end(), file.begin() + 8 * 512);
    WriteBytes(Path("other.dmg"), file);
    std::vector<std::string> errors;
    auto dmg = OpenDMG(Path("other.dmg"), &errors);
    ASSERT_EQ(dmg->GetInitStatus(), 0u);
    const std::vector<uint8_t> got = ReadAll(*dmg, 65536);
    EXPECT_EQ(got.size(), size_t{8 * 512});
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.disk.begin()));
    const std::string reason =
        decoded < 1048576
            ? "the run at sector 8 decodes to " + std::to_string(decoded) +
                  " bytes, not its 1048576"
            : std::string("the run at sector 8 decodes to more than its 1048576 bytes");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
      return e.find(reason) != std::string::npos;
    })) << reason;
  }
}

// A run whose stored bytes the data fork does not hold is refused at open, the run named: the
// ADC run of a small image that claims 64 MiB less a byte, runs one byte past the fork (also in
// the second segment of two), and a run inside the fork the trailer claims but past the end of
// the file that holds it.
TEST_F(DMGTest, ARunWhoseStoredBytesLieOutsideTheDataForkIsRefusedAtOpen) {
  struct Case {
    const char* name;
    uint32_t type;
    size_t sectors;
    uint64_t claimed;  // 0: one byte more than the fork, or the file, holds after the run
    int32_t segments;
    bool fork_claims_more;  // the trailer's data fork reaches far past the file
  };
  const Case cases[] = {
      {"ADC run of 64 MiB less a byte", 0x80000004, 1, 67'108'863, 1, false},
      {"ADC run a byte past the fork", 0x80000004, 64, 0, 1, false},
      {"zlib run a byte past the fork", 0x80000005, 64, 0, 1, false},
      {"bzip2 run a byte past the fork", 0x80000006, 64, 0, 1, false},
      {"raw run a byte past the fork", 1, 4, 0, 1, false},
      {"zlib run a byte past the second segment's fork", 0x80000005, 64, 0, 2, false},
      {"zlib run a byte past the file", 0x80000005, 64, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tables = [&](uint64_t claimed) {
      return std::vector<DMGTableSpec>{DMGTableSpec{
          {
              DMGRunSpec{.type = 1, .data = MixedBytes(8, 1)},
              DMGRunSpec{
                  .type = c.type, .data = MixedBytes(c.sectors, 2), .claimed_length = claimed},
              DMGRunSpec{.type = 0, .data = std::vector<uint8_t>(512 * 4)},
          },
          0}};
    };
    DMGImage image = BuildDMG(tables(c.claimed), c.segments);
    uint64_t claimed = c.claimed;
    if (claimed == 0) {
      // The run's bytes end the fork; the file holds the property list and trailer after them.
      auto sound = OpenDMG(Write("sound", image));
      ASSERT_EQ(sound->GetInitStatus(), 0u);
      ASSERT_EQ(sound->Runs().size(), 3u);
      const DMGRun& run = sound->Runs()[1];
      claimed =
          c.fork_claims_more ? image.files[0].size() - run.data_offset + 1 : run.data_length + 1;
      image = BuildDMG(tables(claimed), c.segments);
      if (c.fork_claims_more) {
        // A data fork of 2^24 bytes, in a file of a few KiB.
        const size_t koly = image.files[0].size() - 512;
        for (int i = 0; i < 8; ++i) image.files[0][koly + 32 + i] = i == 4 ? 1 : 0;
      }
    }
    std::vector<std::string> errors;
    auto dmg = OpenDMG(Write("outside", image), &errors);
    EXPECT_EQ(dmg->GetInitStatus(), 11u);
    const std::string named = "the run at sector 8 stores " + std::to_string(claimed) + " bytes";
    EXPECT_NE(dmg->OpenFailureReason().find(named), std::string::npos) << dmg->OpenFailureReason();
    uint8_t buffer[512];
    dmg->SetPosition(0);
    EXPECT_EQ(dmg->Read(buffer, 512), 0);
  }
}

// Runs of the largest size a run is decoded in, of bytes that do not compress: each codec
// stores more than the run decodes to (ADC one code byte per 128, zlib and bzip2 their block
// heads). Each reads whole, as its source. (Built with as few copies of the 64 MiB as can be:
// each costs about half a second under the sanitizers.)
TEST_F(DMGTest, ALargestRunStoringMoreThanItDecodesToReadsWhole) {
  std::vector<uint64_t> words(kMaxDMGRunSectors * 512 / 8);
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (uint64_t& word : words) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    word = x;
  }
  std::vector<uint8_t> noise(words.size() * 8);
  std::memcpy(noise.data(), words.data(), noise.size());
  words = {};
  // ADC of bytes that do not compress: literal runs of 128 bytes, each after its code byte
  // (written here: the fixture's compressor takes long over 64 MiB).
  std::vector<uint8_t> adc(noise.size() / 128 * 129);
  for (size_t i = 0, o = 0; i < noise.size(); i += 128, o += 129) {
    adc[o] = 0xFF;
    std::memcpy(adc.data() + o + 1, noise.data() + i, 128);
  }
  for (const uint32_t type : {kDMGRunADC, kDMGRunZLib}) {
    SCOPED_TRACE(type);
    std::vector<DMGTableSpec> tables(1);
    tables[0].runs.push_back(DMGRunSpec{.type = 1, .data = MixedBytes(8, 1)});
    DMGRunSpec large{.type = type, .data = noise};
    // zlib's fastest level stores bytes that do not compress as its slower ones do.
    large.stored = type == kDMGRunADC ? adc : testing::ZLibCompress(noise, 1);
    tables[0].runs.push_back(std::move(large));
    tables[0].runs.push_back(DMGRunSpec{.type = 0, .data = std::vector<uint8_t>(512 * 4)});
    const DMGImage image = BuildDMG(tables);
    tables.clear();
    auto dmg = OpenDMG(Write("large", image));
    ASSERT_EQ(dmg->GetInitStatus(), 0u) << dmg->OpenFailureReason();
    ASSERT_EQ(dmg->Runs().size(), 3u);
    EXPECT_GT(dmg->Runs()[1].data_length, noise.size());
    if (type == kDMGRunADC) EXPECT_EQ(dmg->Runs()[1].data_length, 67'633'152u);  // n + n / 128
    EXPECT_EQ(dmg->RefusedSegment(), "");
    // Read a MiB at a time and compared where it lies: no third copy of the disk.
    std::vector<uint8_t> piece(1 << 20);
    size_t done = 0;
    while (done < image.disk.size()) {
      const auto want = static_cast<int32_t>(std::min(piece.size(), image.disk.size() - done));
      ASSERT_EQ(dmg->Read(piece.data(), want), want) << "at " << done;
      ASSERT_EQ(std::memcmp(piece.data(), image.disk.data() + done, static_cast<size_t>(want)), 0)
          << "at " << done;
      done += static_cast<size_t>(want);
    }
  }
}

// A run that cannot be read as it stands is refused at open: the image opens, its status names
// the run, and reads end where it starts while the runs after it read. A raw run stores
// exactly its sectors' bytes; a compressed run is at most the size a run is decoded in, stores
// something, and no more than its codec makes of its bytes at worst.
TEST_F(DMGTest, RunsThatCannotBeReadAsTheyStandAreRefusedAtOpen) {
  struct Case {
    const char* name;
    uint32_t type;
    size_t sectors;
    uint64_t claimed;
    const char* status;
  };
  const Case cases[] = {
      {"raw run storing more (an ADC run's type changed)", kDMGRunRaw, 64, 33'024,
       "the raw run at sector 8 stores 33024 bytes, not its 64 sectors' 32768"},
      {"raw run storing less", kDMGRunRaw, 64, 32'000, "stores 32000 bytes, not its 64 sectors'"},
      {"zlib run storing more than zlib makes of it", kDMGRunZLib, 1, 2000,
       "the zlib run at sector 8 stores 2000 bytes, more than the 595 that zlib makes of its 512"},
      {"ADC run storing more than ADC makes of it", kDMGRunADC, 1, 1000,
       "the ADC run at sector 8 stores 1000 bytes, more than the 516"},
      {"bzip2 run storing more than bzip2 makes of it", kDMGRunBZip2, 1, 2000,
       "more than the 1118 that bzip2 makes"},
      {"zlib run of a sector more than a run is decoded in", kDMGRunZLib, kMaxDMGRunSectors + 1, 0,
       "the zlib run at sector 8 of 131073 sectors is larger than the 131072"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> data =
        c.sectors > 64 ? std::vector<uint8_t>(c.sectors * 512, 0x11) : MixedBytes(c.sectors, 2);
    const DMGImage image = BuildDMG({DMGTableSpec{
        {DMGRunSpec{.type = 1, .data = MixedBytes(8, 1)},
         DMGRunSpec{.type = c.type, .data = std::move(data), .claimed_length = c.claimed},
         DMGRunSpec{.type = 1, .data = MixedBytes(16, 3)}},
        0}});
    const std::string name = Write("refused", image);
    std::vector<std::string> errors;
    auto dmg = OpenDMG(name, &errors);
    ASSERT_EQ(dmg->GetInitStatus(), 0u) << dmg->OpenFailureReason();
    EXPECT_NE(dmg->RefusedSegment().find(c.status), std::string::npos) << dmg->RefusedSegment();
    const std::vector<uint8_t> got = ReadAll(*dmg, 65536);
    EXPECT_EQ(got.size(), size_t{8 * 512});
    EXPECT_TRUE(std::equal(got.begin(), got.end(), image.disk.begin()));
    const size_t after = 8 + c.sectors;
    std::vector<uint8_t> rest(16 * 512);
    dmg->SetPosition(static_cast<int64_t>(after * 512));
    ASSERT_EQ(dmg->Read(rest.data(), static_cast<int32_t>(rest.size())), 16 * 512);
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), image.disk.begin() + after * 512));
    // The image entry's status says it.
    TDriveDataEntImage entry;
    entry.SetImageName(name);
    ASSERT_NE(entry.RequestDriveStream(nullptr), nullptr);
    EXPECT_NE(entry.LastOpenStatus().message.find(c.status), std::string::npos)
        << entry.LastOpenStatus().message;
  }
}

// A compressed run whose stored bytes run on past its stream (into the next run's whole
// stream, as when its offset or length is moved) decodes to its length but is not read: its
// reads fail with the reason, whether it is read alone or with the runs around it (decoded
// on several cores), and the runs after it read.
TEST_F(DMGTest, ACompressedRunWhoseStreamEndsBeforeItsStoredBytesFails) {
  struct Case {
    uint32_t type;
    const char* reason;
  };
  const Case cases[] = {
      {kDMGRunZLib, "its zlib stream does not end where its"},
      {kDMGRunADC, "its codes give its 32768 bytes after"},
      {kDMGRunBZip2, "its bzip2 stream does not end where its"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const auto tables = [&](uint64_t claimed) {
      return std::vector<DMGTableSpec>{DMGTableSpec{
          {DMGRunSpec{.type = 1, .data = MixedBytes(8, 1)},
           DMGRunSpec{.type = c.type, .data = MixedBytes(64, 2), .claimed_length = claimed},
           DMGRunSpec{.type = kDMGRunZLib, .data = std::vector<uint8_t>(512, 0x3C)},
           DMGRunSpec{.type = c.type, .data = MixedBytes(16, 4)}},
          0}};
    };
    const DMGImage sound = BuildDMG(tables(0));
    auto measured = OpenDMG(Write("sound", sound));
    ASSERT_EQ(measured->Runs().size(), 4u);
    // The run's stored bytes and the next run's whole stream.
    const uint64_t claimed = measured->Runs()[1].data_length + measured->Runs()[2].data_length;
    const DMGImage image = BuildDMG(tables(claimed));
    std::vector<std::string> errors;
    auto dmg = OpenDMG(Write("runs_on", image), &errors);
    ASSERT_EQ(dmg->GetInitStatus(), 0u);
    EXPECT_EQ(dmg->RefusedSegment(), "");
    std::vector<uint8_t> buffer(89 * 512);
    for (const int32_t count : {89 * 512, 512}) {
      dmg->SetPosition(0);
      EXPECT_EQ(dmg->Read(buffer.data(), count), std::min(count, 8 * 512));
      dmg->SetPosition(8 * 512);
      EXPECT_EQ(dmg->Read(buffer.data(), count), 0);
    }
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
      return e.find("the run at sector 8: ") != std::string::npos &&
             e.find(c.reason) != std::string::npos;
    })) << c.reason;
    dmg->SetPosition(72 * 512);
    ASSERT_EQ(dmg->Read(buffer.data(), 17 * 512), 17 * 512);
    EXPECT_TRUE(
        std::equal(buffer.begin(), buffer.begin() + 17 * 512, image.disk.begin() + 72 * 512));
  }
}

// A run whose bytes do not decode to it is decoded once: later reads that reach it, one run
// at a time or several at once, end before it with the same report, and do not decode it
// again: mending its bytes in the file afterwards changes nothing. A new open reads it.
TEST_F(DMGTest, ARunThatDidNotDecodeIsNotDecodedAgain) {
  const DMGImage image = BuildDMG(EveryRunKind());
  const std::string name = Write("mended", image);
  std::vector<uint8_t> file = image.files[0];
  const DMGRun zlib = OpenDMG(name)->Runs()[1];
  ASSERT_EQ(zlib.type, kDMGRunZLib);
  std::fill_n(file.begin() + static_cast<long>(zlib.data_offset), 64, 0xFF);
  WriteBytes(name, file);
  std::vector<std::string> errors;
  auto dmg = OpenDMG(name, &errors);
  ASSERT_EQ(dmg->GetInitStatus(), 0u);
  const std::string reason = "the run at sector 8 decodes to 0 bytes, not its 1048576";
  const auto told = [&] {
    return std::count_if(errors.begin(), errors.end(),
                         [&](const std::string& e) { return e.find(reason) != std::string::npos; });
  };
  std::vector<uint8_t> buffer(4 << 20);
  dmg->SetPosition(0);
  EXPECT_EQ(dmg->Read(buffer.data(), static_cast<int32_t>(buffer.size())), 8 * 512);
  EXPECT_EQ(told(), 1);
  WriteBytes(name, image.files[0]);
  for (const int32_t count : {512, 4 << 20}) {
    dmg->SetPosition(8 * 512);
    EXPECT_EQ(dmg->Read(buffer.data(), count), 0);
    dmg->SetPosition(0);
    EXPECT_EQ(dmg->Read(buffer.data(), count), std::min(count, 8 * 512));
  }
  EXPECT_EQ(told(), 4);
  EXPECT_TRUE(ReadAll(*OpenDMG(name), 65536) == image.disk);
}

TEST_F(DMGTest, MissingBZip2EndsTheReadAtItsRun) {
  const DMGImage image = BuildDMG(EveryRunKind());
  auto dmg = OpenDMG(Write("bz", image));
  ASSERT_EQ(dmg->GetInitStatus(), 0u);
  SetBZip2MissingForTests(true);
  const std::vector<uint8_t> got = ReadAll(*dmg, 65536);
  SetBZip2MissingForTests(false);
  // Raw, zlib and the zero run come before the bzip2 run.
  EXPECT_EQ(got.size(), size_t{512} * (8 + 2048 + 100));
  EXPECT_TRUE(std::equal(got.begin(), got.end(), image.disk.begin()));
}

TEST_F(DMGTest, BrokenImagesAreRefusedOrReadNothing) {
  const DMGImage image = BuildDMG(EveryRunKind());
  const std::vector<uint8_t> good = image.files[0];
  const size_t koly = good.size() - 512;
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
    uint32_t status;
    bool reads;
    const char* reported;  // part of a text reported; empty: nothing checked
  };
  const char* no_trailer =
      "TDMGImageStream.Read(): Invalid file format. Cannot read file signiture";
  const char* no_list = "TDMGImageStream.ReadPropertyList(): Property pList data cannot be read.";
  const Case cases[] = {
      {"no trailer", koly, {'x'}, 11, false, no_trailer},
      {"XML beyond the file", koly + 216, {0x7F, 0, 0, 0, 0, 0, 0, 0}, 11, false, no_list},
      {"XML longer than the file", koly + 224, {0, 0, 0, 1, 0, 0, 0, 0}, 11, false, no_list},
      {"segment count 0", koly + 60, {0, 0, 0, 0}, 0, false, ""},
      {"segment count 10000", koly + 60, {0, 0, 0x27, 0x10}, 0, false, ""},
      {"no XML", koly + 216, std::vector<uint8_t>(16, 0), 0, false, ""},
      // The runs reach past a disk of one sector.
      {"runs beyond the disk", koly + 492, {0, 0, 0, 0, 0, 0, 0, 1}, 11, false, "beyond the disk"},
      {"sector count overflows",
       koly + 492,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       11,
       false,
       no_trailer},
  };
  const auto has = [](const std::vector<std::string>& errors, const std::string& part) {
    return std::any_of(errors.begin(), errors.end(),
                       [&](const std::string& e) { return e.find(part) != std::string::npos; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = good;
    std::copy(c.bytes.begin(), c.bytes.end(), bytes.begin() + static_cast<long>(c.at));
    WriteBytes(Path("bad.dmg"), bytes);
    std::vector<std::string> errors;
    auto dmg = OpenDMG(Path("bad.dmg"), &errors);
    EXPECT_EQ(dmg->GetInitStatus(), c.status);
    if (*c.reported != 0) EXPECT_TRUE(has(errors, c.reported));
    uint8_t buffer[512];
    dmg->SetPosition(0);
    EXPECT_EQ(dmg->Read(buffer, 512) > 0, c.reads);
  }
  WriteBytes(Path("tiny.dmg"), std::vector<uint8_t>(100, 0));
  std::vector<std::string> errors;
  EXPECT_EQ(OpenDMG(Path("tiny.dmg"), &errors)->GetInitStatus(), 11u);
  EXPECT_TRUE(has(errors, no_trailer));
  errors.clear();
  auto missing = OpenDMG(Path("missing.dmg"), &errors);
  EXPECT_NE(missing->GetInitStatus(), 0u);
  EXPECT_TRUE(has(errors, "TDMGImageStream.Read(): Invalid handle. Did you forget to open file?"));
  // The reason names the file and the system's code.
  EXPECT_EQ(missing->OpenFailureReason(),
            "file \"" + Path("missing.dmg") + "\" cannot be opened (system error 2)");
}

TEST_F(DMGTest, ShortTablesGiveOnlyTheRunsTheyHold) {
  std::vector<DMGTableSpec> tables = EveryRunKind();
  tables[1].extra_count = 1000;
  const DMGImage image = BuildDMG(tables);
  auto dmg = OpenDMG(Write("short", image));
  ASSERT_EQ(dmg->GetInitStatus(), 0u);
  EXPECT_TRUE(ReadAll(*dmg, 65536) == image.disk);
  // Cut the table in its last run (via the decoder): the runs before it stay.
  std::vector<DMGRun> runs;
  std::vector<uint8_t> table(204 + 40 * 2, 0);
  std::copy_n("mish", 4, table.begin());
  table[203] = 3;  // announces 3 runs, holds 2
  table[204 + 3] = 1;
  table[204 + 16 + 7] = 1;
  table[244 + 3] = 1;
  table[244 + 8 + 7] = 1;
  table[244 + 16 + 7] = 1;
  DecodeDMGBlockTable(table, runs);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[1].first_sector, 1u);
  table.resize(table.size() - 1);
  runs.clear();
  DecodeDMGBlockTable(table, runs);
  EXPECT_EQ(runs.size(), 1u);
}

TEST(DMGRuns, RunTablesAreCheckedAgainstTheDisk) {
  const auto zero = [](uint64_t first, uint64_t count) {
    return DMGRun{.type = kDMGRunZero, .first_sector = first, .sector_count = count};
  };
  const auto zlib = [](uint64_t first, uint64_t count, uint64_t offset, uint64_t length) {
    return DMGRun{.type = kDMGRunZLib,
                  .first_sector = first,
                  .sector_count = count,
                  .data_offset = offset,
                  .data_length = length};
  };
  constexpr uint64_t kDisk = 100;
  struct Case {
    const char* name;
    std::vector<DMGRun> runs;
    uint64_t disk;
    bool sound;
  };
  const Case cases[] = {
      {"runs that fill the disk", {zero(0, 10), zlib(10, 90, 0, 77)}, kDisk, true},
      {"a gap between runs", {zero(0, 10), zero(20, 80)}, kDisk, true},
      {"no runs", {}, kDisk, true},
      {"a run past the end", {zero(0, 10), zero(10, 91)}, kDisk, false},
      {"overlapping runs", {zero(0, 10), zero(9, 10)}, kDisk, false},
      // Its byte length wraps to 0: reading it would never move on.
      {"2^55 sectors", {zero(0, uint64_t{1} << 55)}, uint64_t{1} << 55, false},
      {"end in bytes overflows", {zero(uint64_t{1} << 54, uint64_t{1} << 54)}, UINT64_MAX, false},
      {"data range overflows", {zlib(0, 1, UINT64_MAX - 4, 5)}, kDisk, false},
      // Zero runs never touch the data fork: their offsets are not looked at.
      {"zero run with any offset",
       {DMGRun{
           .type = kDMGRunZero, .sector_count = 1, .data_offset = UINT64_MAX, .data_length = 9}},
       kDisk,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(!CheckDMGRuns(c.runs, c.disk).has_value(), c.sound);
  }
}

TEST_F(DMGTest, PropertyListAndBase64Quirks) {
  EXPECT_EQ(DecodeDMGBase64("bW l\nzaA=="), (std::vector<uint8_t>{'m', 'i', 's', 'h'}));
  EXPECT_TRUE(DecodeDMGPropertyList("<plist><data>bWlzaA==</data></plist>").empty());
  // A first <data> that is not a table: no tables at all.
  EXPECT_TRUE(DecodeDMGPropertyList("<key>blkx</key><data>AAAA</data></plist>").empty());
}

TEST(DMGRegistry, TheRegistryMakesTheReaderOfDetectedDMGFiles) {
  auto reader = CreateImageReader(itDMG);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(&reader->ClassType(), &TDMGImageStream::StaticClass());
}

TEST(DMGOpen, AFailedOpenIsReportedWithItsStatus) {
  TempFolder folder;
  const std::string name = (folder.path() / "junk.dmg").string();
  WriteBytes(name, PatternBytes(4096, 5));
  auto stream = CreateDataStream<TDMGImageStream>();
  std::vector<std::string> errors;
  stream->SetTestMode(true);
  stream->SetOnError(
      [&](const std::string& text, const std::string&, int32_t) { errors.push_back(text); });
  EXPECT_FALSE(stream->Open2(name, nullptr, true, false, false, nullptr));
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "TDMGImageStream.ReadFileHeaderSignature(): File header signature "
                        "verification failed.11",
                        "TDMGImageStream.Read(): Invalid file format. Cannot read file signiture11",
                        "TDMGImageStream.Create: EXITing with failure, Bad init status = 11"}));
}

}  // namespace
}  // namespace ds
