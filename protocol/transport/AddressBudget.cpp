#include "protocol/transport/AddressBudget.h"

#include <algorithm>
#include <iterator>

namespace ds {

bool AddressBudget::Refill(Entry& entry, uint64_t now) const {
  if (entry.left >= FLimits.burst) return true;
  if (now <= entry.at_ms) return false;
  const uint64_t back = (now - entry.at_ms) / FLimits.refill_ms;
  if (back >= static_cast<uint64_t>(FLimits.burst - entry.left)) {
    entry.left = FLimits.burst;
    entry.at_ms = now;
    return true;
  }
  entry.left += static_cast<int32_t>(back);
  entry.at_ms += back * FLimits.refill_ms;
  return false;
}

void AddressBudget::Prune(uint64_t now) {
  // A full table is looked through at most once per refill: a flood of new addresses must not
  // make every request walk it.
  const bool full = FEntries.size() >= FLimits.max_addresses;
  if (FEntries.size() < FPruneAt || (full && now < FPrunedAtMs + FLimits.refill_ms)) return;
  for (auto it = FEntries.begin(); it != FEntries.end();)
    it = Refill(it->second, now) ? FEntries.erase(it) : std::next(it);
  // Never past the most the table holds: a full table is looked through again.
  FPruneAt = std::min(FLimits.max_addresses, std::max<size_t>(1024, 2 * FEntries.size()));
  FPrunedAtMs = now;
}

AddressBudget::Entry* AddressBudget::Find(uint32_t address, uint64_t now) {
  if (auto it = FEntries.find(address); it != FEntries.end()) return &it->second;
  Prune(now);
  if (FEntries.size() >= FLimits.max_addresses) return nullptr;
  return &FEntries.try_emplace(address, Entry{FLimits.burst, now}).first->second;
}

bool AddressBudget::Take(uint32_t address, uint64_t now) {
  std::scoped_lock lock(FLock);
  Entry* entry = Find(address, now);
  if (entry == nullptr) return false;
  Refill(*entry, now);
  if (entry->left <= 0) return false;
  if (entry->left-- == FLimits.burst) entry->at_ms = now;  // the refill counts from the first
  return true;
}

bool AddressBudget::Spent(uint32_t address, uint64_t now) {
  std::scoped_lock lock(FLock);
  auto it = FEntries.find(address);
  if (it == FEntries.end()) {
    // A new address has its whole budget, unless the table has no room for it.
    Prune(now);
    return FEntries.size() >= FLimits.max_addresses;
  }
  Refill(it->second, now);
  return it->second.left <= 0;
}

size_t AddressBudget::Tracked() const {
  std::scoped_lock lock(FLock);
  return FEntries.size();
}

}  // namespace ds
