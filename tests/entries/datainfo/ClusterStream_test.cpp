/*
 * Checks how a cluster info maps file positions to volume positions through its run list. It also
 * covers the global table of block-size and volume-offset records that cluster infos share by
 * index, and the reader that delivers a file's bytes from a parent stream, with zeros for holes.
 * The saved records of the infos and the table are checked too. Most tests use one worked file of
 * six 4096-byte clusters starting at 1 MiB: volume clusters 10-11, one hole, then 20-22. Reader
 * tests read a random volume image from a temporary file, so the expected bytes come from the same
 * buffer.
 */
#include "entries/datainfo/ClusterStream.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/datastreams/GenericStream.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"
#include "tests/support/SampleData.h"
#include "tests/support/TempFolder.h"

namespace ds {
namespace {

using Bytes = std::vector<uint8_t>;
using Runs = std::vector<TRunPair>;
// A run whose offset is this value is a hole.
constexpr int64_t kHole = kSparseOffset;

// The worked volume: 4096-byte clusters, cluster 0 at 1 MiB; the file's runs are clusters
// 10-11, one hole cluster, clusters 20-22.
constexpr uint32_t kClusterSize = 4096;
constexpr int64_t kFSOffset = 1048576;
const Runs kRuns{{10, 2}, {kHole, 1}, {20, 3}};

// Builds a cluster info over a volume info, with the given runs, block size and offset of cluster
// 0. volume is declared before info, so it is constructed first and destroyed last.
struct ClusterFile {
  explicit ClusterFile(const Runs& runs, uint32_t cluster_size = kClusterSize,
                       int64_t fs_offset = kFSOffset)
      : info(&volume) {
    info.SetBlockSize(cluster_size);
    info.SetFSOffset(fs_offset);
    // Runs are appended in order, so their order is the file's cluster order.
    for (const TRunPair& run : runs) info.RunInfo()->Add(run);
  }
  TDataInfo volume;
  TClusterInfo info;
};

// A volume image in a temporary file, read through a generic stream.
class ClusterReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The image covers the offset plus 128 clusters, and seed 7 makes every run produce the same
    // bytes.
    FVolume = RandomBytes(kFSOffset + 128 * kClusterSize, 7);
    const std::string path = (FTemp.path() / "volume.img").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(FVolume.data()), std::streamsize(FVolume.size()));
    FStream = std::make_unique<TGenericStream>(path);
  }

  // What the file holds: its clusters' bytes in run order, zeros for holes.
  Bytes Expected(const Runs& runs) const {
    Bytes out;
    for (const TRunPair& run : runs) {
      for (int64_t c = 0; c < run.FLength; ++c) {
        for (uint32_t i = 0; i < kClusterSize; ++i) {
          out.push_back(
              run.IsSparse()
                  ? 0
                  : FVolume[static_cast<size_t>(kFSOffset + (run.FOffset + c) * kClusterSize + i)]);
        }
      }
    }
    return out;
  }

  // Copies n bytes of the image, starting at volume offset at.
  Bytes VolumeBytes(int64_t at, size_t n) const {
    return Bytes(FVolume.begin() + at, FVolume.begin() + at + static_cast<int64_t>(n));
  }

  testing::TempFolder FTemp;
  Bytes FVolume;
  std::unique_ptr<TGenericStream> FStream;
};

TEST(TClusterInfo, MapsClustersAndPositionsOfTheWorkedVolume) {
  ClusterFile f(kRuns);
  EXPECT_EQ(f.info.BlockSize(), kClusterSize);
  EXPECT_EQ(f.info.FSOffset(), kFSOffset);
  EXPECT_EQ(f.info.DataOffset(), kFSOffset);
  // Six clusters of 4096 bytes (2 + 1 hole + 3) give 24576, holes included.
  EXPECT_EQ(f.info.DataSize(), 24576);

  struct Cluster {
    int64_t need, position;
  };
  // File clusters 0 and 1 lie in the first run, 2 is the hole, and 3 to 5 lie in the third run; 6
  // is past all six clusters.
  for (const Cluster c : {Cluster{0, 10}, Cluster{1, 11}, Cluster{2, kHole}, Cluster{3, 20},
                          Cluster{5, 22}, Cluster{6, kClusterNotFound}}) {
    SCOPED_TRACE(c.need);
    EXPECT_EQ(f.info.ClusterPosition(c.need), c.position);
  }

  struct Position {
    int64_t position, parent;
  };
  // Position 5000 lies 904 bytes into file cluster 1, so 1048576 + 11 * 4096 + 904 = 1094536.
  // Inside a hole the answer is kHole; past the end it is 0.
  for (const Position p : {Position{0, kFSOffset + 10 * 4096}, Position{5000, 1094536},
                           Position{3 * 4096 + 7, kFSOffset + 20 * 4096 + 7},
                           Position{2 * 4096 + 1, kHole}, Position{6 * 4096, 0}}) {
    SCOPED_TRACE(p.position);
    EXPECT_EQ(f.info.GetParentPosition(p.position), p.parent);
    // The volume info is a root: the root position is the parent position.
    EXPECT_EQ(f.info.GetRootParentPosition(p.position), p.parent);
  }
}

TEST(TClusterInfo, FirstRunThatIsAHoleLocatesPositionZeroAtTheSecondRun) {
  ClusterFile hole_first({{kHole, 1}, {30, 2}});
  // Position 0 is expected at the first run that has clusters, while position 1, inside the hole,
  // reads as a hole.
  EXPECT_EQ(hole_first.info.GetParentPosition(0), kFSOffset + 30 * 4096);
  EXPECT_EQ(hole_first.info.GetParentPosition(1), kHole);
  ClusterFile only_hole({{kHole, 4}});
  // A file made only of holes, or with no runs, maps to 0.
  EXPECT_EQ(only_hole.info.GetParentPosition(0), 0);
  ClusterFile no_runs({});
  EXPECT_EQ(no_runs.info.ClusterPosition(0), kClusterNotFound);
  EXPECT_EQ(no_runs.info.GetParentPosition(100), 0);
}

TEST(TClusterInfo, InfosOfOneVolumeShareATableRecord) {
  // An equal block size and volume offset reuse one table record; a different block size gets
  // another record.
  ClusterFile a(kRuns, 512, 777'000);
  ClusterFile b({{1, 1}}, 512, 777'000);
  ClusterFile c({{1, 1}}, 1024, 777'000);
  EXPECT_EQ(a.info.ClusterIndex(), b.info.ClusterIndex());
  EXPECT_NE(a.info.ClusterIndex(), c.info.ClusterIndex());
  EXPECT_EQ(GlobalClusterInfoList().GetClusterInfo(a.info.ClusterIndex()),
            (TClusterStmRec{512, 777'000}));
}

// A block size of 0 comes from a record of size 0 or from an index that names no record (a
// saved index loaded without its table): positions map to 0 and reads deliver nothing.
TEST_F(ClusterReaderTest, BlockSizeZeroNeverDivides) {
  // All three end up with block size 0: the first through its record, the other two through
  // indexes outside the table.
  ClusterFile zero_size(kRuns, 0);
  ClusterFile no_record(kRuns);
  ClusterFile negative_index(kRuns);
  no_record.info.SetClusterIndex(32000);
  negative_index.info.SetClusterIndex(-3);
  for (ClusterFile* f : {&zero_size, &no_record, &negative_index}) {
    SCOPED_TRACE(f->info.ClusterIndex());
    EXPECT_EQ(f->info.BlockSize(), 0u);
    EXPECT_EQ(f->info.DataSize(), 0);
    for (const int64_t position : {int64_t{0}, int64_t{5000}, int64_t{-1}}) {
      EXPECT_EQ(f->info.GetParentPosition(position), 0);
    }
    std::unique_ptr<TDataReader> reader = f->info.CreateDataReader(FStream.get());
    ASSERT_NE(reader, nullptr);
    reader->SetSize(8192);  // a size set from elsewhere does not make it read
    uint8_t buffer[64];
    EXPECT_EQ(reader->Read(buffer, sizeof(buffer)), 0);
  }
}

TEST_F(ClusterReaderTest, ReadAcrossAHoleGivesClusterBytesThenZerosThenClusterBytes) {
  ClusterFile f(kRuns);
  std::unique_ptr<TDataReader> reader = f.info.CreateDataReader(FStream.get());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->Size(), 24576);
  // 6144 is 2048 bytes into file cluster 1 (volume cluster 11). The read covers 2048 bytes to that
  // cluster's end, the 4096-byte hole, then 2048 bytes of volume cluster 20.
  reader->Seek(6144, SeekOrigin::kBeginning);
  Bytes got(8192);
  ASSERT_EQ(reader->Read(got.data(), 8192), 8192);
  EXPECT_EQ(reader->Position(), 6144 + 8192);

  // 1048576 + 11 * 4096 + 2048 = 1095680, and volume cluster 20 starts at 1048576 + 20 * 4096 =
  // 1130496.
  Bytes expected = VolumeBytes(1095680, 2048);
  expected.resize(2048 + 4096, 0);
  const Bytes last = VolumeBytes(1130496, 2048);
  expected.insert(expected.end(), last.begin(), last.end());
  EXPECT_EQ(got, expected);
}

// Reads in pieces of many sizes, forwards and at scattered positions, exercise the cache of the
// run found last; every piece must match the file's bytes, and nothing is read past its end.
TEST_F(ClusterReaderTest, ReadsInAnyOrderMatchTheFileBytes) {
  // 15 clusters, with two holes, single-cluster runs, and a run that lies before earlier ones on
  // the volume.
  const Runs runs{{3, 1}, {kHole, 2}, {9, 5}, {40, 1}, {kHole, 1}, {100, 3}, {2, 2}};
  ClusterFile f(runs);
  const Bytes expected = Expected(runs);
  std::unique_ptr<TDataReader> reader = f.info.CreateDataReader(FStream.get());
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->Size(), static_cast<int64_t>(expected.size()));

  // Pieces smaller than, equal to and larger than a cluster, including one larger than the whole
  // file.
  for (const int32_t piece : {1, 511, 4096, 4097, 10000, 70000}) {
    SCOPED_TRACE(piece);
    Bytes whole;
    reader->Seek(0, SeekOrigin::kBeginning);
    Bytes buffer(static_cast<size_t>(piece));
    for (int32_t got; (got = reader->Read(buffer.data(), piece)) > 0;) {
      whole.insert(whole.end(), buffer.begin(), buffer.begin() + got);
    }
    EXPECT_EQ(whole, expected);
  }

  const int64_t size = static_cast<int64_t>(expected.size());
  // Scattered starts, among them the last byte and points just before and after cluster edges,
  // move the reader back and forth across runs.
  for (const int64_t at : {size - 1, int64_t{0}, int64_t{20000}, int64_t{4095}, size - 5000,
                           int64_t{12288}, int64_t{1}}) {
    SCOPED_TRACE(at);
    reader->Seek(at, SeekOrigin::kBeginning);
    Bytes got(6000);
    const int32_t n = reader->Read(got.data(), 6000);
    // Near the end, only size - at bytes remain.
    ASSERT_EQ(n, std::min<int64_t>(6000, size - at));
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, expected.begin() + at));
  }
  reader->Seek(size, SeekOrigin::kBeginning);
  uint8_t byte;
  EXPECT_EQ(reader->Read(&byte, 1), 0);
  // A negative position reads nothing.
  reader->Seek(-10, SeekOrigin::kBeginning);
  EXPECT_EQ(reader->Read(&byte, 1), 0);
}

TEST_F(ClusterReaderTest, ReadStopsWhereTheVolumeEnds) {
  // The last run lies partly beyond the volume file.
  const int64_t last_cluster = (static_cast<int64_t>(FVolume.size()) - kFSOffset) / kClusterSize;
  ClusterFile f({{0, 1}, {last_cluster - 1, 3}});
  std::unique_ptr<TDataReader> reader = f.info.CreateDataReader(FStream.get());
  ASSERT_NE(reader, nullptr);
  Bytes got(4 * kClusterSize);
  // Cluster 0 and cluster 127 are delivered, and the read stops at the image's end: 2 * 4096.
  EXPECT_EQ(reader->Read(got.data(), static_cast<int32_t>(got.size())), 2 * 4096);

  // A loaded run may name clusters before cluster 0: they are none of the volume's, and the
  // read ends there instead of delivering the bytes that precede the volume's clusters.
  ClusterFile before_start({{5, 1}, {-2, 2}});
  reader = before_start.info.CreateDataReader(FStream.get());
  ASSERT_NE(reader, nullptr);
  // Only cluster 5 is delivered.
  EXPECT_EQ(reader->Read(got.data(), static_cast<int32_t>(got.size())), 4096);
  EXPECT_EQ(before_start.info.GetParentPosition(4096), 0);
}

TEST(TClusterReader, FindClusterRunAnswersNothingOutsideTheRuns) {
  ClusterFile f(kRuns);
  TMemoryStream parent;
  std::unique_ptr<TDataReader> made = f.info.CreateDataReader(&parent);
  auto* reader = dynamic_cast<TClusterReader*>(made.get());
  ASSERT_NE(reader, nullptr);
  // index carries the run found last from one call to the next. Each lookup, holes included, must
  // land on a real run wherever the search starts.
  int32_t index = 0;
  TAbsoluteRunPair run;
  for (const int64_t cluster : {int64_t{4}, int64_t{5}, int64_t{3}, int64_t{0}, int64_t{2}}) {
    reader->FindClusterRun(index, run, cluster);
    EXPECT_GE(index, 0) << cluster;
  }
  reader->FindClusterRun(index, run, 3);
  EXPECT_EQ(index, 2);
  EXPECT_EQ(run, TAbsoluteRunPair::New(3, 20, 3));
  // Cluster 6 lies past every run, so the index becomes -2 and the run New(-2, 0, 0).
  reader->FindClusterRun(index, run, 6);
  EXPECT_EQ(index, -2);
  EXPECT_EQ(run, TAbsoluteRunPair::New(-2, 0, 0));
}

TEST(TClusterInfo, RecordKeepsTheIndexAfterTheByteInfoRecord) {
  // Block size 2048 and volume offset 63 * 512.
  ClusterFile f(kRuns, 2048, 63 * 512);
  TPLSaveStream saved(kCurrentFrameworkVersion);
  f.info.SaveToStream(saved);
  const Bytes& bytes = saved.Bytes();
  ASSERT_GE(bytes.size(), 2u);
  ByteReader r(bytes);
  // The record's last two bytes are the table index, as a little-endian 16-bit value.
  EXPECT_EQ(static_cast<int16_t>(r.LE16(bytes.size() - 2)), f.info.ClusterIndex());

  saved.SetPosition(0);
  TClusterInfo loaded;
  // Loading consumes the whole record and recovers the block size and data size through the index.
  loaded.LoadFromStream(saved);
  EXPECT_EQ(saved.Position(), saved.Size());
  EXPECT_EQ(loaded.ClusterIndex(), f.info.ClusterIndex());
  EXPECT_EQ(loaded.BlockSize(), 2048u);
  EXPECT_EQ(loaded.DataSize(), f.info.DataSize());

  TClusterInfo copy;
  // Assign copies the index, the volume offset and the three runs.
  copy.Assign(&f.info);
  EXPECT_EQ(copy.ClusterIndex(), f.info.ClusterIndex());
  EXPECT_EQ(copy.FSOffset(), 63 * 512);
  EXPECT_EQ(copy.RunCount(), 3);

  // A record cut inside the index raises and does not invent one.
  TPLSaveStream cut(kCurrentFrameworkVersion);
  cut.Write(bytes.data(), static_cast<int32_t>(bytes.size() - 1));
  cut.SetPosition(0);
  TClusterInfo broken;
  EXPECT_THROW(broken.LoadFromStream(cut), EStreamError);
}

TEST(TClusterBigInfo, IsADeprecatedClusterInfoWithoutSuccessor) {
  EXPECT_TRUE(TClusterBigInfo::StaticClass().IsDeprecated());
  EXPECT_EQ(TClusterBigInfo::StaticClass().DeprecatedNewClass(), nullptr);
  EXPECT_FALSE(TClusterInfo::StaticClass().IsDeprecated());
  EXPECT_TRUE(TClusterBigInfo::StaticClass().InheritsFrom(TClusterInfo::StaticClass()));
  // The class is still registered under its name, though it has no successor class.
  EXPECT_EQ(FindRegisteredClass("ClusterStream.TClusterBigInfo"), &TClusterBigInfo::StaticClass());
}

TEST(TClusterInfoList, FindsTheLastOrFirstMatchingRecordAndSavesInIndexOrder) {
  TClusterInfoList list;
  // AddClusterInfo takes the volume offset, then the block size, and returns the record's index. A
  // pair already present returns its old index.
  EXPECT_EQ(list.AddClusterInfo(100, 512), 0);
  EXPECT_EQ(list.AddClusterInfo(200, 4096), 1);
  EXPECT_EQ(list.AddClusterInfo(100, 4096), 2);
  EXPECT_EQ(list.AddClusterInfo(100, 512), 0);
  EXPECT_EQ(list.NumberCount(), 3);
  EXPECT_EQ(list.GetClusterInfo(1), (TClusterStmRec{4096, 200}));
  // Indexes below 0, or at or past the count, have no record.
  for (const int32_t index : {-1, 3, 32767, -32768}) {
    EXPECT_EQ(list.GetClusterInfo(index), std::nullopt) << index;
  }

  TMemoryStream saved;
  list.SaveToStream(saved);
  // Layout: a 2-byte count, then for each record a 4-byte block size and an 8-byte offset, all
  // little-endian and in index order.
  const Bytes expected{3, 0,                                    // count
                       0, 2,  0, 0, 100, 0, 0, 0, 0, 0, 0, 0,   // 512 at 100
                       0, 16, 0, 0, 200, 0, 0, 0, 0, 0, 0, 0,   // 4096 at 200
                       0, 16, 0, 0, 100, 0, 0, 0, 0, 0, 0, 0};  // 4096 at 100
  EXPECT_EQ(saved.Bytes(), expected);

  saved.SetPosition(0);
  std::unique_ptr<TClusterInfoList> loaded = TClusterInfoList::CreateFromStream(saved);
  ASSERT_EQ(loaded->NumberCount(), 3);
  for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(loaded->GetClusterInfo(i), list.GetClusterInfo(i));
  // The loaded list finds an existing pair at the same index as the saved one.
  EXPECT_EQ(loaded->AddClusterInfo(100, 4096), 2);

  list.Clear();
  EXPECT_EQ(list.NumberCount(), 0);
  // After Clear, indexes start again at 0.
  EXPECT_EQ(list.AddClusterInfo(200, 4096), 0);
}

TEST(TClusterInfoList, LoadingTrustsNoCount) {
  struct Case {
    const char* what;
    Bytes bytes;
    int32_t records;  // -1: refused
  };
  // A negative count reads as no records. A count larger than the bytes that follow, or a record
  // cut short, raises an exception.
  const Case cases[] = {
      {"negative count", {0xFF, 0xFF, 1, 2, 3}, 0},
      {"count of 0", {0, 0}, 0},
      {"one whole record", {1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1},
      {"a record cut short", {1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
      {"count far beyond the stream", {0xFF, 0x7F, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TMemoryStream stream(c.bytes);
    if (c.records < 0) {
      EXPECT_THROW(TClusterInfoList::CreateFromStream(stream), Exception);
    } else {
      EXPECT_EQ(TClusterInfoList::CreateFromStream(stream)->NumberCount(), c.records);
    }
  }
  // Here even the 2-byte count is cut short.
  TMemoryStream one_byte(Bytes{5});
  EXPECT_THROW(TClusterInfoList::CreateFromStream(one_byte), EStreamError);
}

TEST(TClusterInfoList, AFullTableRefusesANewRecordButFindsItsOwn) {
  TClusterInfoList list;
  // Fills the table to kMaxClusterRecords with distinct offsets.
  for (int32_t i = 0; i < kMaxClusterRecords; ++i) {
    ASSERT_EQ(list.AddClusterInfo(i, 512), i);
  }
  // A new pair raises and leaves the count unchanged; pairs already present still return their
  // indexes.
  EXPECT_THROW(list.AddClusterInfo(-1, 512), EClusterTableFull);
  EXPECT_EQ(list.NumberCount(), kMaxClusterRecords);
  EXPECT_EQ(list.AddClusterInfo(kMaxClusterRecords - 1, 512), kMaxClusterRecords - 1);
  EXPECT_EQ(list.AddClusterInfo(5, 512), 5);

  TMemoryStream saved;
  list.SaveToStream(saved);
  saved.SetPosition(0);
  // A full table survives a save and a load.
  EXPECT_EQ(TClusterInfoList::CreateFromStream(saved)->NumberCount(), kMaxClusterRecords);
}

}  // namespace
}  // namespace ds
