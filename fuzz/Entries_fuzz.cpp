// Fuzz target of the entry layer's loaders: what a saved case holds of its data infos (the
// cluster table, cluster infos, real-file infos, offset streams). Arbitrary bytes must load or be
// refused with the documented exceptions (ds::Exception and its subclasses); what loads must
// answer its queries within bounds, read only inside its data and save a record that loads back
// to the same record.
//
// Input: byte 0 picks the loader (low half) and a choice (high half), byte 1 the stream (plain
// memory, version stream or save stream), byte 2 the format number and byte 3 the feature flags
// of the stream's version; the rest is the record.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "entries/datainfo/ClusterStream.h"
#include "entries/datainfo/OffsetStream.h"
#include "entries/datainfo/RealFileStream.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/streams/GenericStream.h"
#include "foundation/system/Exceptions.h"
#include "foundation/system/Modules.h"
#include "foundation/text/StreamStrings.h"

namespace {

using namespace ds;

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kHeaderBytes = 4;

// The stream a record is loaded from: the input's kind and version.
struct Source {
  uint8_t kind;
  uint32_t version;

  std::unique_ptr<TMemoryStream> Make(std::span<const uint8_t> bytes = {}) const {
    std::unique_ptr<TMemoryStream> stream;
    switch (kind % 3) {
      case 0:
        stream = std::make_unique<TMemoryStream>();
        break;
      case 1:
        stream = std::make_unique<TPLVersionStream>(version);
        break;
      default:
        stream = std::make_unique<TPLSaveStream>(version);
        break;
    }
    if (!bytes.empty()) stream->WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
    stream->SetPosition(0);
    return stream;
  }
};

// Records are saved in the current layout whatever the stream they came from.
const Source kCurrent{2, kCurrentFrameworkVersion};

template <typename Object>
std::vector<uint8_t> Saved(Object& object) {
  auto stream = kCurrent.Make();
  object.SaveToStream(*stream);
  return stream->Bytes();
}

// Saves the loaded object, loads that into a fresh object and checks that it saves the same
// bytes and consumes the whole record.
template <typename Object, typename Make>
void RoundTrip(Object& loaded, const Make& make) {
  const std::vector<uint8_t> first = Saved(loaded);
  auto stream = kCurrent.Make(first);
  auto again = make();
  again->LoadFromStream(*stream);
  Check(stream->Position() == stream->Size());
  Check(Saved(*again) == first);
}

// The records of the process-wide cluster table that loaded cluster infos may name. Loaded
// indexes are never added to it, so the table stays this small whatever the inputs.
void SetUpClusterTable() {
  TClusterInfoList& table = GlobalClusterInfoList();
  table.AddClusterInfo(0, 512);
  table.AddClusterInfo(100, 4096);
  table.AddClusterInfo(7, 1);
  table.AddClusterInfo(-4096, 4096);
  table.AddClusterInfo(0, 0);
}

void LoadClusterTable(std::span<const uint8_t> record, const Source& source) {
  auto stream = source.Make(record);
  std::unique_ptr<TClusterInfoList> table;
  try {
    table = TClusterInfoList::CreateFromStream(*stream);
  } catch (const Exception&) {
    return;
  }
  const int32_t count = table->NumberCount();
  Check(count >= 0 && count <= kMaxClusterRecords);
  Check(static_cast<int64_t>(count) * kClusterRecordBytes <= stream->Size());
  for (const int32_t index : {-1, 0, count / 2, count - 1, count}) {
    const auto found = table->GetClusterInfo(index);
    Check(found.has_value() == (index >= 0 && index < count));
    if (found) Check(table->AddClusterInfo(found->FSOffset, found->ClusterSize) <= index);
  }
  const std::vector<uint8_t> first = Saved(*table);
  auto again_stream = kCurrent.Make(first);
  auto again = TClusterInfoList::CreateFromStream(*again_stream);
  Check(Saved(*again) == first);
}

// Whether every run has a positive length and their total fits: only then does a position of
// the data lie in exactly one run, so that a byte read can be checked against the position
// mapping.
bool PlainRuns(TDataInfo& info) {
  int64_t total = 0;
  for (const TRunPair run : *info.RunInfo()) {
    const std::optional<int64_t> sum = CheckedAdd(total, run.FLength);
    if (run.FLength <= 0 || !sum) return false;
    total = *sum;
  }
  return true;
}

void LoadClusterInfo(std::span<const uint8_t> record, const Source& source, uint8_t choice) {
  const DataInfoClassInfo& info_class =
      choice % 2 == 0 ? TClusterInfo::StaticClass() : TClusterBigInfo::StaticClass();
  const auto make = [&info_class] {
    std::unique_ptr<TDataInfo> made = TDataInfo::CreateWithParent(info_class, nullptr);
    Check(made != nullptr);
    return std::unique_ptr<TClusterInfo>(static_cast<TClusterInfo*>(made.release()));
  };
  std::unique_ptr<TClusterInfo> info = make();
  auto stream = source.Make(record);
  try {
    info->LoadFromStream(*stream);
  } catch (const Exception&) {
    return;
  }
  const int64_t bs = info->BlockSize();
  for (const int64_t cluster :
       {int64_t{0}, int64_t{1}, int64_t{-1}, WrappingAdd<int64_t>(info->BlockCount(), -1)}) {
    info->ClusterPosition(cluster);
  }

  // The parent volume: the record itself.
  TDataInfo root;
  info->SetParentInfo(&root);
  TMemoryStream parent(std::vector<uint8_t>(record.begin(), record.end()));
  std::unique_ptr<TDataReader> reader = info->CreateDataReader(&parent);
  Check(reader != nullptr);
  const int64_t size = reader->Size();
  const bool plain = PlainRuns(*info);
  std::vector<uint8_t> buffer(3000);
  for (const int64_t at : {int64_t{1}, size / 2, WrappingAdd<int64_t>(size, -1), int64_t{0},
                           WrappingAdd<int64_t>(size, -100), int64_t{-1}, size}) {
    info->GetRootParentPosition(at);
    reader->Seek(at, SeekOrigin::kBeginning);
    const int32_t n = reader->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    Check(n >= 0 && n <= static_cast<int32_t>(buffer.size()));
    Check(n == 0 || (at >= 0 && n <= size - at));
    if (bs == 0) Check(n == 0);
    // A byte read lies where the position mapping says (position 0 aside, which skips a first
    // hole), or is 0 in a hole.
    if (plain && n > 0 && at > 0) {
      const int64_t mapped = info->GetParentPosition(at);
      if (mapped == kSparseOffset) {
        Check(buffer[0] == 0);
      } else if (mapped >= 0 && mapped < static_cast<int64_t>(record.size())) {
        Check(buffer[0] == record[static_cast<size_t>(mapped)]);
      }
    }
  }
  info->SetParentInfo(nullptr);

  auto copy = make();
  copy->Assign(info.get());
  Check(copy->ClusterIndex() == info->ClusterIndex());
  RoundTrip(*info, make);
}

void LoadRealFileInfo(std::span<const uint8_t> record, const Source& source) {
  const auto make = [] { return std::make_unique<TRealFileInfo>(); };
  auto info = make();
  auto stream = source.Make(record);
  try {
    info->LoadFromStream(*stream);
  } catch (const Exception&) {
    return;
  }
  // UTF-8 from UTF-16 takes at most 3 bytes per 2-byte unit, U+FFFD for an ill-formed byte 3.
  Check(info->FileName().size() <= 3 * record.size());
  // The name is not opened: a fuzzer's names would read whatever files the machine holds.
  RoundTrip(*info, make);
}

// An offset stream over a data stream that reads the record itself.
void LoadOffsetStream(std::span<const uint8_t> record, const Source& source, uint8_t choice) {
  TMemoryStream bytes(std::vector<uint8_t>(record.begin(), record.end()));
  TGenericStream inner(&bytes, false);
  const auto make = [&inner] { return CreateDataStream<TOffsetStream1>(&inner, false); };
  auto window = make();
  auto stream = source.Make(record);
  try {
    window->LoadFromStream(*stream);
  } catch (const Exception&) {
    return;
  }
  Check(window->WrappedStream() == &inner);
  if (choice % 2 == 1) window->SetInfo();
  const int64_t size = window->Size();
  const int64_t offset = window->Offset();
  window->AbsoluteOffset();
  std::vector<uint8_t> buffer(2000);
  for (const int64_t at :
       {window->Position(), int64_t{0}, size / 2, WrappingAdd<int64_t>(size, -7), int64_t{-3}}) {
    window->Seek(at, SeekOrigin::kBeginning);
    window->GetRootParentPosition(at);
    const int32_t n = window->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    Check(n >= 0 && n <= static_cast<int32_t>(buffer.size()));
    Check(n == 0 || (at >= 0 && n <= size - at));
    if (n > 0) {
      const int64_t from = at + offset;  // no overflow: the read found its place
      Check(std::equal(buffer.begin(), buffer.begin() + n, record.begin() + from));
    }
  }
  window->Seek(0, SeekOrigin::kEnd);
  RoundTrip(*window, make);

  // A plain window over the same bytes, at an offset and position the record gives.
  ByteReader r(record);
  TRawOffsetStream raw(&bytes, false);
  const int64_t raw_offset = r.LEI64(0);
  raw.SetOffset(raw_offset);
  Check(raw.Size() >= 0);
  if (raw_offset >= 0) Check(raw.Size() <= static_cast<int64_t>(record.size()));
  raw.Seek(r.LEI64(8), SeekOrigin::kCurrent);
  Check(raw.Position() >= 0 && raw.Position() <= raw.Size());
  const int32_t n = raw.Read(buffer.data(), static_cast<int32_t>(buffer.size()));
  Check(n >= 0 && n <= raw.Size());
}

// A seed: the header for the loader and the current save stream, then the record.
std::vector<uint8_t> Seed(uint8_t loader, const std::vector<uint8_t>& record) {
  std::vector<uint8_t> seed(kHeaderBytes + record.size());
  seed[0] = loader;
  seed[1] = kCurrent.kind;
  seed[2] = static_cast<uint8_t>(kCurrent.version);
  seed[3] = static_cast<uint8_t>(kCurrent.version >> 24);
  std::copy(record.begin(), record.end(), seed.begin() + kHeaderBytes);
  return seed;
}

// Loader bytes: the loader in the low half, the choice in the high half.
constexpr uint8_t Loader(uint8_t loader, uint8_t choice = 0) {
  return static_cast<uint8_t>(loader | choice << 4);
}

void Start() {
  static const bool kStarted = [] {
    ds::InitModules();
    SetUpClusterTable();
    return true;
  }();
  (void)kStarted;
}

}  // namespace

// Records as the program saves them, one or more per loader.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  Start();
  std::vector<std::vector<uint8_t>> seeds;
  {
    TClusterInfoList table;
    table.AddClusterInfo(0, 512);
    table.AddClusterInfo(1048576, 4096);
    table.AddClusterInfo(63 * 512, 4096);
    seeds.push_back(Seed(Loader(0), Saved(table)));
  }
  for (uint8_t choice = 0; choice < 2; ++choice) {
    TClusterInfo info;
    info.SetClusterIndex(static_cast<int16_t>(choice));
    info.RunInfo()->Add(1, 2);
    info.RunInfo()->Add(kSparseOffset, 1);
    info.RunInfo()->Add(0, 3);
    seeds.push_back(Seed(Loader(1, choice), Saved(info)));
  }
  {
    auto info = TRealFileInfo::Create("C:\\Fälle\\bild.jpg");
    seeds.push_back(Seed(Loader(2), Saved(*info)));
  }
  {
    TMemoryStream bytes(std::vector<uint8_t>(100, 0x5A));
    TGenericStream inner(&bytes, false);
    auto window = CreateDataStream<TOffsetStream1>(&inner, false);
    window->SetOffset(5);
    window->SetSize(20);
    seeds.push_back(Seed(Loader(3), Saved(*window)));
  }
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Start();
  if (size < kHeaderBytes) return 0;
  const uint8_t loader = data[0];
  const Source source{data[1], data[2] | uint32_t{data[3]} << 24};
  const std::span<const uint8_t> record(data + kHeaderBytes, size - kHeaderBytes);
  const auto choice = static_cast<uint8_t>(loader >> 4);
  switch (loader % 4) {
    case 0:
      LoadClusterTable(record, source);
      break;
    case 1:
      LoadClusterInfo(record, source, choice);
      break;
    case 2:
      LoadRealFileInfo(record, source);
      break;
    default:
      LoadOffsetStream(record, source, choice);
      break;
  }
  return 0;
}
