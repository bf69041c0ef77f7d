#pragma once
// DataEvents: the events a data store sends to its subscribers: the kinds (TEventType,
// TEventSender), one event with a shared, counted payload (TDataEventRecord) and a subscriber
// (TDataEventNotify). One record is used by one thread at a time.
//   TDataEventRecord a = TDataEventRecord::New(etChanged, stDataStore, store, list.release(),
//                                              /*owns_data=*/true);
//   TDataEventRecord b = TDataEventRecord::New(a);   // b shares a's list: count 2
#include <atomic>
#include <compare>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "foundation/core/ClassInfo.h"

namespace ds {

class TDataEntry;
class TListOfEntries;

// The kind of an event; the ordinal is the stored value.
enum TEventType : uint8_t {
  etAdd,      // entries were added; payload: the list of them
  etRedoAdd,  // payload: an enumerable over all entries of the store
  etChecked,
  etUNChecked,
  etRefreshChecks,  // sent by Refresh
  etPlated,
  etHighlight,
  etSelect,
  etClear,  // the store is being emptied, or refilled by RedoAdd
  etDblClicked,
  etRefreshDisplay,  // sent by Refresh
  etRequestProcess,
  etDelete,  // entries were marked deleted; payload: the list of them
  etMove,    // an entry moved; payload: the entry; parameters: old and new parent
  etRelease,
  etReInitialize,
  etChanged,      // payload: one entry or a list of entries
  etRemoveField,  // a field left the store's schema; payload: the field
  etDeleteClear,
  etFocusViewer,
  etQueueWait,  // sent by BroadcastWaitFor; no payload
  etClassify,
};

// The kind of sender; stores send stDataStore.
enum TEventSender : uint8_t { stDataStore, stManager, stContainer, stViewer };

// One tagged parameter: nothing, a number, a flag or an object reference (not owned).
using TEventParameter = std::variant<std::monostate, int32_t, int64_t, bool, TObject*>;
using TEventParameters = std::vector<TEventParameter>;

// The shared holder of an owned payload. Freeing the holder does not free the payload: the
// record that drops the last share frees the payload first.
class TRefCountedObj {
 public:
  explicit TRefCountedObj(TObject* ref_data) : FRefData(ref_data) {}

  std::atomic<int32_t> FRefCount{1};  // records sharing FRefData
  TObject* FRefData;                  // the payload
};

// Ownership: an owned payload lives in a TRefCountedObj whose count is the number of records
// sharing it; the last record to let go frees the payload, then the holder. A payload that is
// not owned is never freed by a record. A record frees its share when it is destroyed, so it
// cannot be copied, only moved; New(record) and Assign make counted copies.
// Threads: the holder's count changes atomically, so records sharing a payload may be copied
// and released on different threads. One record is used by one thread at a time. Parameters
// are copied as they are: the objects they refer to must outlive every copy of the record.
class TDataEventRecord {
 public:
  TDataEventRecord() = default;
  // Drops this record's share of the payload.
  ~TDataEventRecord() { ClearData(); }
  TDataEventRecord(TDataEventRecord&& other) noexcept;
  TDataEventRecord& operator=(TDataEventRecord&& other) noexcept;
  TDataEventRecord(const TDataEventRecord&) = delete;
  TDataEventRecord& operator=(const TDataEventRecord&) = delete;

  // The header set, SetData(data, owns_data), and a copy of the parameters.
  static TDataEventRecord New(TEventType e_type, TEventSender sender_type, TObject* sender,
                              TObject* data, bool owns_data, TEventParameters parameters);
  static TDataEventRecord New(TEventType e_type, TEventSender sender_type, TObject* sender,
                              TObject* data, bool owns_data);
  // No payload.
  static TDataEventRecord New(TEventType e_type, TEventSender sender_type, TObject* sender,
                              TEventParameters parameters);
  static TDataEventRecord New(TEventType e_type, TEventSender sender_type, TObject* sender);
  // A counted copy: Assign(value) into a cleared record.
  static TDataEventRecord New(const TDataEventRecord& value);

  // Copies value's header and parameters and takes its payload by these rules:
  //  - value owns it: this record shares the holder (the count grows by one);
  //  - value holds an enumerable of entries without owning it: this record owns a new
  //    TListOfEntries with the same entries, so later changes to the source do not show;
  //  - value holds one entry without owning it: the same entry, not owned;
  //  - value holds any other object without owning it: no payload.
  // This record's previous payload is dropped first. Assigning a record to itself does nothing.
  void Assign(const TDataEventRecord& value);

  // Makes value the payload, owned through a new holder when owns_data. When value already is
  // the payload nothing changes, not even the ownership. Otherwise the old payload is dropped.
  void SetData(TObject* value, bool owns_data);
  // Drops this record's payload: an owned payload is freed with its holder when this was the
  // last share. Afterwards there is no payload and OwnsData is false.
  void ClearData();
  // Hands the payload to the caller when this record holds the only share of an owned
  // payload; the holder is freed and the record left without payload. Null (and nothing
  // changes) for a payload not owned or still shared.
  std::unique_ptr<TObject> ExtractData();
  // The payload, or null.
  TObject* Data() const { return FHolder != nullptr ? FHolder->FRefData : FData; }

  TEventType EventType() const { return FEventType; }
  TEventSender SenderType() const { return FSenderType; }
  TObject* Sender() const { return FSender; }
  bool OwnsData() const { return FOwnsData; }
  const TEventParameters& Parameters() const { return FParameters; }
  // The number of records sharing an owned payload; 0 without one.
  int32_t ShareCount() const;

 private:
  TEventType FEventType = etAdd;
  TEventSender FSenderType = stDataStore;
  TObject* FSender = nullptr;         // not owned
  TObject* FData = nullptr;           // a payload not owned
  TRefCountedObj* FHolder = nullptr;  // the shared holder of an owned payload
  bool FOwnsData = false;             // FHolder is set
  TEventParameters FParameters;
};

// True for a payload that is an enumerable of entries (a list of entries or any other).
bool IsEntryEnumerable(const TObject* object);

// A subscriber: an object and a function called with it. Handlers are ordered by the
// object's address, then the function's; every empty handler (no function) is equal to the
// others and sorts first.
//
//   auto handler = TDataEventNotify::Of<&TView::OnStoreEvent>(&view);
//   store.EventsSubscribe(handler);
struct TDataEventNotify {
  using Function = void (*)(void* object, const TDataEventRecord& event);

  void* FObject = nullptr;
  Function FCode = nullptr;

  // A handler calling (object->*Method)(event).
  template <auto Method, typename C>
  static TDataEventNotify Of(C* object) {
    return {object, [](void* o, const TDataEventRecord& e) { (static_cast<C*>(o)->*Method)(e); }};
  }

  explicit operator bool() const { return FCode != nullptr; }
  void operator()(const TDataEventRecord& event) const { FCode(FObject, event); }

  friend std::strong_ordering operator<=>(const TDataEventNotify& a, const TDataEventNotify& b);
  friend bool operator==(const TDataEventNotify& a, const TDataEventNotify& b) {
    return std::is_eq(a <=> b);
  }
};

}  // namespace ds
