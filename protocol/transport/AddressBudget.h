#pragma once
// AddressBudget: the one bucket of every per-address limit: what each sender address may take
// of one thing (refused requests, answer bytes, speed-test time): a burst at once, then the
// refill, evenly, every refill_ms. Safe from any thread.
//   AddressBudget refusals({.name = "refusals", .burst = 16, .refill = 1, .refill_ms = 100});
//   if (!refusals.Take(peer.ip, now)) return;   // past its budget: dropped unanswered
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "foundation/core/Mutex.h"

namespace ds {

// One row of a limits table: unit of one thing an address may take, burst at once and refill
// more every refill_ms, evenly (a part of refill_ms gives its part of refill, kept to the
// unit: what comes back is never rounded away). A new per-address limit is one row.
struct LimitRow {
  const char* name = "";
  int64_t burst = 16;  // taken at once by an address that took none for a while
  int64_t refill = 1;  // comes back every refill_ms, up to burst
  uint64_t refill_ms = 100;
  const char* unit = "requests";
  size_t max_addresses = 65536;  // addresses followed at once; beyond, a new one gets nothing
};

// An address without an entry has its whole budget. Entries refilled to the whole budget are
// dropped once the table has grown; one that is not stays until it is, so that no flood from
// other addresses renews it. While max_addresses entries are spending theirs, a new address
// is given nothing: a flood of forged addresses does not grow the table without bound.
// FLock guards the entries; it is taken alone (a caller may hold its own lock around a call).
class AddressBudget {
 public:
  // What Take found: whether the amount was taken, and, when it was not, whether this is the
  // first refusal since the address last took something (the one a log line is written for).
  struct Taken {
    bool taken = false;
    bool first_refusal = false;
    explicit operator bool() const { return taken; }
  };

  explicit AddressBudget(LimitRow row = {}) : FRow(row) {}

  // Takes amount from address's budget at now, when all of it is left.
  Taken Take(uint32_t address, uint64_t now, int64_t amount = 1);
  // Gives amount back to address (a negative amount charges it, below nothing if need be);
  // never beyond the whole budget. It counts as of the address's last look (the take of what
  // is given back or charged), so the refill since then is not lost to a budget held whole.
  void Give(uint32_t address, int64_t amount, uint64_t now);
  // What address has left at now, in whole units (nothing is taken); negative when charged
  // beyond its budget.
  int64_t Left(uint32_t address, uint64_t now);
  // Whether address has nothing left at now (nothing is taken).
  bool Spent(uint32_t address, uint64_t now) { return Left(address, now) < 1; }
  // Addresses followed now.
  size_t Tracked() const;
  const LimitRow& Row() const { return FRow; }

 private:
  // An address's budget in parts of a unit: refill_ms parts make one unit, and each
  // millisecond gives refill parts, so the refill is exact.
  struct Entry {
    int64_t parts = 0;
    uint64_t at_ms = 0;    // refilled up to here
    bool refused = false;  // refused since it last took something
  };
  int64_t Whole() const { return FRow.burst * static_cast<int64_t>(FRow.refill_ms); }
  // Adds what came back since entry.at_ms; whether the entry is whole again.
  bool Refill(Entry& entry, uint64_t now) const;
  // Drops the entries refilled whole once the table has grown to FPruneAt; when it is full,
  // once per refill at most.
  void Prune(uint64_t now) DS_REQUIRES(FLock);
  // address's entry, made whole when there is room; null when there is none.
  Entry* Find(uint32_t address, uint64_t now) DS_REQUIRES(FLock);

  const LimitRow FRow;
  mutable Mutex FLock;
  std::unordered_map<uint32_t, Entry> FEntries DS_GUARDED_BY(FLock);
  size_t FPruneAt DS_GUARDED_BY(FLock) = 1024;    // the size at which whole entries are dropped
  uint64_t FPrunedAtMs DS_GUARDED_BY(FLock) = 0;  // the last time a full table was looked through
};

}  // namespace ds
