/*
 * Holds typed values keyed by an integer id in a vector of records kept sorted by id, guarded by
 * FLock, with FLastMetaData caching the last record found. Stores go through Store, which finds or
 * inserts the record under the lock, runs the write, then calls SetState(mstChanged) after
 * releasing it; SetState tells a TMetaDataOwner owner. Reads go through Read, where each typed Get
 * accepts or rejects the record's kind, so a miss and a kind mismatch both give false. String
 * stores and reads on records in state mstExternal go to the FOnExternalSet and FOnExternalGet
 * callbacks once the lock is released. Assign copies another list's records, and TEnumerator holds
 * the lock for as long as it lives.
 */
#include "entries/metadata/MetaData.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <optional>

#include "foundation/core/Exceptions.h"

namespace ds {
namespace {

// Reads a number into value when the cell's kind is one of kinds, each a kind whose values
// a T holds exactly (a boolean gives 0 or 1). False, value untouched, for any other kind.
template <typename T>
bool ReadNumber(const TAnyBuffer& cell, std::initializer_list<TAnyBufferType> kinds, T& value) {
  // The kind filter runs first, so the switch only converts kinds the caller listed. For example,
  // Get(uint16_t) on an abtCardinal record returns false and leaves the value at the 0 the caller
  // preset.
  if (std::find(kinds.begin(), kinds.end(), cell.BufferType) == kinds.end()) return false;
  switch (cell.BufferType) {
    case abtBoolean:
      value = static_cast<T>(cell.AsBoolean() ? 1 : 0);
      return true;
    case abtByte:
      value = static_cast<T>(cell.AsByte());
      return true;
    case abtWord:
      value = static_cast<T>(cell.AsWord());
      return true;
    case abtCardinal:
      value = static_cast<T>(cell.AsCardinal());
      return true;
    case abtSingle:
      value = static_cast<T>(cell.AsSingle());
      return true;
    case abtDouble:
      value = static_cast<T>(cell.AsDouble());
      return true;
    case abtExtended:
      value = static_cast<T>(cell.AsReal());
      return true;
    default:
      return false;
  }
}

// The Variant that Get gives for a value of another kind than a Variant; empty when the kind
// has no Variant form (references, stamps).
std::optional<Variant> ToVariant(const TAnyBuffer& cell) {
  // abtExtended is narrowed to double, and abtDateTime, abtDate and abtTime all become a date
  // variant of AsDateTime.
  switch (cell.BufferType) {
    case abtVariant:
      return cell.AsVariant();
    case abtInteger:
      return Variant(cell.AsInteger());
    case abtBoolean:
      return Variant(cell.AsBoolean());
    case abtExtended:
      return Variant(static_cast<double>(cell.AsReal()));
    case abtSingle:
      return Variant(cell.AsSingle());
    case abtDouble:
      return Variant(cell.AsDouble());
    case abtString:
    case abtAnsiString:
    case abtUTF8String:
      return Variant(cell.AsString());
    case abtInt64:
      return Variant(cell.AsInt64());
    case abtUInt64:
      return Variant(cell.AsUInt64());
    case abtCardinal:
      return Variant(cell.AsCardinal());
    case abtWord:
      return Variant(cell.AsWord());
    case abtByte:
      return Variant(cell.AsByte());
    case abtDateTime:
    case abtDate:
    case abtTime:
      return Variant::Date(cell.AsDateTime());
    // The integer stored for an error kind becomes an error variant rather than a plain integer.
    case abtError:
      return Variant::Error(cell.AsInteger());
    case abtBytes: {
      const TBytes bytes = cell.AsBytes();
      // The high bound is size minus 1, so 3 bytes give an array with bounds 0..2, filled element
      // by element.
      Variant v = Variant::Array(kVarByte, 0, static_cast<int32_t>(bytes.size()) - 1);
      for (size_t i = 0; i < bytes.size(); ++i) v.SetElement(static_cast<int32_t>(i), bytes[i]);
      return v;
    }
    case abtIntegerArray: {
      const TIntegerArray items = cell.AsIntegerArray();
      Variant v = Variant::Array(kVarInteger, 0, static_cast<int32_t>(items.size()) - 1);
      for (size_t i = 0; i < items.size(); ++i) v.SetElement(static_cast<int32_t>(i), items[i]);
      return v;
    }
    case abtSingleArray: {
      const TSingleArray items = cell.AsSingleArray();
      Variant v = Variant::Array(kVarSingle, 0, static_cast<int32_t>(items.size()) - 1);
      for (size_t i = 0; i < items.size(); ++i) v.SetElement(static_cast<int32_t>(i), items[i]);
      return v;
    }
    default:
      return std::nullopt;
  }
}

// Copies a value into a record of another list: storage values and Variants deeply,
// references without ownership.
void CopyRecValue(const TAnyBuffer& source, TAnyBuffer& target) {
  // Pointers and objects are stored in the target with the ownership flag false, so only the
  // source record owns them. Class references copy the reference, and every other kind goes
  // through Assign.
  switch (source.BufferType) {
    case abtPointer:
      target.SetValue(source.PMem, false);
      break;
    case abtObject:
      target.SetValue(source.AsObject(), false);
      break;
    case abtClass:
      target.SetValue(source.AsClass());
      break;
    default:
      target.Assign(source);
  }
}

}  // namespace

// ---- Object monitors ----------------------------------------------------------------------

const ClassInfo& TLockableObject::StaticClass() {
  // Parent is TObject and there is no factory, so this class cannot be made through its ClassInfo.
  static const ClassInfo info{"MetaData.TLockableObject", "TLockableObject",
                              &TObject::StaticClass(), nullptr};
  return info;
}

void LeaveObjectMonitor(TObject* object) {
  // Undoes the Enter done by Get(TObject*&, true). Objects that are not TLockableObject were never
  // entered, so they are ignored here too.
  if (auto* lockable = dynamic_cast<TLockableObject*>(object)) lockable->ObjectMonitor().Leave();
}

const ClassInfo& TMetaData::StaticClass() {
  static const ClassInfo info{"MetaData.TMetaData", "TMetaData", &TObject::StaticClass(), nullptr};
  return info;
}

const ClassInfo& TMetaDataList::StaticClass() {
  // Unlike TMetaData, this ClassInfo has a factory that makes an empty list.
  static const ClassInfo info{
      "MetaData.TMetaDataList", "TMetaDataList", &TMetaData::StaticClass(),
      []() -> std::unique_ptr<TObject> { return std::make_unique<TMetaDataList>(); }};
  return info;
}

// ---- Records ------------------------------------------------------------------------------

TMetaDataList::~TMetaDataList() {
  // The owner is not told: it is the one freeing the list. Values go last to first.
  while (!FList.empty()) FList.pop_back();
}

int32_t TMetaDataList::Count() const {
  // Takes the lock so the size is not read while a store inserts or a delete erases.
  std::scoped_lock lock(FLock);
  return static_cast<int32_t>(FList.size());
}

// The caller must hold FLock. This is a binary search that relies on FList staying sorted by Name;
// for names [2,5,9], searching 5 gives index 1 and searching 6 gives index 2.
size_t TMetaDataList::LowerBound(int32_t aName) const {
  const auto at = std::lower_bound(
      FList.begin(), FList.end(), aName,
      [](const std::unique_ptr<TMetaDataRecord>& rec, int32_t name) { return rec->Name < name; });
  return static_cast<size_t>(at - FList.begin());
}

PMetaDataRec TMetaDataList::FindLocked(int32_t aName) {
  // The cache is checked before searching. It stays valid across inserts because records live
  // behind unique_ptr, and ExtractAt and Clear reset it before a record is freed.
  if (FLastMetaData != nullptr && FLastMetaData->Name == aName) return FLastMetaData;
  const size_t at = LowerBound(aName);
  if (at == FList.size() || FList[at]->Name != aName) return nullptr;
  FLastMetaData = FList[at].get();
  return FLastMetaData;
}

PMetaDataRec TMetaDataList::FindOrAddLocked(int32_t aName) {
  if (PMetaDataRec found = FindLocked(aName)) return found;
  auto rec = std::make_unique<TMetaDataRecord>();
  rec->Name = aName;
  rec->Buffer.BufferType = abtInteger;  // a new record holds code 0 without storage
  PMetaDataRec added = rec.get();
  // Inserting at the lower bound keeps FList sorted. With names [2,9], adding 5 goes in at index
  // 1, giving [2,5,9].
  FList.insert(FList.begin() + static_cast<std::ptrdiff_t>(LowerBound(aName)), std::move(rec));
  return added;
}

std::unique_ptr<TMetaDataRecord> TMetaDataList::ExtractAt(size_t index) {
  std::unique_ptr<TMetaDataRecord> rec = std::move(FList[index]);
  FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(index));
  // Resets the cache so it never points at the record being handed out for freeing.
  if (FLastMetaData == rec.get()) FLastMetaData = nullptr;
  return rec;
}

template <typename Write>
bool TMetaDataList::Store(int32_t aName, Write&& write) {
  // A negative id is refused with false, with no record made and no state change; the field layer
  // turns this false into EFieldCannotSet.
  if (aName < 0) return false;
  {
    std::scoped_lock lock(FLock);
    write(*FindOrAddLocked(aName));
  }
  // Called after the lock is released, so the owner's MetaDataUpdate never runs while FLock is
  // held.
  SetState(mstChanged);
  return true;
}

template <typename Reader>
bool TMetaDataList::Read(int32_t aName, Reader&& read) {
  // The reader runs under the lock. The result is false when the id is missing or when the reader
  // rejects the record's kind.
  std::scoped_lock lock(FLock);
  PMetaDataRec rec = FindLocked(aName);
  return rec != nullptr && read(*rec);
}

void TMetaDataList::Clear() {
  std::vector<std::unique_ptr<TMetaDataRecord>> removed;
  {
    std::scoped_lock lock(FLock);
    removed.swap(FList);
    FLastMetaData = nullptr;
  }
  // Clearing an already empty list neither changes the state nor notifies the owner.
  if (removed.empty()) return;
  // Values are released last to first, outside the lock (an owned object's destructor may
  // take other locks).
  while (!removed.empty()) removed.pop_back();
  SetState(mstChanged);
}

bool TMetaDataList::Delete(int32_t aName) {
  std::unique_ptr<TMetaDataRecord> removed;
  {
    std::scoped_lock lock(FLock);
    const size_t at = LowerBound(aName);
    // A missing id returns false with no state change.
    if (at == FList.size() || FList[at]->Name != aName) return false;
    removed = ExtractAt(at);
  }
  // The record is freed outside the lock, for the same reason as in Clear.
  removed.reset();
  SetState(mstChanged);
  return true;
}

void TMetaDataList::SetState(TMetaState value) {
  // A compare-and-swap loop. Once the state is mstAdded, only mstLoaded may replace it. For
  // example, SetState(mstChanged) on an mstAdded list returns without storing anything or
  // notifying the owner.
  TMetaState current = FState.load();
  do {
    if (current == mstAdded && value != mstLoaded) return;
  } while (!FState.compare_exchange_weak(current, value));
  // Every successful write notifies the owner, even when the value equals the old state, but only
  // when FOwner is a TMetaDataOwner.
  if (auto* owner = dynamic_cast<TMetaDataOwner*>(FOwner)) owner->MetaDataUpdate(this);
}

PMetaDataRec TMetaDataList::GetMetaDataRec(int32_t aName) {
  std::scoped_lock lock(FLock);
  return FindLocked(aName);
}

PAnyBuffer TMetaDataList::GetValue(int32_t aName) {
  // The returned pointer addresses the record's buffer after FLock is released. It remains valid
  // until that record is deleted or the list is cleared.
  PMetaDataRec rec = GetMetaDataRec(aName);
  return rec != nullptr ? &rec->Buffer : nullptr;
}

bool TMetaDataList::GetIsError(int32_t aName) {
  return Read(aName, [](TMetaDataRecord& rec) { return rec.Buffer.IsError(); });
}

int32_t TMetaDataList::GetErrorValue(int32_t aName) {
  // Gives 0 when the id has no record.
  int32_t value = 0;
  Read(aName, [&](TMetaDataRecord& rec) {
    value = rec.Buffer.GetErrorValue();
    return true;
  });
  return value;
}

void TMetaDataList::SetErrorValue(int32_t aName, int32_t Value) {
  // The Store result is dropped, so a negative id is silently ignored.
  Store(aName, [&](TMetaDataRecord& rec) { rec.Buffer.SetErrorValue(Value); });
}

bool TMetaDataList::GetIsExternal(int32_t aName) {
  return Read(aName, [](TMetaDataRecord& rec) { return rec.State == mstExternal; });
}

// ---- Stores ---------------------------------------------------------------------------------

template <typename T>
bool TMetaDataList::StoreValue(int32_t aName, const T& aValue) {
  // Shared by the typed SetValue overloads: find or add the record, then overwrite its buffer with
  // the value's own kind.
  return Store(aName, [&](TMetaDataRecord& rec) { rec.Buffer.SetValue(aValue); });
}

bool TMetaDataList::SetValue(int32_t aName, bool aValue) { return StoreValue(aName, aValue); }
bool TMetaDataList::SetValue(int32_t aName, uint8_t aValue) { return StoreValue(aName, aValue); }
bool TMetaDataList::SetValue(int32_t aName, uint16_t aValue) { return StoreValue(aName, aValue); }
bool TMetaDataList::SetValue(int32_t aName, uint32_t aValue) { return StoreValue(aName, aValue); }
bool TMetaDataList::SetValue(int32_t aName, int32_t aValue) { return StoreValue(aName, aValue); }
bool TMetaDataList::SetValue(int32_t aName, int64_t aValue) { return StoreValue(aName, aValue); }
bool TMetaDataList::SetValue(int32_t aName, float aValue) { return StoreValue(aName, aValue); }
bool TMetaDataList::SetValue(int32_t aName, double aValue) { return StoreValue(aName, aValue); }
bool TMetaDataList::SetValue(int32_t aName, long double aValue) {
  return StoreValue(aName, aValue);
}
bool TMetaDataList::SetValue(int32_t aName, DateValue aValue) { return StoreValue(aName, aValue); }
bool TMetaDataList::SetValue(int32_t aName, TimeValue aValue) { return StoreValue(aName, aValue); }
bool TMetaDataList::SetValue(int32_t aName, DateTimeValue aValue) {
  return StoreValue(aName, aValue);
}
bool TMetaDataList::SetValue(int32_t aName, const ClassInfo* aValue) {
  return StoreValue(aName, aValue);
}
bool TMetaDataList::SetValue(int32_t aName, const AnsiText& aValue) {
  return StoreValue(aName, aValue);
}
bool TMetaDataList::SetValue(int32_t aName, const Utf8Text& aValue) {
  return StoreValue(aName, aValue);
}
bool TMetaDataList::SetValue(int32_t aName, const Variant& aValue) {
  return StoreValue(aName, aValue);
}
bool TMetaDataList::SetValue(int32_t aName, std::span<const int32_t> aValue) {
  return StoreValue(aName, aValue);
}
bool TMetaDataList::SetValue(int32_t aName, std::span<const float> aValue) {
  return StoreValue(aName, aValue);
}

bool TMetaDataList::SetValue(int32_t aName, uint64_t aValue) {
  // Stored as a Variant, not as abtUInt64, which is why Get(uint64_t) also accepts Variant
  // records.
  return SetValue(aName, Variant(aValue));
}

bool TMetaDataList::SetValue(int32_t aName, TPLDateTime aValue) {
  return Store(aName, [&](TMetaDataRecord& rec) {
    rec.Buffer.SetValue(aValue);
    // Storing a TPLDateTime sets the list-wide mftUTC flag. Nothing here ever clears it.
    FMetaFlags.fetch_or(TMetaFlags{mftUTC}.Bits());
  });
}

bool TMetaDataList::SetValue(int32_t aName, TObject* aValue, bool OwnsObject) {
  return Store(aName, [&](TMetaDataRecord& rec) { rec.Buffer.SetValue(aValue, OwnsObject); });
}

bool TMetaDataList::SetValue(int32_t aName, std::span<const uint8_t> aValue) {
  // An empty byte span deletes the record instead of storing it. A non-negative id returns true
  // even when no record existed, and a negative id returns false.
  if (aValue.empty()) {
    if (aName >= 0) Delete(aName);
    return aName >= 0;
  }
  return Store(aName, [&](TMetaDataRecord& rec) { rec.Buffer.SetValue(aValue); });
}

bool TMetaDataList::SetValue(int32_t aName, std::string_view aValue) {
  PMetaDataRec external = nullptr;
  const bool stored = Store(aName, [&](TMetaDataRecord& rec) {
    // A record marked mstExternal keeps its buffer unchanged. The text goes to the callback
    // instead, which is still counted as a store and still sets mstChanged.
    if (rec.State == mstExternal) {
      external = &rec;
    } else {
      rec.Buffer.SetValue(aValue);
    }
  });
  if (external != nullptr) {
    // The callback runs outside the lock and receives its own copy of the text. Without a callback
    // set, the text is dropped.
    if (TOnExternalSet on_set = FOnExternalSet.load()) on_set(external, std::string(aValue));
  }
  return stored;
}

void TMetaDataList::Add(int32_t aName, void* aValue, bool OwnsMem) {
  // The raw pointer is stored with the caller's ownership flag. The Store result is ignored.
  Store(aName, [&](TMetaDataRecord& rec) { rec.Buffer.SetValue(aValue, OwnsMem); });
}

void TMetaDataList::Add(int32_t aName, std::span<const uint8_t> aValue) {
  Store(aName, [&](TMetaDataRecord& rec) { rec.Buffer.SetValue(aValue); });
}

// ---- Reads ----------------------------------------------------------------------------------

bool TMetaDataList::Get(int32_t aName, bool& aValue) {
  // Presets the default so that a miss gives false together with false. The uint32_t, int32_t,
  // uint64_t, TPLDateTime, void*, Utf8Text and Variant forms instead leave the caller's value
  // untouched on a miss.
  aValue = false;
  return Read(aName, [&](TMetaDataRecord& rec) {
    if (rec.Buffer.BufferType != abtBoolean) return false;
    aValue = rec.Buffer.AsBoolean();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, uint8_t& aValue) {
  aValue = 0;
  return Read(aName, [&](TMetaDataRecord& rec) {
    return ReadNumber(rec.Buffer, {abtByte, abtBoolean}, aValue);
  });
}

bool TMetaDataList::Get(int32_t aName, uint16_t& aValue) {
  aValue = 0;
  return Read(aName, [&](TMetaDataRecord& rec) {
    return ReadNumber(rec.Buffer, {abtWord, abtByte, abtBoolean}, aValue);
  });
}

bool TMetaDataList::Get(int32_t aName, uint32_t& aValue) {
  return Read(aName, [&](TMetaDataRecord& rec) {
    return ReadNumber(rec.Buffer, {abtCardinal, abtWord, abtByte}, aValue);
  });
}

bool TMetaDataList::Get(int32_t aName, int32_t& aValue) {
  return Read(aName, [&](TMetaDataRecord& rec) {
    if (rec.Buffer.BufferType != abtInteger) return false;
    aValue = rec.Buffer.AsInteger();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, int64_t& aValue) {
  aValue = 0;
  return Read(aName, [&](TMetaDataRecord& rec) {
    // An abtInteger record is also accepted and widened through AsInt64.
    if (rec.Buffer.BufferType != abtInteger && rec.Buffer.BufferType != abtInt64) return false;
    aValue = rec.Buffer.AsInt64();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, uint64_t& aValue) {
  return Read(aName, [&](TMetaDataRecord& rec) {
    // Accepts native uint64 records, or Variants, which are what SetValue(uint64_t) writes. A
    // Variant that fails to convert gives false.
    if (rec.Buffer.BufferType == abtUInt64) {
      aValue = rec.Buffer.AsUInt64();
      return true;
    }
    if (rec.Buffer.BufferType != abtVariant) return false;
    try {
      aValue = rec.Buffer.AsVariant().ToUInt64();
      return true;
    } catch (const EVariantError&) {
      return false;
    }
  });
}

bool TMetaDataList::Get(int32_t aName, float& aValue) {
  // Only abtSingle is accepted here. The double form also accepts single, and the long double form
  // accepts extended, single and double, so a read never narrows.
  aValue = 0;
  return Read(aName,
              [&](TMetaDataRecord& rec) { return ReadNumber(rec.Buffer, {abtSingle}, aValue); });
}

bool TMetaDataList::Get(int32_t aName, double& aValue) {
  aValue = 0;
  return Read(aName, [&](TMetaDataRecord& rec) {
    return ReadNumber(rec.Buffer, {abtDouble, abtSingle}, aValue);
  });
}

bool TMetaDataList::Get(int32_t aName, long double& aValue) {
  aValue = 0;
  return Read(aName, [&](TMetaDataRecord& rec) {
    return ReadNumber(rec.Buffer, {abtExtended, abtSingle, abtDouble}, aValue);
  });
}

bool TMetaDataList::Get(int32_t aName, DateValue& aValue) {
  aValue.value = 0;
  return Read(aName, [&](TMetaDataRecord& rec) {
    if (rec.Buffer.BufferType != abtDate) return false;
    aValue.value = rec.Buffer.AsDate();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, TimeValue& aValue) {
  aValue.value = 0;
  return Read(aName, [&](TMetaDataRecord& rec) {
    if (rec.Buffer.BufferType != abtTime) return false;
    aValue.value = rec.Buffer.AsTime();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, DateTimeValue& aValue) {
  aValue.value = 0;
  return Read(aName, [&](TMetaDataRecord& rec) {
    // A date-only record also answers a date-time read. The Date and Time forms accept only their
    // own kind.
    if (rec.Buffer.BufferType != abtDateTime && rec.Buffer.BufferType != abtDate) return false;
    aValue.value = rec.Buffer.AsDateTime();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, TPLDateTime& aValue) {
  return Read(aName, [&](TMetaDataRecord& rec) {
    if (rec.Buffer.BufferType != abtPLDateTime) return false;
    aValue = rec.Buffer.AsUTCFileTime();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, const ClassInfo*& aValue) {
  aValue = nullptr;
  return Read(aName, [&](TMetaDataRecord& rec) {
    if (rec.Buffer.BufferType != abtClass) return false;
    aValue = rec.Buffer.AsClass();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, void*& aValue) {
  return Read(aName, [&](TMetaDataRecord& rec) {
    // Gives the raw memory pointer for any kind of record and returns true whenever the record
    // exists.
    aValue = rec.Buffer.PMem;
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, TObject*& aValue, bool Lock) {
  aValue = nullptr;
  std::scoped_lock lock(FLock);
  PMetaDataRec rec = FindLocked(aName);
  if (rec == nullptr || rec->Buffer.BufferType != abtObject) return false;
  aValue = rec->Buffer.AsObject();
  // The monitor is entered while FLock is still held. The caller must later call
  // LeaveObjectMonitor; a non-lockable object is returned unlocked but still with true.
  if (Lock) {
    if (auto* lockable = dynamic_cast<TLockableObject*>(aValue)) {
      lockable->ObjectMonitor().Enter();
    }
  }
  return true;
}

bool TMetaDataList::Get(int32_t aName, TBytes& aValue) {
  aValue.clear();
  return Read(aName, [&](TMetaDataRecord& rec) {
    if (rec.Buffer.BufferType != abtBytes) return false;
    aValue = rec.Buffer.AsBytes();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, AnsiText& aValue) {
  aValue.bytes.clear();
  return Read(aName, [&](TMetaDataRecord& rec) {
    // Any kind is accepted, with the buffer doing the conversion to text, so only a missing id
    // gives false.
    aValue.bytes = rec.Buffer.AsAnsiString();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, Utf8Text& aValue) {
  return Read(aName, [&](TMetaDataRecord& rec) {
    aValue.text = rec.Buffer.AsUTF8String();
    return true;
  });
}

bool TMetaDataList::Get(int32_t aName, std::string& aValue) {
  PMetaDataRec external = nullptr;
  const bool found = Read(aName, [&](TMetaDataRecord& rec) {
    // External records are not read here; the callback answers after the lock is released.
    if (rec.State == mstExternal) {
      external = &rec;
    } else {
      aValue = rec.Buffer.AsString();
    }
    return true;
  });
  if (!found) return false;
  if (external == nullptr) return true;
  TOnExternalGet on_get = FOnExternalGet.load();
  // For an external record, the result is the callback's. With no callback set, the result is
  // false.
  return on_get != nullptr && on_get(external, aValue);
}

bool TMetaDataList::Get(int32_t aName, Variant& aValue) {
  return Read(aName, [&](TMetaDataRecord& rec) {
    try {
      std::optional<Variant> value = ToVariant(rec.Buffer);
      // Kinds with no Variant form, such as references and stamps, give false, as does an
      // EVariantError thrown while converting.
      if (!value) return false;
      aValue = std::move(*value);
      return true;
    } catch (const EVariantError&) {
      return false;
    }
  });
}

bool TMetaDataList::Get(int32_t aName, TIntegerArray& aValue) {
  std::scoped_lock lock(FLock);
  PMetaDataRec rec = FindLocked(aName);
  // Unlike the other Get overloads, a missing id gives an empty array and true. A wrong kind gives
  // false and leaves aValue as it was.
  if (rec == nullptr) {
    aValue.clear();
    return true;
  }
  if (rec->Buffer.BufferType != abtIntegerArray) return false;
  aValue = rec->Buffer.AsIntegerArray();
  return true;
}

bool TMetaDataList::Get(int32_t aName, TSingleArray& aValue) {
  std::scoped_lock lock(FLock);
  PMetaDataRec rec = FindLocked(aName);
  if (rec == nullptr) {
    aValue.clear();
    return true;
  }
  if (rec->Buffer.BufferType != abtSingleArray) return false;
  aValue = rec->Buffer.AsSingleArray();
  return true;
}

// ---- Copies and enumeration -------------------------------------------------------------------

void TMetaDataList::Assign(TMetaData& meta_data) {
  // Assigning a list to itself changes nothing. A source that is not a TMetaDataList throws.
  if (&meta_data == this) return;
  auto* source = dynamic_cast<TMetaDataList*>(&meta_data);
  if (source == nullptr) {
    throw Exception(fmt::format("Cannot assign a {} to a {}", meta_data.ClassName(), ClassName()));
  }
  // Clearing runs before both locks are taken, and it notifies the owner if anything was removed.
  Clear();
  bool copied = false;
  {
    // scoped_lock takes both locks together, so two lists assigning to each other cannot deadlock.
    // FindOrAddLocked keeps the copies sorted and merges any duplicate ids.
    std::scoped_lock lock(FLock, source->FLock);
    FList.reserve(source->FList.size());
    for (const std::unique_ptr<TMetaDataRecord>& from : source->FList) {
      PMetaDataRec to = FindOrAddLocked(from->Name);
      to->State = mstAdded;
      CopyRecValue(from->Buffer, to->Buffer);
      copied = true;
    }
  }
  // The owner is told only when at least one record was copied, so an empty source leaves the
  // state as Clear left it.
  if (copied) SetState(mstChanged);
}

TMetaDataList::TEnumerator::TEnumerator(TMetaDataList& list) : FMetaDataList(&list) {
  // The lock is held from construction until destruction, so the list cannot change while it is
  // being enumerated.
  FMetaDataList->FLock.Enter();
}

TMetaDataList::TEnumerator::~TEnumerator() { FMetaDataList->FLock.Leave(); }

bool TMetaDataList::TEnumerator::MoveNext() {
  const auto count = static_cast<int32_t>(FMetaDataList->FList.size());
  // Once the index reaches the count it stays there. For a count of 2 and an index of -1,
  // successive calls give 0 and true, 1 and true, then 2 and false.
  if (FIndex >= count) return false;
  ++FIndex;
  return FIndex < count;
}

PMetaDataRec TMetaDataList::TEnumerator::Current() const {
  const auto count = static_cast<int32_t>(FMetaDataList->FList.size());
  // Gives null for any index outside 0 to count-1, including before the first MoveNext and after
  // the last.
  if (FIndex < 0 || FIndex >= count) return nullptr;
  return FMetaDataList->FList[static_cast<size_t>(FIndex)].get();
}

}  // namespace ds
