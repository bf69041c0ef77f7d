#pragma once
// AddressBudget: how many requests of one sort (refused ones, say) each sender address may have
// served: a few at once, then one more every while. Safe from any thread.
//   AddressBudget refusals({.burst = 16, .refill_ms = 100});
//   if (!refusals.Take(peer.ip, now)) return;   // past its budget: dropped unanswered
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace ds {

struct AddressBudgetLimits {
  int32_t burst = 16;            // taken at once by an address that took none for a while
  uint64_t refill_ms = 100;      // one more comes back this often, up to burst
  size_t max_addresses = 65536;  // addresses followed at once; beyond, a new one gets nothing
};

// An address without an entry has its whole budget. Entries refilled to the whole budget are
// dropped once the table has grown; one that is not stays until it is, so that no flood from
// other addresses renews it. While max_addresses entries are spending theirs, a new address
// is given nothing: a flood of forged addresses does not grow the table without bound.
class AddressBudget {
 public:
  explicit AddressBudget(AddressBudgetLimits limits = {}) : FLimits(limits) {}

  // Takes one from address's budget at now; false when nothing is left.
  bool Take(uint32_t address, uint64_t now);
  // Whether address has nothing left at now (nothing is taken).
  bool Spent(uint32_t address, uint64_t now);
  // Addresses followed now.
  size_t Tracked() const;

 private:
  struct Entry {
    int32_t left = 0;
    uint64_t at_ms = 0;  // when the next one comes back counts from here
  };
  // Adds what came back since entry.at_ms; whether the entry is whole again.
  bool Refill(Entry& entry, uint64_t now) const;
  // Drops the entries refilled whole once the table has grown to FPruneAt; when it is full,
  // once per refill at most.
  void Prune(uint64_t now);
  // address's entry, made when there is room; null when there is none.
  Entry* Find(uint32_t address, uint64_t now);

  const AddressBudgetLimits FLimits;
  mutable std::mutex FLock;  // guards the fields below
  std::unordered_map<uint32_t, Entry> FEntries;
  size_t FPruneAt = 1024;    // the size at which whole entries are dropped
  uint64_t FPrunedAtMs = 0;  // the last time a full table was looked through
};

}  // namespace ds
