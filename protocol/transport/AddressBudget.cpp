#include "protocol/transport/AddressBudget.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace ds {

bool AddressBudget::Refill(Entry& entry, uint64_t now) const {
  const int64_t whole = Whole();
  if (entry.parts >= whole) {
    entry.at_ms = std::max(entry.at_ms, now);
    return true;
  }
  // A time before the entry's (another thread read the clock first) gives nothing.
  if (now <= entry.at_ms) return false;
  // No more than a whole budget comes back, so the product cannot overflow.
  const auto fill_ms =
      static_cast<uint64_t>((whole - entry.parts) / std::max<int64_t>(FRow.refill, 1) + 1);
  const uint64_t elapsed = std::min(now - entry.at_ms, fill_ms);
  entry.parts = std::min(whole, entry.parts + static_cast<int64_t>(elapsed) * FRow.refill);
  entry.at_ms = now;
  return entry.parts >= whole;
}

void AddressBudget::Prune(uint64_t now) {
  // A full table is looked through at most once per refill: a flood of new addresses must not
  // make every request walk it.
  const bool full = FEntries.size() >= FRow.max_addresses;
  if (FEntries.size() < FPruneAt || (full && now < FPrunedAtMs + FRow.refill_ms)) return;
  for (auto it = FEntries.begin(); it != FEntries.end();)
    it = Refill(it->second, now) ? FEntries.erase(it) : std::next(it);
  // Never past the most the table holds: a full table is looked through again.
  FPruneAt = std::min(FRow.max_addresses, std::max<size_t>(1024, 2 * FEntries.size()));
  FPrunedAtMs = now;
}

AddressBudget::Entry* AddressBudget::Find(uint32_t address, uint64_t now) {
  if (auto it = FEntries.find(address); it != FEntries.end()) return &it->second;
  Prune(now);
  if (FEntries.size() >= FRow.max_addresses) return nullptr;
  return &FEntries.try_emplace(address, Entry{Whole(), now, false}).first->second;
}

AddressBudget::Taken AddressBudget::Take(uint32_t address, uint64_t now, int64_t amount) {
  MutexLock lock(FLock);
  Entry* entry = Find(address, now);
  if (entry == nullptr) return {};
  Refill(*entry, now);
  const int64_t parts = amount * static_cast<int64_t>(FRow.refill_ms);
  // Nothing is taken from a budget charged beyond its whole, not even nothing.
  if (entry->parts < parts || entry->parts < 0) {
    return {.taken = false, .first_refusal = !std::exchange(entry->refused, true)};
  }
  entry->parts -= parts;
  entry->refused = false;
  return {.taken = true};
}

void AddressBudget::Give(uint32_t address, int64_t amount, uint64_t now) {
  MutexLock lock(FLock);
  Entry* entry = Find(address, now);
  if (entry == nullptr) return;
  entry->parts = std::min(Whole(), entry->parts + amount * static_cast<int64_t>(FRow.refill_ms));
}

int64_t AddressBudget::Left(uint32_t address, uint64_t now) {
  MutexLock lock(FLock);
  auto it = FEntries.find(address);
  if (it == FEntries.end()) {
    // A new address has its whole budget, unless the table has no room for it.
    Prune(now);
    return FEntries.size() >= FRow.max_addresses ? 0 : FRow.burst;
  }
  Refill(it->second, now);
  const auto ms = static_cast<int64_t>(FRow.refill_ms);
  // Whole units, rounded towards minus infinity: a part of one is not there yet.
  return it->second.parts >= 0 ? it->second.parts / ms : -((-it->second.parts + ms - 1) / ms);
}

size_t AddressBudget::Tracked() const {
  MutexLock lock(FLock);
  return FEntries.size();
}

}  // namespace ds
