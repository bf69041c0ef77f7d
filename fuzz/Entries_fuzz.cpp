// Fuzz target of the entry layer's loaders: saved entry trees and data infos (the cluster
// table, cluster infos, real-file infos, offset streams) and the metadata lists readers fill.
// Arbitrary bytes must load or be refused with ds::Exception and its subclasses; what loads
// must answer its queries within bounds, read only inside its data and save a record that
// loads back to the same record. The input's layout: LLVMFuzzerTestOneInput.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "entries/base/BaseEntry.h"
#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/data/VirtualEntries.h"
#include "entries/datainfo/ClusterStream.h"
#include "entries/datainfo/OffsetStream.h"
#include "entries/datainfo/RealFileStream.h"
#include "entries/metadata/MetaData.h"
#include "foundation/core/Exceptions.h"
#include "foundation/datastreams/GenericStream.h"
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

// ---- Entry trees ----

// Entries in one loaded tree at most: enough for every shape of tree a fuzzer builds.
constexpr size_t kMaxTreeEntries = 64;

// The factory of the entry classes, in a fixed order, as a saved case's class table lists them.
const TPLClassFactory& EntryFactory() {
  static const TPLClassFactory* factory = [] {
    auto* made = new TPLClassFactory(TBaseEntry::StaticClass(), false);
    for (const ClassInfo* info : std::initializer_list<const ClassInfo*>{
             &TDataEntry::StaticClass(), &TNamedEntry::StaticClass(), &TActualEntry::StaticClass(),
             &TExtendedDataEntry::StaticClass(), &TVirtualEntry::StaticClass(),
             &TVirtualParentEntry::StaticClass(), &TSentFromVirtualParent::StaticClass(),
             &TSentFromEntry::StaticClass(), &TOSDataEntry::StaticClass(),
             &TDummyIDEntry::StaticClass()}) {
      made->RegisterClass(info);
    }
    return made;
  }();
  return *factory;
}

int32_t Sign(int32_t v) { return (v > 0) - (v < 0); }

// The queries views and stores make of every entry of a tree, and the entry orders, which must
// be consistent: a pair compares in opposite signs both ways round, an entry equal to itself.
void QueryTree(const std::vector<std::unique_ptr<TBaseEntry>>& entries) {
  TListOfEntries list;
  for (const auto& entry : entries) {
    entry->FullPathName();
    entry->Directory();
    entry->DirectoryUnderDevice();
    entry->SaveName();
    entry->SaveDirectory();
    entry->DirectoryHash();
    entry->ShortEntryNameExt();
    TBaseEntry::GetStatusStr(entry->Status());
    if (auto* data = dynamic_cast<TDataEntry*>(entry.get())) {
      Check(data->DirLevel() >= 0);
      data->ToString();
      data->ChildrenCount();
      list.Add(data);
    }
  }
  const TComparison<TDataEntry*> orders[] = {
      [](TDataEntry* const& a, TDataEntry* const& b) { return CompareEntriesByID(a, b); },
      [](TDataEntry* const& a, TDataEntry* const& b) { return CompareEntriesByName(a, b); },
      [](TDataEntry* const& a, TDataEntry* const& b) { return CompareEntriesFoldersFirst(a, b); }};
  for (const TComparison<TDataEntry*>& order : orders) {
    const int32_t n = std::min<int32_t>(list.Count(), 16);
    for (int32_t i = 0; i < n; ++i) {
      Check(order(list[i], list[i]) == 0);
      for (int32_t j = i + 1; j < n; ++j) {
        Check(Sign(order(list[i], list[j])) == -Sign(order(list[j], list[i])));
      }
    }
    list.Sort(order);
  }
  if (list.Count() > 0) {
    list.FindEntryByName(list[list.Count() / 2]->EntryName(), true);
    list.FindEntryById(list.Last()->ID());
  }
  list.ApplyTZBiases(nullptr);
}

// Saves entry, loads the record into a new entry of its class and checks that it consumes the
// whole record and saves the same bytes, but for the id: an entry keeps the id it drew.
void RoundTripEntry(TBaseEntry& entry) {
  constexpr size_t kIdBytes = 4;
  const std::vector<uint8_t> first = Saved(entry);
  auto stream = kCurrent.Make(first);
  std::unique_ptr<TBaseEntry> again = CreateInstanceOf<TBaseEntry>(entry.ClassType());
  Check(again != nullptr);
  again->LoadFromStream(*stream);
  Check(stream->Position() == stream->Size());
  const std::vector<uint8_t> second = Saved(*again);
  Check(first.size() >= kIdBytes && second.size() == first.size());
  Check(std::equal(first.begin() + kIdBytes, first.end(), second.begin() + kIdBytes));
}

// Saved into a stream of the kind and format it came from, the entry is refused before a byte
// is written, or its record loads whole into a new entry of its class that saves the same
// bytes, but for the id.
void RoundTripEntryInItsFormat(TBaseEntry& entry, const Source& source) {
  constexpr size_t kIdBytes = 4;
  auto stream = source.Make();
  try {
    entry.SaveToStream(*stream);
  } catch (const Exception&) {
    Check(stream->Size() == 0);
    return;
  }
  const std::vector<uint8_t> first = stream->Bytes();
  stream->SetPosition(0);
  std::unique_ptr<TBaseEntry> again = CreateInstanceOf<TBaseEntry>(entry.ClassType());
  Check(again != nullptr);
  again->LoadFromStream(*stream);
  Check(stream->Position() == stream->Size());
  auto second = source.Make();
  again->SaveToStream(*second);
  Check(first.size() >= kIdBytes && second->Bytes().size() == first.size());
  Check(std::equal(first.begin() + kIdBytes, first.end(), second->Bytes().begin() + kIdBytes));
}

// A saved entry tree is a class table of the entry classes (or none, for this program's own
// class ids), then per entry its stored class id (u16), a byte that picks its parent among the
// entries before it, and the entry's record.
// with_table: the record starts with the class table; otherwise the stored ids are those of
// this program's factory, as a table written by it would map them.
void LoadEntryTree(std::span<const uint8_t> record, const Source& source, bool with_table) {
  auto stream = source.Make(record);
  TClassIDList ids;
  if (with_table) {
    try {
      EntryFactory().LoadListFromStream(*stream, ids);
    } catch (const Exception&) {
      return;
    }
  } else {
    uint16_t id = 0;
    for (const ClassInfo* info : EntryFactory().GetEnumerator()) ids.Add(++id, info);
  }
  // Entries are freed children first: a child may refer to its parent until it goes.
  std::vector<std::unique_ptr<TBaseEntry>> entries;
  struct FreeChildrenFirst {
    std::vector<std::unique_ptr<TBaseEntry>>& entries;
    ~FreeChildrenFirst() {
      while (!entries.empty()) entries.pop_back();
    }
  } free_children_first{entries};

  while (entries.size() < kMaxTreeEntries && stream->Size() - stream->Position() >= 3) {
    const auto id = stream->ReadValue<uint16_t>();
    const auto parent_pick = stream->ReadValue<uint8_t>();
    const ClassInfo* entry_class = nullptr;
    std::string missing;
    if (!ids.Find(id, entry_class, missing)) break;
    Check(entry_class->InheritsFrom(TBaseEntry::StaticClass()));
    std::unique_ptr<TBaseEntry> entry = CreateInstanceOf<TBaseEntry>(*entry_class);
    if (!entry) break;  // an abstract class: a saved stream cannot hold one
    try {
      entry->LoadFromStream(*stream);
    } catch (const Exception&) {
      break;
    }
    auto* parent = entries.empty()
                       ? nullptr
                       : dynamic_cast<TDataEntry*>(entries[parent_pick % entries.size()].get());
    // A deprecated class is loaded, then converted into its successor, as the class factory's
    // loader does.
    if (const FactoryClassInfo* factory_class = AsFactoryClass(entry_class);
        factory_class != nullptr && factory_class->IsDeprecated()) {
      const ClassInfo* successor = factory_class->DeprecatedNewClass();
      Check(successor != nullptr);
      std::unique_ptr<TBaseEntry> replacement = CreateInstanceOf<TBaseEntry>(*successor);
      Check(replacement != nullptr);
      entry->SetParent(parent);
      entry->DeprecatedConversion(nullptr, replacement.get());
      entry = std::move(replacement);
    }
    if (auto* data = dynamic_cast<TDataEntry*>(entry.get()); data != nullptr && parent != nullptr) {
      Check(parent->AddChild(data) >= 0);
      Check(data->Parent() == parent);
    }
    entries.push_back(std::move(entry));
  }
  QueryTree(entries);
  for (const auto& entry : entries) {
    RoundTripEntry(*entry);
    RoundTripEntryInItsFormat(*entry, source);
  }
}

// ---- Metadata lists ----

// A metadata list has no saved form: its bytes are the stores, reads and deletes a reader
// makes. A list filled by such a script, checked against the set of ids it must hold and
// against the values read back.
void FillMetaDataList(std::span<const uint8_t> script) {
  ByteReader r(script);
  size_t at = 0;
  const auto take = [&](size_t n) {
    const size_t from = at;
    at += n;
    return from;
  };
  // A count byte, then up to that many bytes (fewer where the script ends).
  const auto take_bytes = [&] {
    const size_t n = std::min<size_t>(r.U8(take(1)), script.size() - std::min(script.size(), at));
    return r.Bytes(take(n), n);
  };
  TMetaDataList list;
  std::set<int32_t> model;
  while (at < script.size()) {
    const uint8_t op = r.U8(take(1));
    // Ids from -8 to 23: stores collide, and negative ids are refused.
    const int32_t id = static_cast<int32_t>(r.U8(take(1)) % 32) - 8;
    bool stored = false;
    switch (op % 20) {
      case 0:
        stored = list.SetValue(id, r.U8(take(1)) != 0);
        break;
      case 1:
        stored = list.SetValue(id, r.U8(take(1)));
        break;
      case 2:
        stored = list.SetValue(id, r.LE16(take(2)));
        break;
      case 3:
        stored = list.SetValue(id, r.LE32(take(4)));
        break;
      case 4: {
        const int32_t v = r.LEI32(take(4));
        stored = list.SetValue(id, v);
        int32_t back = 0;
        if (stored) Check(list.Get(id, back) && back == v);
        break;
      }
      case 5: {
        const int64_t v = r.LEI64(take(8));
        stored = list.SetValue(id, v);
        int64_t back = 0;
        if (stored) Check(list.Get(id, back) && back == v);
        break;
      }
      case 6:
        stored = list.SetValue(id, r.LE64(take(8)));
        break;
      case 7: {
        const uint64_t bits = r.LE64(take(8));
        double v;
        std::memcpy(&v, &bits, sizeof(v));
        stored = op & 0x80 ? list.SetValue(id, static_cast<float>(v)) : list.SetValue(id, v);
        break;
      }
      case 8:
        stored = list.SetValue(id, TPLDateTime{r.LE64(take(8))});
        break;
      case 9: {
        const std::span<const uint8_t> bytes = take_bytes();
        const bool add = op & 0x80;
        if (add) {
          list.Add(id, bytes);
          stored = id >= 0;
        } else {
          stored = list.SetValue(id, bytes);
          if (stored && bytes.empty()) {
            model.erase(id);
            stored = false;
          }
        }
        break;
      }
      case 10:
      case 11:
      case 12: {
        const std::span<const uint8_t> bytes = take_bytes();
        const std::string text(bytes.begin(), bytes.end());
        if (op % 20 == 10) stored = list.SetValue(id, text);
        if (op % 20 == 11) stored = list.SetValue(id, Utf8Text{text});
        if (op % 20 == 12) stored = list.SetValue(id, AnsiText{text});
        break;
      }
      case 13: {
        const size_t n = r.U8(take(1)) % 4;
        std::vector<int32_t> items(n);
        for (int32_t& item : items) item = r.LEI32(take(4));
        stored = list.SetValue(id, std::span<const int32_t>(items));
        TIntegerArray back;
        if (stored) Check(list.Get(id, back) && back == items);
        break;
      }
      case 14:
        list.SetErrorValue(id, r.LEI32(take(4)));
        stored = id >= 0;
        break;
      case 15:
        Check(list.Delete(id) == (model.erase(id) > 0));
        break;
      case 16: {
        // Every read of the id, whatever its kind: none may reach past the value.
        bool b;
        uint8_t u8;
        uint16_t u16;
        uint32_t u32;
        int32_t i32;
        int64_t i64;
        uint64_t u64;
        float f;
        double d;
        long double ld;
        DateValue date;
        TimeValue time;
        DateTimeValue date_time;
        TPLDateTime stamp;
        TBytes bytes;
        AnsiText ansi;
        Utf8Text utf8;
        std::string text;
        Variant variant;
        TIntegerArray ints;
        TSingleArray floats;
        list.Get(id, b);
        list.Get(id, u8);
        list.Get(id, u16);
        list.Get(id, u32);
        list.Get(id, i32);
        list.Get(id, i64);
        list.Get(id, u64);
        list.Get(id, f);
        list.Get(id, d);
        list.Get(id, ld);
        list.Get(id, date);
        list.Get(id, time);
        list.Get(id, date_time);
        list.Get(id, stamp);
        list.Get(id, bytes);
        list.Get(id, ansi);
        list.Get(id, utf8);
        list.Get(id, text);
        list.Get(id, variant);
        list.Get(id, ints);
        list.Get(id, floats);
        list.GetIsError(id);
        list.GetErrorValue(id);
        if (const PAnyBuffer cell = list.GetValue(id)) cell->AsString();
        break;
      }
      case 17: {
        TMetaDataList copy;
        copy.Assign(list);
        Check(copy.Count() == list.Count());
        break;
      }
      case 18:
        list.SetState(static_cast<TMetaState>(r.U8(take(1)) % 3));
        break;
      default:
        if (op & 0x80) {
          list.Clear();
          model.clear();
        }
        break;
    }
    Check(stored == false || id >= 0);
    if (stored) model.insert(id);
    Check(list.Count() == static_cast<int32_t>(model.size()));
  }
  // The records lie in id order, one per id.
  std::vector<int32_t> ids;
  for (auto e = list.GetEnumerator(); e->MoveNext();) ids.push_back(e->Current()->Name);
  Check(std::vector<int32_t>(model.begin(), model.end()) == ids);
  TMemoryStream none;
  list.SaveToStream(none);
  list.LoadFromStream(none);
  Check(none.Size() == 0);
}

// Loader bytes: the loader in the low three bits, the choice above them.
constexpr uint8_t Loader(uint8_t loader, uint8_t choice = 0) {
  return static_cast<uint8_t>(loader | choice << 3);
}

void Start() {
  static const bool kStarted = [] {
    ds::StartFuzzModules();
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
  {
    // A small case: a folder with a file, a zoned evidence item, a proxy and an old proxy.
    auto tree = kCurrent.Make();
    EntryFactory().SaveToStream(*tree);
    const auto id_of = [](const ClassInfo& info) {
      for (size_t i = 0; i < EntryFactory().GetEnumerator().size(); ++i) {
        if (EntryFactory().GetEnumerator()[i] == &info) return static_cast<uint16_t>(i + 1);
      }
      return uint16_t{0};
    };
    auto folder = NewActualEntry<TActualEntry>(nullptr, "Documents");
    folder->SetStatus(TDataStatuses{dstFolder});
    auto file = NewActualEntry<TActualEntry>(folder.get(), "report.PDF");
    auto item = NewActualEntry<TExtendedDataEntry>(nullptr, "image.E01");
    auto proxy = NewVirtualParentEntry<TSentFromVirtualParent>(file.get(), folder.get(), {});
    proxy->SetEntryNameUTF8("b.txt");
    auto old = NewActualEntry<TSentFromEntry>(nullptr, "old.txt");
    const std::pair<TBaseEntry*, uint8_t> parts[] = {
        {folder.get(), 0}, {file.get(), 0}, {item.get(), 0}, {proxy.get(), 1}, {old.get(), 0}};
    for (const auto& [entry, parent] : parts) {
      tree->WriteValue<uint16_t>(id_of(entry->ClassType()));
      tree->WriteValue<uint8_t>(parent);
      entry->SaveToStream(*tree);
    }
    seeds.push_back(Seed(Loader(4), tree->Bytes()));
    // The same entries without the class table.
    auto bare = kCurrent.Make();
    for (const auto& [entry, parent] : parts) {
      bare->WriteValue<uint16_t>(id_of(entry->ClassType()));
      bare->WriteValue<uint8_t>(parent);
      entry->SaveToStream(*bare);
    }
    seeds.push_back(Seed(Loader(6), bare->Bytes()));
    // The same entries in the layouts of formats 36 (times as date-time numbers, names as
    // UTF-16, no update word) and 25 (no UseDLS either); the proxy's new name has no place
    // there.
    proxy->SetEntryNameUTF8("");
    for (const uint8_t format : {36, 25}) {
      const Source old_layout{kCurrent.kind, format};
      auto older = old_layout.Make();
      for (const auto& [entry, parent] : parts) {
        older->WriteValue<uint16_t>(id_of(entry->ClassType()));
        older->WriteValue<uint8_t>(parent);
        entry->SaveToStream(*older);
      }
      std::vector<uint8_t> seed = Seed(Loader(6), older->Bytes());
      seed[2] = format;
      seed[3] = 0;
      seeds.push_back(std::move(seed));
    }
  }
  {
    std::vector<uint8_t> script;
    for (uint8_t op = 0; op < 20; ++op) {
      for (const uint8_t id : {9, 3, 9, 4, 200}) {
        script.insert(script.end(), {op, id, 3, 'a', 'b', 'c', 4, 5, 6, 7, 8});
      }
    }
    seeds.push_back(Seed(Loader(5), script));
  }
  return seeds;
}

// Input: byte 0 picks the loader (low part) and a choice (high part), byte 1 the stream (plain
// memory, version stream or save stream), byte 2 the format number and byte 3 the feature flags
// of the stream's version; the rest is the record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Start();
  if (size < kHeaderBytes) return 0;
  const uint8_t loader = data[0];
  const Source source = Source::FromHeader(data);
  const std::span<const uint8_t> record(data + kHeaderBytes, size - kHeaderBytes);
  const auto choice = static_cast<uint8_t>(loader >> 3);
  switch (loader % 8) {
    case 0:
      LoadClusterTable(record, source);
      break;
    case 1:
      LoadClusterInfo(record, source, choice);
      break;
    case 2:
      LoadRealFileInfo(record, source);
      break;
    case 3:
      LoadOffsetStream(record, source, choice);
      break;
    case 4:
      LoadEntryTree(record, source, true);
      break;
    case 6:
      LoadEntryTree(record, source, false);
      break;
    default:
      FillMetaDataList(record);
      break;
  }
  return 0;
}
