#pragma once
// Helpers for the data-store tests: entries made in one line, a subscriber that records what
// it was sent, and a registry with a hand-driven clock and no timer thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"
#include "entries/events/DataEvents.h"
#include "entries/store/DataStorage.h"
#include "entries/store/DataStores.h"
#include "tests/support/ManualClock.h"

namespace ds::store_testing {

// A new actual entry (not yet owned by any store) under parent.
inline std::unique_ptr<TActualEntry> MakeEntry(TDataEntry* parent, const std::string& name,
                                               TDataStatuses status = {}) {
  auto entry = NewActualEntry<TActualEntry>(parent, name);
  entry->SetStatus(status);
  return entry;
}

// Adds the entries, which the store owns from then on; returns the raw pointers.
inline std::vector<TDataEntry*> AddAll(TDataStore& store,
                                       std::vector<std::unique_ptr<TActualEntry>> entries) {
  TListOfEntries list;
  std::vector<TDataEntry*> raw;
  for (auto& e : entries) {
    raw.push_back(e.get());
    list.Add(e.release());
  }
  store.Add(&list);
  return raw;
}

// Adds one entry the store will own.
inline TDataEntry* AddOne(TDataStore& store, TDataEntry* parent, const std::string& name,
                          TDataStatuses status = {}) {
  auto entry = MakeEntry(parent, name, status);
  TDataEntry* raw = entry.get();
  TListOfEntries list;
  list.Add(entry.release());
  store.Add(&list);
  return raw;
}

// Adds an entry made elsewhere, which the store owns from then on.
template <typename T>
T* Adopt(TDataStore& store, std::unique_ptr<T> entry) {
  T* raw = entry.get();
  TListOfEntries list;
  list.Add(entry.release());
  store.Add(&list);
  return raw;
}

// One event as a subscriber saw it.
struct SeenEvent {
  TEventType kind;
  TObject* sender;
  std::vector<TDataEntry*> entries;  // the payload's entries, in order
  TEventParameters parameters;
  bool had_payload;
};

// Records every event it is given; safe from any thread.
class Recorder {
 public:
  void OnEvent(const TDataEventRecord& event) {
    SeenEvent seen{
        event.EventType(), event.Sender(), {}, event.Parameters(), event.Data() != nullptr};
    if (auto* entry = dynamic_cast<TDataEntry*>(event.Data())) {
      seen.entries.push_back(entry);
    } else if (auto* list = dynamic_cast<TEnumerable<TDataEntry*>*>(event.Data())) {
      for (TDataEntry* e : *list) seen.entries.push_back(e);
    }
    std::scoped_lock lock(FLock);
    FEvents.push_back(std::move(seen));
    FChanged.notify_all();
  }
  TDataEventNotify Handler() { return TDataEventNotify::Of<&Recorder::OnEvent>(this); }
  std::vector<SeenEvent> Events() const {
    std::scoped_lock lock(FLock);
    return FEvents;
  }
  std::vector<TEventType> Kinds() const {
    std::scoped_lock lock(FLock);
    std::vector<TEventType> kinds;
    for (const SeenEvent& e : FEvents) kinds.push_back(e.kind);
    return kinds;
  }
  void Reset() {
    std::scoped_lock lock(FLock);
    FEvents.clear();
  }
  // Waits until at least count events arrived.
  void WaitFor(size_t count) {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [&] { return FEvents.size() >= count; });
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<SeenEvent> FEvents;
};

using ds::testing::ManualClock;

// A registry with its own clock, no timer thread and the store class registered.
inline std::unique_ptr<TDataStores> ManualRegistry(ManualClock& clock) {
  auto registry =
      std::make_unique<TDataStores>(TDataStores::Options{.clock = &clock, .start_timer = false});
  registry->RegisterDataStore(TDataStore::StaticClass(), "", "");
  return registry;
}

}  // namespace ds::store_testing
