/*
 * Tests TMetaDataList, which holds one typed value record per non-negative int32 id, through its
 * public calls: storing with SetValue and Add, reading back with the typed Get overloads,
 * deleting, clearing, assigning and telling an owner entry of changes. Two local classes record
 * side effects: TListeningEntry counts MetaDataUpdate calls and keeps the last sender, and
 * TCounted counts destructions so the tests can check ownership of stored objects. Ids walks the
 * enumerator, and ExternalGet and ExternalSet serve as callbacks for records marked mstExternal,
 * with globals catching what the setter saw. The last test drives one list, and two lists that
 * assign into each other, from several threads.
 */
#include "entries/metadata/MetaData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

namespace ds {
namespace {

// An entry that hears of its list's changes, as data entries do.
class TListeningEntry : public TBaseEntry, public TMetaDataOwner {
 public:
  // Counts each call and keeps its sender, so tests can check both how often and by which list the
  // owner was told.
  void MetaDataUpdate(TObject* Sender) override {
    ++FUpdates;
    FLastSender = Sender;
  }
  int FUpdates = 0;
  TObject* FLastSender = nullptr;
};

// An object that counts its destructions.
class TCounted : public TLockableObject {
 public:
  explicit TCounted(int* destroyed) : FDestroyed(destroyed) {}
  // Increments a counter owned by the test, which must outlive every TCounted it is given.
  ~TCounted() override { ++*FDestroyed; }

 private:
  int* FDestroyed;
};

// Returns the ids in the order the enumerator visits them; the tests compare against ascending
// vectors, so that visit order is the id order.
std::vector<int32_t> Ids(TMetaDataList& list) {
  std::vector<int32_t> ids;
  auto e = list.GetEnumerator();
  EXPECT_EQ(e->Current(), nullptr);  // before the first MoveNext
  while (e->MoveNext()) ids.push_back(e->Current()->Name);
  EXPECT_FALSE(e->MoveNext());
  return ids;
}

// Ids stored as 7, 3, 5 come back as 3, 5, 7. Overwriting id 5 with text keeps one record, so
// Count stays 3, and changes its kind. Ids 0 and the largest int32 are both accepted.
TEST(TMetaDataList, OneRecordPerIdInIdOrder) {
  TMetaDataList list;
  EXPECT_TRUE(list.CanDestroy());
  EXPECT_EQ(list.State(), mstAdded);
  EXPECT_TRUE(list.SetValue(7, int32_t{70}));
  EXPECT_TRUE(list.SetValue(3, int32_t{30}));
  EXPECT_TRUE(list.SetValue(5, int32_t{50}));
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{3, 5, 7}));
  EXPECT_TRUE(list.SetValue(5, "five"));
  EXPECT_EQ(list.Count(), 3);
  std::string text;
  EXPECT_TRUE(list.Get(5, text));
  EXPECT_EQ(text, "five");
  list.Add(0, int32_t{1});
  list.Add(std::numeric_limits<int32_t>::max(), int32_t{2});
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{0, 3, 5, 7, std::numeric_limits<int32_t>::max()}));
}

// Every store path with a negative id leaves the list empty: SetValue, both Add forms and
// SetErrorValue. The SetValue calls also report false.
TEST(TMetaDataList, NegativeIdsStoreNothing) {
  TMetaDataList list;
  EXPECT_FALSE(list.SetValue(-1, int32_t{1}));
  EXPECT_FALSE(list.SetValue(-1, TBytes{}));
  EXPECT_FALSE(list.SetValue(-5, "text"));
  list.Add(-1, int32_t{1});
  list.Add(-1, static_cast<void*>(nullptr), false);
  list.SetErrorValue(-1, 5);
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(list.GetMetaDataRec(-1), nullptr);
}

TEST(TMetaDataList, EmptyByteStrings) {
  TMetaDataList list;
  list.SetValue(4, TBytes{1, 2});
  // SetValue and Add differ on empty bytes: SetValue removes the record, while Add keeps one whose
  // value is empty.
  EXPECT_TRUE(list.SetValue(4, TBytes{}));  // deletes the record
  EXPECT_EQ(list.GetMetaDataRec(4), nullptr);
  EXPECT_TRUE(list.SetValue(9, TBytes{}));  // nothing to delete, still true
  list.Add(4, TBytes{});                    // kept, with an empty value
  ASSERT_NE(list.GetValue(4), nullptr);
  EXPECT_EQ(list.GetValue(4)->BufferType, abtBytes);
  EXPECT_EQ(uint32_t{list.GetValue(4)->FSize}, 0u);
  TBytes bytes{9};
  // The output starts as {9}, so an empty result shows that Get cleared it before copying.
  EXPECT_TRUE(list.Get(4, bytes));
  EXPECT_TRUE(bytes.empty());
}

// The answer of one read, and what it left in its output.
struct Probe {
  // Whether Get reported success.
  bool answer;
  std::string output;  // the output as text; "marker" when untouched
};

// Runs a table of reads of every numeric kind into every output type. Each expected Probe records
// whether the read is accepted and, on refusal, whether that output type is left holding its
// marker or cleared to zero.
TEST(TMetaDataList, ReadsAcceptTheirKinds) {
  TMetaDataList list;
  list.SetValue(1, uint32_t{4000000000u});
  list.SetValue(2, uint8_t{200});
  list.SetValue(3, true);
  list.SetValue(4, int32_t{-5});
  list.SetValue(5, 0.5f);
  list.SetValue(6, 2.5);
  list.SetValue(7, DateValue{3.0});
  list.SetValue(8, TimeValue{0.25});
  list.SetValue(9, DateTimeValue{4.5});
  list.SetValue(10, int64_t{-1} << 40);
  list.SetValue(11, uint16_t{60000});
  list.SetValue(12, 1.5L);
  list.SetValue(13, "text");

  struct Case {
    const char* name;
    std::function<Probe()> probe;
    Probe expected;
  };
  // Seeds the output with the marker, calls Get, and turns the result into text. "marker" appears
  // only for a failed read that left the value equal to the marker. For example, uint32 of bool
  // stays 7 and gives "marker", while uint16 of uint32 is cleared to 0 and gives "0".
  const auto get = [&](int32_t id, auto marker) {
    using T = decltype(marker);
    T value = marker;
    const bool answer = list.Get(id, value);
    std::string shown;
    // The date wrappers are compared through their value member. std::to_string prints a double
    // with six decimals, which is why the expected texts read like "0.500000".
    if constexpr (std::is_same_v<T, DateValue> || std::is_same_v<T, TimeValue> ||
                  std::is_same_v<T, DateTimeValue>) {
      shown = value.value == marker.value && !answer ? "marker" : std::to_string(value.value);
    } else {
      // A successful read is always shown as a number, even when it equals the marker, because
      // answer is true.
      shown = value == marker && !answer ? "marker" : std::to_string(value);
    }
    return Probe{answer, shown};
  };
  const Case cases[] = {
      // signed 32-bit: code 0 only, output untouched otherwise
      {"int32 of uint32", [&] { return get(1, int32_t{-1}); }, {false, "marker"}},
      {"int32 of int32", [&] { return get(4, int32_t{-1}); }, {true, "-5"}},
      // unsigned 32-bit: 20, 21, 22; untouched otherwise
      {"uint32 of uint8", [&] { return get(2, uint32_t{7}); }, {true, "200"}},
      {"uint32 of uint16", [&] { return get(11, uint32_t{7}); }, {true, "60000"}},
      {"uint32 of bool", [&] { return get(3, uint32_t{7}); }, {false, "marker"}},
      // unsigned 16-bit: 21, 22, 1; cleared first
      {"uint16 of bool", [&] { return get(3, uint16_t{7}); }, {true, "1"}},
      {"uint16 of uint8", [&] { return get(2, uint16_t{7}); }, {true, "200"}},
      {"uint16 of uint32", [&] { return get(1, uint16_t{7}); }, {false, "0"}},
      {"uint16 missing", [&] { return get(99, uint16_t{7}); }, {false, "0"}},
      // unsigned 8-bit: 22, 1; cleared first
      {"uint8 of bool", [&] { return get(3, uint8_t{7}); }, {true, "1"}},
      {"uint8 of uint16", [&] { return get(11, uint8_t{7}); }, {false, "0"}},
      // Boolean: 1; cleared first
      {"bool of bool", [&] { return get(3, false); }, {true, "1"}},
      {"bool of uint8", [&] { return get(2, true); }, {false, "0"}},
      // signed 64-bit: 0 and 16; cleared first
      {"int64 of int32", [&] { return get(4, int64_t{7}); }, {true, "-5"}},
      {"int64 of int64", [&] { return get(10, int64_t{7}); }, {true, "-1099511627776"}},
      {"int64 of uint32", [&] { return get(1, int64_t{7}); }, {false, "0"}},
      // floats: cleared first
      {"single of single", [&] { return get(5, 9.0f); }, {true, "0.500000"}},
      {"single of double", [&] { return get(6, 9.0f); }, {false, "0.000000"}},
      {"double of single", [&] { return get(5, 9.0); }, {true, "0.500000"}},
      {"double of extended", [&] { return get(12, 9.0); }, {false, "0.000000"}},
      {"extended of double", [&] { return get(6, 9.0L); }, {true, "2.500000"}},
      {"extended of extended", [&] { return get(12, 9.0L); }, {true, "1.500000"}},
      {"extended of int", [&] { return get(4, 9.0L); }, {false, "0.000000"}},
      // dates: cleared first
      {"date of date", [&] { return get(7, DateValue{9}); }, {true, "3.000000"}},
      {"date of date-time", [&] { return get(9, DateValue{9}); }, {false, "0.000000"}},
      {"time of time", [&] { return get(8, TimeValue{9}); }, {true, "0.250000"}},
      {"date-time of date", [&] { return get(7, DateTimeValue{9}); }, {true, "3.000000"}},
      {"date-time of time", [&] { return get(8, DateTimeValue{9}); }, {false, "0.000000"}},
      {"date-time of double", [&] { return get(6, DateTimeValue{9}); }, {false, "0.000000"}},
  };
  // SCOPED_TRACE puts the case name into any failure message, so a failing row can be told apart
  // inside the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Probe p = c.probe();
    EXPECT_EQ(p.answer, c.expected.answer);
    EXPECT_EQ(p.output, c.expected.output);
  }
}

// Covers reads into texts, bytes, arrays, class references, pointers, unsigned 64-bit values,
// variants and stamps, including how each output type is treated on a missing id or a different
// kind.
TEST(TMetaDataList, ReadsOfTextsReferencesAndArrays) {
  TMetaDataList list;
  list.SetValue(1, int32_t{42});
  list.SetValue(2, "\xC3\xA9t\xC3\xA9");
  list.SetValue(3, AnsiText{"\xE9"});
  list.SetValue(4, Utf8Text{"u\xC3\xA9"});
  list.SetValue(5, TBytes{1, 2});
  list.SetValue(6, TIntegerArray{1, 2, 3});
  list.SetValue(7, TSingleArray{0.5f});
  list.SetValue(8, &TObject::StaticClass());
  list.SetValue(9, std::numeric_limits<uint64_t>::max());
  TPLDateTime stamp;
  stamp.FDTData = 0x1234567800;
  list.SetValue(10, stamp);

  // Texts: any code.
  std::string text = "marker";
  // An int32 record reads into std::string as its decimal text.
  EXPECT_TRUE(list.Get(1, text));
  EXPECT_EQ(text, "42");
  // A std::string read of an AnsiText record, and an AnsiText read of a std::string record,
  // convert between the two byte forms, so the expected bytes differ from the stored ones.
  EXPECT_TRUE(list.Get(3, text));
  EXPECT_EQ(text, "\xC3\xA9");
  text = "marker";
  // For std::string a missing id returns false and keeps the previous text, unlike AnsiText, which
  // is cleared.
  EXPECT_FALSE(list.Get(99, text));
  EXPECT_EQ(text, "marker");
  AnsiText ansi{"marker"};
  EXPECT_TRUE(list.Get(2, ansi));
  EXPECT_EQ(ansi.bytes, "\xE9t\xE9");
  EXPECT_FALSE(list.Get(99, ansi));
  EXPECT_EQ(ansi.bytes, "");  // cleared first
  Utf8Text utf8{"marker"};
  EXPECT_TRUE(list.Get(4, utf8));
  EXPECT_EQ(utf8.text, "u\xC3\xA9");
  EXPECT_FALSE(list.Get(99, utf8));
  EXPECT_EQ(utf8.text, "u\xC3\xA9");  // untouched

  // Bytes: 19 only, cleared first.
  TBytes bytes{9};
  EXPECT_TRUE(list.Get(5, bytes));
  EXPECT_EQ(bytes, (TBytes{1, 2}));
  EXPECT_FALSE(list.Get(1, bytes));
  EXPECT_TRUE(bytes.empty());

  // Arrays: a missing record gives an empty array and true; another kind false.
  TIntegerArray ints{9};
  EXPECT_TRUE(list.Get(6, ints));
  EXPECT_EQ(ints, (TIntegerArray{1, 2, 3}));
  // For arrays a missing id counts as success with an empty result, not as a failure.
  EXPECT_TRUE(list.Get(99, ints));
  EXPECT_TRUE(ints.empty());
  ints = {9};
  // A record of another kind is refused, and the array keeps its previous contents.
  EXPECT_FALSE(list.Get(5, ints));
  EXPECT_EQ(ints, TIntegerArray{9});
  TSingleArray singles;
  EXPECT_TRUE(list.Get(7, singles));
  EXPECT_EQ(singles, TSingleArray{0.5f});

  // References.
  const ClassInfo* cls = &TMetaDataList::StaticClass();
  EXPECT_TRUE(list.Get(8, cls));
  EXPECT_EQ(cls, &TObject::StaticClass());
  EXPECT_FALSE(list.Get(1, cls));
  EXPECT_EQ(cls, nullptr);
  void* pointer = nullptr;
  // A void* read accepts any kind and returns the address of the record's own storage.
  EXPECT_TRUE(list.Get(1, pointer));  // any code: the cell's storage
  EXPECT_EQ(pointer, static_cast<void*>(list.GetValue(1)->PMem));

  // Unsigned 64-bit values are kept as a Variant and read back exactly.
  EXPECT_EQ(list.GetValue(9)->BufferType, abtVariant);
  uint64_t u64 = 0;
  EXPECT_TRUE(list.Get(9, u64));
  EXPECT_EQ(u64, std::numeric_limits<uint64_t>::max());
  u64 = 7;
  // A record that is not stored as a Variant is refused, and the output keeps 7.
  EXPECT_FALSE(list.Get(1, u64));
  EXPECT_EQ(u64, 7u);

  // Variants: the stored one, or the value converted; references and stamps give false.
  Variant v;
  EXPECT_TRUE(list.Get(9, v));
  EXPECT_EQ(v.VarType(), kVarUInt64);
  // Non-Variant records are converted on the way out: the int32 becomes an int32 Variant, and the
  // bytes become a byte array whose element 1 is the second byte, 2.
  EXPECT_TRUE(list.Get(1, v));
  EXPECT_EQ(v, Variant(int32_t{42}));
  EXPECT_TRUE(list.Get(5, v));
  EXPECT_EQ(v.VarType(), kVarArray | kVarByte);
  EXPECT_EQ(v.GetElement(1).ToInt32(), 2);
  // A class-reference record cannot become a Variant, so v keeps the byte array from the previous
  // read.
  EXPECT_FALSE(list.Get(8, v));
  EXPECT_EQ(v.VarType(), kVarArray | kVarByte);  // untouched

  // A stamp reads back; storing one marks the list as holding UTC times.
  EXPECT_TRUE(list.HasUTC());
  TPLDateTime read;
  EXPECT_TRUE(list.Get(10, read));
  EXPECT_EQ(read, stamp);
}

// The list owns objects stored with true: it destroys them on Delete, on Clear and in its own
// destructor. A Get with lock set to true enters the object's monitor for the calling thread.
TEST(TMetaDataList, ObjectsAreOwnedAndLockedOnRequest) {
  int destroyed = 0;
  {
    TMetaDataList list;
    auto* object = new TCounted(&destroyed);  // NOLINT: the list owns it
    list.SetValue(1, object, true);
    TObject* got = nullptr;
    EXPECT_TRUE(list.Get(1, got, true));
    EXPECT_EQ(got, object);
    // The object's monitor is held by this thread until it is left.
    bool other_thread_got_it = true;
    // TryEnter from a second thread fails while this thread still holds the monitor taken by the
    // locking Get.
    std::thread([&] { other_thread_got_it = object->ObjectMonitor().TryEnter(); }).join();
    EXPECT_FALSE(other_thread_got_it);
    LeaveObjectMonitor(got);
    // After the monitor is released, the second thread can enter it; it leaves again right away so
    // the object is not still locked when the list destroys it.
    std::thread([&] {
      other_thread_got_it = object->ObjectMonitor().TryEnter();
      if (other_thread_got_it) object->ObjectMonitor().Leave();
    }).join();
    EXPECT_TRUE(other_thread_got_it);

    // Without the lock flag no monitor is entered, so no LeaveObjectMonitor call follows.
    EXPECT_TRUE(list.Get(1, got, false));
    EXPECT_FALSE(list.Get(2, got));
    EXPECT_EQ(got, nullptr);

    list.SetValue(2, new TCounted(&destroyed), true);  // NOLINT: owned
    list.Delete(1);
    // Deleting id 1 destroyed its owned object, while the one at id 2 is still alive.
    EXPECT_EQ(destroyed, 1);
    list.SetValue(3, new TCounted(&destroyed), true);  // NOLINT: owned
    list.Clear();
    // Clear destroyed the objects at ids 2 and 3, bringing the count to 3.
    EXPECT_EQ(destroyed, 3);
    list.SetValue(4, new TCounted(&destroyed), true);  // NOLINT: owned, freed with the list
  }
  // The fourth destruction came from the list's destructor at the end of the inner block.
  EXPECT_EQ(destroyed, 4);
}

// A null pointer typed as the getter callback, passed to SetOnExternalGet to remove the callback.
bool (*const kNoGet)(PMetaDataRec, std::string&) = nullptr;
PMetaDataRec gSetRecord = nullptr;
std::string gSetText;
// Answers with text built from the record's id, for example "outside 6" for id 6, so the test can
// see that the callback answered.
bool ExternalGet(PMetaDataRec rec, std::string& result) {
  result = "outside " + std::to_string(rec->Name);
  return true;
}
void ExternalSet(PMetaDataRec rec, const std::string& value) {
  gSetRecord = rec;
  gSetText = value;
}

TEST(TMetaDataList, ExternalTexts) {
  TMetaDataList list;
  list.SetValue(6, "inside");
  PMetaDataRec rec = list.GetMetaDataRec(6);
  ASSERT_NE(rec, nullptr);
  // The record is marked external directly through its pointer; GetIsExternal then reports that
  // state for id 6 only.
  rec->State = mstExternal;
  EXPECT_TRUE(list.GetIsExternal(6));
  EXPECT_FALSE(list.GetIsExternal(7));

  std::string text = "marker";
  // An external record with no getter installed cannot be read.
  EXPECT_FALSE(list.Get(6, text));  // no callback
  list.SetOnExternalGet(&ExternalGet);
  EXPECT_TRUE(list.Get(6, text));
  EXPECT_EQ(text, "outside 6");

  list.SetOnExternalSet(&ExternalSet);
  // Storing into an external record hands the record and the new text to the setter callback.
  EXPECT_TRUE(list.SetValue(6, "new text"));
  EXPECT_EQ(gSetRecord, rec);
  EXPECT_EQ(gSetText, "new text");
  list.SetOnExternalGet(kNoGet);
  // With the record back to mstAdded and no getter installed, Get reads the record's own value.
  list.GetMetaDataRec(6)->State = mstAdded;
  EXPECT_TRUE(list.Get(6, text));
  EXPECT_EQ(text, "inside");  // nothing was stored
}

// An error value marks its id as an error. A missing id reads as error 0 and is not an error, and
// a normal SetValue replaces the error state.
TEST(TMetaDataList, ErrorValues) {
  TMetaDataList list;
  list.SetErrorValue(4, 5);
  EXPECT_TRUE(list.GetIsError(4));
  EXPECT_EQ(list.GetErrorValue(4), 5);
  EXPECT_FALSE(list.GetIsError(9));
  EXPECT_EQ(list.GetErrorValue(9), 0);
  list.SetValue(4, int32_t{1});
  EXPECT_FALSE(list.GetIsError(4));
  EXPECT_EQ(list.GetErrorValue(4), 0);
}

// While the list is mstAdded, stores, deletes and SetState(mstChanged) neither notify the owner
// nor change the state. SetState(mstLoaded) notifies once; after that, changes move the list to
// mstChanged and notify again.
TEST(TMetaDataList, TellsItsOwnerOnlyOnceLoaded) {
  auto entry = NewEntry<TListeningEntry>();
  TMetaDataList list;
  list.SetOwner(entry.get());
  EXPECT_EQ(list.OwnerDE(), entry.get());
  for (int32_t i = 0; i < 5; ++i) list.SetValue(i, i);
  list.Delete(0);
  list.SetState(mstChanged);  // ignored while mstAdded
  EXPECT_EQ(list.State(), mstAdded);
  EXPECT_EQ(entry->FUpdates, 0);

  list.SetState(mstLoaded);
  EXPECT_EQ(list.State(), mstLoaded);
  EXPECT_EQ(entry->FUpdates, 1);
  list.SetValue(1, int32_t{10});
  EXPECT_EQ(list.State(), mstChanged);
  // EXPECT_GE because the test does not fix how many notifications one change sends.
  EXPECT_GE(entry->FUpdates, 2);
  EXPECT_EQ(entry->FLastSender, &list);
  const int before = entry->FUpdates;
  list.Delete(1);
  EXPECT_GT(entry->FUpdates, before);

  // An owner that is no TMetaDataOwner is not told; nothing breaks.
  auto plain = NewEntry<TBaseEntry>();
  // An owner that is no TMetaDataOwner receives nothing, and storing still works.
  list.SetOwner(plain.get());
  list.SetValue(2, int32_t{20});
}

TEST(TMetaDataList, LastFoundRecordIsForgottenOnDelete) {
  TMetaDataList list;
  list.SetValue(5, int32_t{1});
  list.SetValue(6, int32_t{2});
  // This lookup makes id 5 the remembered last-found record. After Delete, a lookup of id 5 must
  // return null rather than that remembered record.
  EXPECT_NE(list.GetMetaDataRec(5), nullptr);  // now the last found
  EXPECT_TRUE(list.Delete(5));
  EXPECT_EQ(list.GetMetaDataRec(5), nullptr);
  EXPECT_FALSE(list.Delete(5));
  EXPECT_NE(list.GetMetaDataRec(6), nullptr);
  list.Clear();
  EXPECT_EQ(list.GetMetaDataRec(6), nullptr);
  EXPECT_EQ(list.Count(), 0);
}

// SaveToStream and LoadFromStream leave both the stream's size and position and the list's records
// as they were.
TEST(TMetaDataList, HasNoSavedForm) {
  TMetaDataList list;
  list.SetValue(1, "value");
  TMemoryStream stream;
  stream.WriteBuffer("abc", 3);
  stream.Seek(1, SeekOrigin::kBeginning);
  list.SaveToStream(stream);
  list.LoadFromStream(stream);
  EXPECT_EQ(stream.Size(), 3);
  EXPECT_EQ(stream.Position(), 1);
  EXPECT_EQ(list.Count(), 1);
}

// Assign copies every record's value and error value into the receiver, replacing what it held. It
// does not copy ownership, record states, flags, the list state or the callbacks.
TEST(TMetaDataList, AssignCopiesValuesNotOwnership) {
  int destroyed = 0;
  auto object = std::make_unique<TCounted>(&destroyed);
  TMetaDataList source;
  Variant array = Variant::Array(kVarVariant, 0, 1);
  array.SetElement(0, "element");
  source.SetValue(1, array);
  source.SetValue(2, Utf8Text{"utf-8"});
  source.SetErrorValue(3, 77);
  source.SetValue(4, static_cast<TObject*>(object.get()), false);
  source.Add(5, static_cast<void*>(object.get()), true);
  source.SetValue(6, "text");
  source.GetMetaDataRec(6)->State = mstExternal;
  source.SetFlags({mftFilename});
  source.SetOnExternalGet(&ExternalGet);
  source.SetState(mstLoaded);

  TMetaDataList copy;
  // This record is dropped by the Assign below.
  copy.SetValue(9, int32_t{9});  // replaced
  copy.Assign(source);
  EXPECT_EQ(Ids(copy), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  Variant v;
  EXPECT_TRUE(copy.Get(1, v));
  EXPECT_EQ(v, array);
  Utf8Text utf8;
  EXPECT_TRUE(copy.Get(2, utf8));
  EXPECT_EQ(utf8.text, "utf-8");
  EXPECT_EQ(copy.GetErrorValue(3), 77);
  TObject* got = nullptr;
  EXPECT_TRUE(copy.Get(4, got, false));
  EXPECT_EQ(got, object.get());
  EXPECT_FALSE(copy.GetValue(4)->OwnsBuffer);
  EXPECT_FALSE(copy.GetValue(5)->OwnsBuffer);
  EXPECT_EQ(copy.GetMetaDataRec(6)->State, mstAdded);
  EXPECT_EQ(copy.Flags(), TMetaFlags{});
  EXPECT_EQ(copy.State(), mstAdded);
  EXPECT_EQ(copy.OnExternalGet(), nullptr);

  // The copy is independent: changing or freeing the source leaves it whole.
  source.SetValue(1, int32_t{0});
  source.Clear();
  EXPECT_TRUE(copy.Get(1, v));
  EXPECT_EQ(v, array);
  // Assigning a list to itself keeps all six records.
  copy.Assign(copy);
  EXPECT_EQ(copy.Count(), 6);
  // Neither list destroyed the object; the unique_ptr still owns it.
  EXPECT_EQ(destroyed, 0);

  class TOtherMetaData : public TMetaData {
   public:
    void Assign(TMetaData&) override {}
    void SaveToStream(TStream&) override {}
    void LoadFromStream(TStream&) override {}
  } other;
  // Assigning from a TMetaData that is not a TMetaDataList throws Exception.
  EXPECT_THROW(copy.Assign(other), Exception);
}

TEST(TMetaDataList, TheClassMakesAList) {
  // The class registry builds a TMetaDataList from its ClassInfo, returned through the base
  // TMetaData type.
  std::unique_ptr<TMetaData> made = CreateInstanceOf<TMetaData>(TMetaDataList::StaticClass());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->ClassName(), "TMetaDataList");
  EXPECT_TRUE(made->InheritsFrom(TMetaData::StaticClass()));
}

// Readers of one field while other fields come and go, and two lists assigned into each
// other from two threads at once: under the sanitizers a freed record touched fails, and the
// assignments would deadlock if each locked its own list first.
TEST(TMetaDataList, ConcurrentReadersWritersAndDeleters) {
  TMetaDataList list;
  TMetaDataList a;
  TMetaDataList b;
  list.SetValue(7, int32_t{7});
  a.SetValue(1, "a");
  b.SetValue(2, Variant("b"));
  constexpr int kRounds = 20000;
  std::atomic<bool> reader_failed{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {  // the last-found record is deleted and re-added all the time
    for (int i = 0; i < kRounds; ++i) {
      list.SetValue(5, "five");
      std::string text;
      list.Get(5, text);
      list.Delete(5);
    }
  });
  threads.emplace_back([&] {  // another field read meanwhile
    for (int i = 0; i < kRounds; ++i) {
      int32_t value = 0;
      // The reader fails if id 7 is ever missing or holds anything but 7 while other ids change.
      if (!list.Get(7, value) || value != 7) reader_failed = true;
      TIntegerArray none;
      // Id 5 is created and deleted by the first thread; the result is ignored, because this read
      // only has to avoid touching a freed record.
      list.Get(5, none);
    }
  });
  threads.emplace_back([&] {  // more fields added and removed, the list enumerated
    for (int i = 0; i < kRounds / 10; ++i) {
      // Each step stores one id and clears the id 25 steps ahead in the cycle of 50. An id stored
      // at step j is cleared at step j + 25, so about 25 of the ids 100 to 149 exist at once.
      list.SetValue(100 + i % 50, TBytes{1, 2, 3});
      if (i % 7 == 0) {
        auto e = list.GetEnumerator();
        while (e->MoveNext()) ASSERT_NE(e->Current(), nullptr);
      }
      list.SetValue(100 + (i + 25) % 50, TBytes{});
    }
  });
  threads.emplace_back([&] {
    // Runs at the same time as the loop below, which assigns in the opposite direction.
    for (int i = 0; i < kRounds; ++i) a.Assign(b);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) b.Assign(a);
  });
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(reader_failed);
}

}  // namespace
}  // namespace ds
