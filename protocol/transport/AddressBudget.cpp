#include "protocol/transport/AddressBudget.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace ds {

bool Bucket::Refill(const LimitRow& row, uint64_t now) {
  const int64_t whole = Whole(row);
  if (FParts >= whole) {
    FAtMs = std::max(FAtMs, now);
    return true;
  }
  if (now <= FAtMs) return false;
  // No more than a whole budget comes back, so the product cannot overflow.
  const auto fill_ms =
      static_cast<uint64_t>((whole - FParts) / std::max<int64_t>(row.refill, 1) + 1);
  const uint64_t elapsed = std::min(now - FAtMs, fill_ms);
  FParts = std::min(whole, FParts + static_cast<int64_t>(elapsed) * row.refill);
  FAtMs = now;
  return FParts >= whole;
}

bool Bucket::Has(const LimitRow& row, int64_t amount, uint64_t now) {
  Refill(row, now);
  return FParts >= 0 && FParts >= amount * static_cast<int64_t>(row.refill_ms);
}

bool Bucket::Take(const LimitRow& row, int64_t amount, uint64_t now) {
  if (!Has(row, amount, now)) return false;
  FParts -= amount * static_cast<int64_t>(row.refill_ms);
  return true;
}

void Bucket::Give(const LimitRow& row, int64_t amount) {
  FParts = std::min(Whole(row), FParts + amount * static_cast<int64_t>(row.refill_ms));
}

int64_t Bucket::Left(const LimitRow& row, uint64_t now) {
  Refill(row, now);
  const auto ms = static_cast<int64_t>(row.refill_ms);
  return FParts >= 0 ? FParts / ms : -((-FParts + ms - 1) / ms);
}

void AddressBudget::Prune(uint64_t now) {
  // A full table is looked through at most once per refill: a flood of new addresses must not
  // make every request walk it.
  const bool full = FEntries.size() >= FRow.max_addresses;
  if (FEntries.size() < FPruneAt || (full && now < FPrunedAtMs + FRow.refill_ms)) return;
  for (auto it = FEntries.begin(); it != FEntries.end();)
    it = it->second.budget.Refill(FRow, now) ? FEntries.erase(it) : std::next(it);
  // Never past the most the table holds: a full table is looked through again.
  FPruneAt = std::min(FRow.max_addresses, std::max<size_t>(1024, 2 * FEntries.size()));
  FPrunedAtMs = now;
}

AddressBudget::Entry* AddressBudget::Find(uint32_t address, uint64_t now) {
  if (auto it = FEntries.find(address); it != FEntries.end()) return &it->second;
  Prune(now);
  if (FEntries.size() >= FRow.max_addresses) return nullptr;
  return &FEntries.try_emplace(address, Entry{Bucket(FRow, now)}).first->second;
}

AddressBudget::Taken AddressBudget::Take(uint32_t address, uint64_t now, int64_t amount) {
  MutexLock lock(FLock);
  Entry* entry = Find(address, now);
  if (entry == nullptr) return {};
  if (!entry->budget.Take(FRow, amount, now))
    return {.taken = false, .first_refusal = !std::exchange(entry->refused, true)};
  entry->refused = false;
  return {.taken = true};
}

void AddressBudget::Give(uint32_t address, int64_t amount, uint64_t now) {
  MutexLock lock(FLock);
  if (Entry* entry = Find(address, now)) entry->budget.Give(FRow, amount);
}

int64_t AddressBudget::Left(uint32_t address, uint64_t now) {
  MutexLock lock(FLock);
  auto it = FEntries.find(address);
  if (it == FEntries.end()) {
    // A new address has its whole budget, unless the table has no room for it.
    Prune(now);
    return FEntries.size() >= FRow.max_addresses ? 0 : FRow.burst;
  }
  return it->second.budget.Left(FRow, now);
}

size_t AddressBudget::Tracked() const {
  MutexLock lock(FLock);
  return FEntries.size();
}

}  // namespace ds
