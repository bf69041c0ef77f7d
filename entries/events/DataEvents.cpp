/*
 * Implements how an event record holds its payload and how subscribers are ordered. An owned
 * payload sits in a TRefCountedObj shared by counted copies: SetData creates a holder with count
 * 1, Assign adds a share or makes a private copy, and ClearData, called by the destructor and
 * before every replacement, removes one share and frees on the last. Moves hand the holder over
 * without touching the count. ExtractData takes the payload out only from a sole owner.
 */
#include "entries/events/DataEvents.h"

#include <utility>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"

namespace ds {

// Leaves other without payload, so its destructor frees nothing; the count stays as it was, since
// the share only changes hands.
TDataEventRecord::TDataEventRecord(TDataEventRecord&& other) noexcept
    : FEventType(other.FEventType),
      FSenderType(other.FSenderType),
      FSender(other.FSender),
      FData(std::exchange(other.FData, nullptr)),
      FHolder(std::exchange(other.FHolder, nullptr)),
      FOwnsData(std::exchange(other.FOwnsData, false)),
      FParameters(std::move(other.FParameters)) {}

TDataEventRecord& TDataEventRecord::operator=(TDataEventRecord&& other) noexcept {
  if (this == &other) return *this;
  // This record's own share is dropped before taking over other's.
  ClearData();
  FEventType = other.FEventType;
  FSenderType = other.FSenderType;
  FSender = other.FSender;
  FData = std::exchange(other.FData, nullptr);
  FHolder = std::exchange(other.FHolder, nullptr);
  FOwnsData = std::exchange(other.FOwnsData, false);
  FParameters = std::move(other.FParameters);
  return *this;
}

TDataEventRecord TDataEventRecord::New(TEventType e_type, TEventSender sender_type, TObject* sender,
                                       TObject* data, bool owns_data, TEventParameters parameters) {
  TDataEventRecord record;
  record.FEventType = e_type;
  record.FSenderType = sender_type;
  record.FSender = sender;
  // Goes through SetData, so an owned payload gets a holder with count 1.
  record.SetData(data, owns_data);
  record.FParameters = std::move(parameters);
  return record;
}

TDataEventRecord TDataEventRecord::New(TEventType e_type, TEventSender sender_type, TObject* sender,
                                       TObject* data, bool owns_data) {
  return New(e_type, sender_type, sender, data, owns_data, {});
}

TDataEventRecord TDataEventRecord::New(TEventType e_type, TEventSender sender_type, TObject* sender,
                                       TEventParameters parameters) {
  return New(e_type, sender_type, sender, nullptr, false, std::move(parameters));
}

TDataEventRecord TDataEventRecord::New(TEventType e_type, TEventSender sender_type,
                                       TObject* sender) {
  return New(e_type, sender_type, sender, nullptr, false, {});
}

TDataEventRecord TDataEventRecord::New(const TDataEventRecord& value) {
  TDataEventRecord record;
  record.Assign(value);
  return record;
}

bool IsEntryEnumerable(const TObject* object) {
  return dynamic_cast<const TEnumerable<TDataEntry*>*>(object) != nullptr;
}

void TDataEventRecord::Assign(const TDataEventRecord& value) {
  if (&value == this) return;
  FEventType = value.FEventType;
  FSenderType = value.FSenderType;
  FSender = value.FSender;
  // The self check above keeps ClearData from freeing the payload that value still needs.
  ClearData();
  if (value.FHolder != nullptr) {
    // Relaxed suffices: value still holds its share, so the count cannot reach zero meanwhile.
    value.FHolder->FRefCount.fetch_add(1, std::memory_order_relaxed);
    FHolder = value.FHolder;
    FOwnsData = true;
  } else if (TObject* data = value.FData) {
    if (auto* enumerable = dynamic_cast<TEnumerable<TDataEntry*>*>(data)) {
      // The copy is made before the holder, so that a failed copy leaves no holder behind.
      std::unique_ptr<TListOfEntries> copy = TListOfEntries::CreateAndAssign(enumerable);
      FHolder = std::make_unique<TRefCountedObj>(copy.get()).release();
      static_cast<void>(copy.release());  // the holder owns it now
      FOwnsData = true;
    } else if (dynamic_cast<TDataEntry*>(data) != nullptr) {
      // A single entry is kept by pointer without ownership; any other unowned object leaves no
      // payload.
      FData = data;
    }
  }
  FParameters = value.FParameters;
}

void TDataEventRecord::SetData(TObject* value, bool owns_data) {
  // Null never matches here, so SetData(nullptr) always clears.
  if (value != nullptr && value == Data()) return;
  ClearData();
  if (value == nullptr) return;
  if (owns_data) {
    FHolder = std::make_unique<TRefCountedObj>(value).release();
    FOwnsData = true;
  } else {
    FData = value;
  }
}

void TDataEventRecord::ClearData() {
  if (TRefCountedObj* holder = std::exchange(FHolder, nullptr)) {
    // acq_rel: the thread that frees sees every change the other sharers made.
    if (holder->FRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::unique_ptr<TRefCountedObj> last(holder);
      // Declared after last, payload is destroyed first and then the holder, as the holder's class
      // requires.
      std::unique_ptr<TObject> payload(last->FRefData);
    }
  }
  FData = nullptr;
  FOwnsData = false;
}

std::unique_ptr<TObject> TDataEventRecord::ExtractData() {
  if (!FOwnsData || FHolder == nullptr) return nullptr;
  // Refused while another record shares the payload, e.g. at a count of 2 after New(record).
  if (FHolder->FRefCount.load(std::memory_order_acquire) > 1) return nullptr;
  std::unique_ptr<TRefCountedObj> holder(std::exchange(FHolder, nullptr));
  std::unique_ptr<TObject> payload(holder->FRefData);
  FOwnsData = false;
  return payload;
}

int32_t TDataEventRecord::ShareCount() const {
  return FHolder != nullptr ? FHolder->FRefCount.load(std::memory_order_acquire) : 0;
}

std::strong_ordering operator<=>(const TDataEventNotify& a, const TDataEventNotify& b) {
  const bool a_set = static_cast<bool>(a), b_set = static_cast<bool>(b);
  // An empty handler sorts before any set one; two empty ones are equal whatever their objects.
  if (a_set != b_set) return a_set ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a_set) return std::strong_ordering::equal;
  const auto a_object = reinterpret_cast<uintptr_t>(a.FObject);
  const auto b_object = reinterpret_cast<uintptr_t>(b.FObject);
  if (a_object != b_object) return a_object <=> b_object;
  // For the same object the function addresses decide, so handlers for different methods of one
  // object stay distinct.
  return reinterpret_cast<uintptr_t>(a.FCode) <=> reinterpret_cast<uintptr_t>(b.FCode);
}

}  // namespace ds
