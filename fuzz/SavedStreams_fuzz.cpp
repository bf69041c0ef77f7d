// Fuzz target of the loaders of saved object streams (class tables, strings, pair lists, run
// lists and their records, byte infos, data streams, page caches, generic streams). Arbitrary
// bytes must load or be refused with ds::Exception and its subclasses; what loads must answer
// its queries within bounds and save a record that loads back to the same record. The input's
// layout: LLVMFuzzerTestOneInput.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "foundation/containers/PairList.h"
#include "foundation/containers/RunLists.h"
#include "foundation/core/Exceptions.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/datastreams/DataReader.h"
#include "foundation/datastreams/DataStreams.h"
#include "foundation/datastreams/GenericStream.h"
#include "foundation/datastreams/PageStream.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/startup/Modules.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/streams/StreamStrings.h"
#include "fuzz/FuzzStartUp.h"
#include "fuzz/FuzzStreams.h"

namespace {

using namespace ds;
using namespace ds::fuzzing;

// Queries of a run list or a run-list record at a few logical positions.
template <typename Runs>
void QueryRuns(const Runs& runs, int64_t total, std::span<const uint8_t> input) {
  // The last query value is read from the record's start, so the fuzzer can steer one query to any
  // offset it likes.
  ByteReader r(input);
  // Probes the edges of the total: 0, 1, the last position, one past it and the middle;
  // WrappingAdd keeps the subtraction defined even when a fuzzed total is at its lowest value.
  const std::array<int64_t, 6> values{0,     1,         WrappingAdd<int64_t>(total, -1),
                                      total, total / 2, r.LEI64(0)};
  for (const int64_t value : values) {
    int32_t index = -1;
    int64_t start = 0;
    const bool found = runs.FindAbsoluteOffset(value, index, start);
    // A miss may report the index one past the last run, never beyond it or below zero.
    Check(index >= 0 && index <= runs.Count());
    if (found) {
      Check(index < runs.Count());
      // Only TRunList offers AbsoluteOffset; for it, a hit's start must equal the offset of the
      // run found.
      if constexpr (std::is_same_v<Runs, TRunList>) Check(runs.AbsoluteOffset(index) == start);
    }
  }
}

void LoadClassTable(std::span<const uint8_t> record, const Source& source, bool dynamic) {
  const TPLClassFactory factory(TDataInfo::StaticClass(), dynamic);
  TClassIDList list;
  auto stream = source.Make(record);
  try {
    // A refused load is swallowed so whatever was added to list before the throw is still checked
    // below.
    factory.LoadListFromStream(*stream, list);
  } catch (const Exception&) {
  }
  // A stored name only ever leads to a class of the factory's hierarchy.
  for (uint64_t id = 0; id < 256; ++id) {
    const ClassInfo* found = nullptr;
    std::string name;
    if (list.Find(id, found, name)) {
      Check(found != nullptr && found->InheritsFrom(TDataInfo::StaticClass()));
    }
  }
}

// The reader used for each string depends on the position mod 5, so one record exercises all five;
// e.g. a string that ends at position 7 makes the next read use ReadUTF8StringFromStream.
void LoadStrings(std::span<const uint8_t> record, const Source& source) {
  auto stream = source.Make(record);
  while (stream->Position() < stream->Size()) {
    const int64_t before = stream->Position();
    const int64_t size = stream->Size();
    std::string text;
    switch (before % 5) {
      case 0:
        text = ReadStringFromStream(*stream, true);
        break;
      case 1:
        text = ReadStringFromStream(*stream, false);
        break;
      case 2:
        text = ReadUTF8StringFromStream(*stream);
        break;
      case 3:
        text = ReadVersionedString(*stream);
        break;
      default:
        text = ReadSaveStreamString(*stream);
        break;
    }
    const int64_t used = stream->Position() - before;
    // A reader may consume no more than what remained after its start.
    Check(used >= 0 && used <= size - before);
    // UTF-8 from UTF-16 takes at most 3 bytes per 2-byte unit; U+FFFD for a bad byte 3.
    Check(static_cast<int64_t>(text.size()) <= 3 * std::max<int64_t>(used, 0));
    // A reader that consumes nothing would repeat forever at the same position, so no progress
    // ends the loop.
    if (used == 0) break;
  }
}

void LoadPairList(std::span<const uint8_t> record, const Source& source) {
  TPairList list;
  auto stream = source.Make(record);
  list.LoadFromStream(*stream);
  // Bounds the loaded count at one pair per 16 bytes of stream, so a count field the data cannot
  // back is caught.
  Check(static_cast<int64_t>(list.Count()) * 16 <= stream->Size());
  RoundTrip(list, [] { return std::make_unique<TPairList>(); });
}

// An even choice loads a plain TRunList; an odd one a typed list whose class CreateFromStream
// takes from the first four bytes, so it needs at least four.
void LoadRunList(std::span<const uint8_t> record, const Source& source, uint8_t choice) {
  std::unique_ptr<TRunList> list;
  auto stream = source.Make(record);
  if (choice % 2 == 0) {
    list = std::make_unique<TRunList>();
  } else if (stream->Size() >= 4) {
    list = TRunDataListGeneric::CreateFromStream(*stream);
    // CreateFromStream must leave the position at 0, so LoadFromStream below reads the record from
    // its start.
    Check(stream->Position() == 0);
  }
  // No list when the choice is odd and the stream is too short, or when CreateFromStream returned
  // none.
  if (!list) return;
  try {
    list->LoadFromStream(*stream);
  } catch (const Exception&) {
    // A refused load must leave the list empty, not half filled.
    Check(list->Count() == 0);
    return;
  }
  Check(static_cast<int64_t>(list->Count()) * 16 <= stream->Size());
  QueryRuns(*list, list->LogicalSize(), record);
  // First, middle and last item; the range check skips them all on an empty list, where Count() -
  // 1 is -1.
  for (const int32_t i : {0, list->Count() / 2, list->Count() - 1}) {
    if (i >= 0 && i < list->Count()) list->Items(i);
  }
  if (choice % 2 == 0) {
    RoundTrip(*list, [] { return std::make_unique<TRunList>(); });
  } else {
    auto* typed = static_cast<TRunDataListGeneric*>(list.get());
    // The fresh list is made the way the loaded one was: a stream holding only its class id,
    // rewound, so CreateFromStream picks the same class.
    RoundTrip(*typed, [&typed] {
      auto bytes = kCurrent.Make();
      bytes->WriteValue<uint32_t>(typed->ClassId());
      bytes->SetPosition(0);
      return TRunDataListGeneric::CreateFromStream(*bytes);
    });
  }
  // The queries run again after Compact, against the compacted list's own logical size.
  list->Compact();
  QueryRuns(*list, list->LogicalSize(), record);
}

void LoadRunListRecord(std::span<const uint8_t> record, const Source& source) {
  TRunListRecord runs;
  auto stream = source.Make(record);
  try {
    runs.LoadFromStream(*stream);
  } catch (const Exception&) {
    Check(runs.Count() == 0);
    return;
  }
  int64_t total = 0;
  int32_t count = 0;
  // Fuzzed lengths may sum past the int64 range, so the total wraps instead.
  for (const TRunPair run : runs) {
    total = WrappingAdd(total, run.FLength);
    ++count;
  }
  // Iteration must visit exactly Count() runs.
  Check(count == runs.Count());
  QueryRuns(runs, total, record);
  // Called only to run its code on the loaded runs; the result is not checked.
  runs.StartOffset();
  RoundTrip(runs, [] { return std::make_unique<TRunListRecord>(); });
}

// Reads the loaded info's data from a parent of a few kilobytes, at a few positions.
void ReadByteInfo(TByteInfo& info, std::span<const uint8_t> record) {
  // A local root gives the info a parent while reading; it is detached at the end so the info,
  // which the caller goes on using, keeps no pointer to it.
  TDataInfo root;
  info.SetParentInfo(&root);
  TMemoryStream parent(std::vector<uint8_t>(record.begin(), record.end()));
  std::unique_ptr<TDataReader> reader = info.CreateDataReader(&parent);
  Check(reader != nullptr);
  const int64_t size = reader->Size();
  std::vector<uint8_t> buffer(4096);
  // Start, middle, 100 and 1 before the end, and -1; wrapping keeps size - 100 defined for any
  // fuzzed size.
  for (const int64_t at : {int64_t{0}, size / 2, WrappingAdd<int64_t>(size, -100),
                           WrappingAdd<int64_t>(size, -1), int64_t{-1}}) {
    reader->Seek(at, SeekOrigin::kBeginning);
    const int32_t n = reader->Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    Check(n >= 0 && n <= static_cast<int32_t>(buffer.size()));
    // Reading through the info must leave the parent stream's own position at 0.
    Check(parent.Position() == 0);
    info.GetRootParentPosition(at);
  }
  info.NonSparseCount();
  info.BlockCountTrue();
  info.SetParentInfo(nullptr);
}

void LoadDataInfo(std::span<const uint8_t> record, const Source& source, uint8_t choice) {
  static const std::array<const DataInfoClassInfo*, 4> kClasses{
      &TByteInfo::StaticClass(), &TExpandedDataInfo::StaticClass(),
      &TInjectedParentInfo::StaticClass(), &TInjectedEncryptedParentInfo::StaticClass()};
  // choice picks the class modulo four, e.g. choice 6 gives TInjectedParentInfo.
  const DataInfoClassInfo& info_class = *kClasses[choice % kClasses.size()];
  const auto make = [&info_class] {
    auto info = TDataInfo::CreateWithParent(info_class, nullptr);
    Check(info != nullptr);
    return info;
  };
  auto info = make();
  auto stream = source.Make(record);
  try {
    info->LoadFromStream(*stream);
  } catch (const Exception&) {
    return;
  }
  if (auto* encrypted = dynamic_cast<TInjectedEncryptedParentInfo*>(info.get())) {
    // The encrypted info's credential data may hold at most 0xFFFF bytes.
    Check(encrypted->CredentialData.size() <= 0xFFFF);
  }
  auto* byte_info = dynamic_cast<TByteInfo*>(info.get());
  // All four classes must load as a TByteInfo for the reads below.
  Check(byte_info != nullptr);
  ReadByteInfo(*byte_info, record);
  RoundTrip(*info, make);
}

// Reads a loaded data stream at its position and at a few others.
void ReadDataStream(TDataStream& stream) {
  std::vector<uint8_t> buffer(4096);
  const int64_t size = stream.Size();
  for (const int64_t at :
       {stream.Position(), int64_t{0}, size / 2, WrappingAdd<int64_t>(size, -10), int64_t{-5}}) {
    stream.Seek(at, SeekOrigin::kBeginning);
    const int32_t n = stream.Read(buffer.data(), static_cast<int32_t>(buffer.size()));
    Check(n >= 0 && n <= static_cast<int32_t>(buffer.size()));
  }
}

// The data stream a choice stands for; the page and generic streams read inner.
std::unique_ptr<TDataStream> MakeDataStream(uint8_t choice, TMemoryStream& inner) {
  // Cases 3 and 4 read inner; case 3 puts a four-page, 512-byte page stream over a generic stream,
  // and case 5 is a generic stream with no parent whose reopening is always refused.
  switch (choice % 6) {
    case 0:
      return CreateDataStream<TDataStream>();
    case 1:
      return CreateDataStream<TWrappedDataStream>();
    case 2:
      return CreateDataStream<TEmptyDataStream>();
    case 3:
      return CreateDataStream<TPageStream>(
          CreateDataStream<TGenericStream>(&inner, false).release(), true, 4, 512);
    case 4:
      return CreateDataStream<TGenericStream>(&inner, false);
    default: {
      auto generic = CreateDataStream<TGenericStream>();
      generic->SetOnAllowReopen([](const std::string&) { return false; });
      return generic;
    }
  }
}

void LoadDataStream(std::span<const uint8_t> record, const Source& source, uint8_t choice) {
  // The parent of the page and generic streams: a few kilobytes of the record itself.
  TMemoryStream inner(std::vector<uint8_t>(record.begin(), record.end()));
  // The lambda captures inner by reference, so the fresh stream made for the round trip reads the
  // same parent.
  const auto make = [&inner, choice] { return MakeDataStream(choice, inner); };
  auto stream = make();
  auto from = source.Make(record);
  try {
    stream->LoadFromStream(*from);
  } catch (const Exception&) {
    return;
  }
  if (auto* generic = dynamic_cast<TGenericStream*>(stream.get())) {
    // A loaded generic stream may point at no stream or at inner, never anywhere else.
    Check(generic->Stream() == nullptr || generic->Stream() == &inner);
  }
  ReadDataStream(*stream);
  RoundTrip(*stream, make);
}

void LoadPageCache(std::span<const uint8_t> record, const Source& source) {
  // Four pages of 512 bytes, sized to the record, whose source reads serve the record's bytes.
  TCachedPageReader cache(4, 512);
  cache.SetSize(static_cast<int64_t>(record.size()));
  cache.SetOnSourceRead([record](uint8_t* buffer, int32_t count, int64_t pos) {
    if (pos < 0 || pos >= static_cast<int64_t>(record.size())) return 0;
    // Clamps at the end: for a 1000-byte record, a read of 3000 at 700 returns 300.
    const auto n = static_cast<int32_t>(std::min<int64_t>(count, record.size() - pos));
    std::copy_n(record.begin() + pos, n, buffer);
    return n;
  });
  auto stream = source.Make(record);
  try {
    cache.LoadFromStream(*stream);
  } catch (const Exception&) {
    return;
  }
  // Whatever the loaded record says, page count and page size must stay within their limits.
  Check(cache.MaxPageCount() >= 1 && cache.MaxPageCount() <= kMaxPageCount);
  Check(cache.MaxPageSize() >= kMinPageSize && cache.MaxPageSize() <= kMaxPageSize);
  std::vector<uint8_t> buffer(3000);
  for (const int64_t at : {int64_t{0}, int64_t{700}, int64_t{100}}) {
    const int32_t n = cache.Read(buffer.data(), static_cast<int32_t>(buffer.size()), at);
    // Bytes read must match the record at that position, since the record is the source.
    Check(n >= 0 &&
          (n == 0 || std::equal(buffer.begin(), buffer.begin() + n, record.begin() + at)));
  }
}

// Any registered data-info or data-stream class that can be made without arguments.
void LoadRegistered(std::span<const uint8_t> record, const Source& source, uint8_t choice) {
  // Built once: every registered class that has a create function and derives from TDataInfo or
  // TDataStream.
  static const std::vector<const ClassInfo*> kClasses = [] {
    std::vector<const ClassInfo*> classes;
    for (const ClassInfo* info : RegisteredClasses()) {
      if (info->create != nullptr && (info->InheritsFrom(TDataInfo::StaticClass()) ||
                                      info->InheritsFrom(TDataStream::StaticClass()))) {
        classes.push_back(info);
      }
    }
    return classes;
  }();
  if (kClasses.empty()) return;
  // Here choice is loader / 10, e.g. loader 28 picks the third class.
  const ClassInfo& chosen = *kClasses[choice % kClasses.size()];
  auto stream = source.Make(record);
  try {
    // Creation is inside the try too, so a refusal there is also accepted.
    std::unique_ptr<TObject> object = chosen.create();
    if (auto* info = dynamic_cast<TDataInfo*>(object.get())) {
      info->LoadFromStream(*stream);
    } else if (auto* data = dynamic_cast<TDataStream*>(object.get())) {
      data->LoadFromStream(*stream);
      ReadDataStream(*data);
    }
  } catch (const Exception&) {
  }
}

// Loader bytes: the loader in the low half, the choice in the high half.
constexpr uint8_t Loader(uint8_t loader, uint8_t choice = 0) {
  // The choice sits in the high four bits, as the dispatch reads it with loader >> 4.
  return static_cast<uint8_t>(loader | choice << 4);
}

}  // namespace

// Records as the program saves them, one or more per loader.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  // Modules are started here too, since the seeds are built from registered classes.
  ds::StartFuzzModules();
  std::vector<std::vector<uint8_t>> seeds;
  {
    TPLClassFactory factory(TDataInfo::StaticClass(), true);
    factory.RegisterClass(&TByteInfo::StaticClass());
    factory.RegisterClass(&TInjectedEncryptedParentInfo::StaticClass());
    seeds.push_back(Seed(Loader(0), Saved(factory)));
  }
  {
    auto strings = kCurrent.Make();
    for (const bool as_utf8 : {true, false, true, false, true}) {
      WriteStringToStream(*strings, as_utf8 ? "Käse" : "\\\\.\\PHYSICALDRIVE0", as_utf8);
    }
    seeds.push_back(Seed(Loader(1), strings->Bytes()));
  }
  TPairList pairs;
  TRunList runs;
  TRunDataList<int64_t> typed;
  TRunListRecord record;
  // Each i with i % 7 == 3 (3, 10, 17, 24, 31, 38) takes the sparse offset, so the seeds mix
  // sparse runs among ordinary ones.
  for (int64_t i = 0; i < 40; ++i) {
    const int64_t offset = i % 7 == 3 ? kSparseOffset : i * 1000;
    pairs.AddPair(offset, i);
    runs.Add(offset, 10 + i);
    typed.Add(i * i, offset, 10 + i);
    record.Add(offset, 10 + i);
  }
  seeds.push_back(Seed(Loader(2), Saved(pairs)));
  seeds.push_back(Seed(Loader(3), Saved(runs)));
  seeds.push_back(Seed(Loader(3, 1), Saved(typed)));
  seeds.push_back(Seed(Loader(4), Saved(record)));
  {
    TRunListRecord inline_run;
    inline_run.Add(4096, 1 << 20);
    seeds.push_back(Seed(Loader(4), Saved(inline_run)));
  }
  for (uint8_t choice = 0; choice < 4; ++choice) {
    auto info = TDataInfo::CreateWithParent(
        choice == 3 ? TInjectedEncryptedParentInfo::StaticClass() : TByteInfo::StaticClass(),
        nullptr);
    // Three runs with a sparse one between two ordinary ones.
    info->RunInfo()->Add(2, 100);
    info->RunInfo()->Add(kSparseOffset, 50);
    info->RunInfo()->Add(500, 30);
    seeds.push_back(Seed(Loader(5, choice), Saved(*info)));
  }
  for (uint8_t choice = 0; choice < 6; ++choice) {
    // Each seed stream differs in size (1000 + choice) and position (choice * 100); inner only
    // gives the page and generic streams a parent while saving.
    TMemoryStream inner(std::vector<uint8_t>(3000, 0x5A));
    auto stream = MakeDataStream(choice, inner);
    stream->SetSize(1000 + choice);
    stream->SetBlockSize(512);
    stream->SetPosition(choice * 100);
    seeds.push_back(Seed(Loader(6, choice), Saved(*stream)));
  }
  {
    TCachedPageReader cache(8, 1024);
    seeds.push_back(Seed(Loader(7), Saved(cache)));
  }
  return seeds;
}

// Input: byte 0 picks the loader, byte 1 the stream (plain memory, version stream or save
// stream), byte 2 the format number and byte 3 the feature flags of the stream's version; the
// rest is the record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
    return true;
  }();
  (void)kStarted;
  // Inputs shorter than the header choose nothing and are skipped.
  if (size < kHeaderBytes) return 0;
  const uint8_t loader = data[0];
  // Bytes 1 to 3 pick the stream kind and its version's format number and flags.
  const Source source = Source::FromHeader(data);
  const std::span<const uint8_t> record(data + kHeaderBytes, size - kHeaderBytes);
  const uint8_t choice = static_cast<uint8_t>(loader >> 4);
  switch (loader % 10) {
    case 0:
      LoadClassTable(record, source, choice % 2 == 0);
      break;
    case 1:
      LoadStrings(record, source);
      break;
    case 2:
      LoadPairList(record, source);
      break;
    case 3:
      LoadRunList(record, source, choice);
      break;
    case 4:
      LoadRunListRecord(record, source);
      break;
    case 5:
      LoadDataInfo(record, source, choice);
      break;
    case 6:
      LoadDataStream(record, source, choice);
      break;
    case 7:
      LoadPageCache(record, source);
      break;
    default:
      // The registered loader takes its choice from loader / 10, not from the high bits.
      LoadRegistered(record, source, static_cast<uint8_t>(loader / 10));
      break;
  }
  return 0;
}
