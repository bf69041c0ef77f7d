#pragma once
// Bucket and AddressBudget: the one bucket of every per-address limit, and the table of one
// bucket per sender address: what each address may take of one thing (refused requests,
// answer bytes, speed-test time, log lines): a burst at once, then the refill, evenly, every
// refill_ms. AddressBudget is safe from any thread; a Bucket is its owner's to lock.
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
  const char* name = "";  // what is limited, for the one who reads the table
  int64_t burst = 16;     // taken at once by an address that took none for a while
  int64_t refill = 1;     // comes back every refill_ms, up to burst
  uint64_t refill_ms = 100;
  const char* unit = "requests";  // what burst and refill count
  size_t max_addresses = 65536;   // addresses followed at once; beyond, a new one gets nothing
};

// The budget of one row for one taker (an address, a kind of log line): parts of a unit,
// refill_ms parts to the unit, refilled by refill parts each millisecond up to the burst, so
// that the refill is exact and no remainder is rounded away. The row is passed to each call
// (the bucket does not keep it) and must be the same every time; the caller locks.
//   Bucket bucket(row, now);
//   if (bucket.Take(row, line_bytes, now)) Write(line);
class Bucket {
 public:
  // A whole budget at now.
  Bucket(const LimitRow& row, uint64_t now) : FParts(Whole(row)), FAtMs(now) {}

  // Adds what came back up to now; whether the budget is whole. A time before the last
  // (another thread read the clock first) gives nothing.
  bool Refill(const LimitRow& row, uint64_t now);
  // Whether amount units are left at now (nothing is taken). A budget charged below nothing
  // has nothing left, not even nothing.
  bool Has(const LimitRow& row, int64_t amount, uint64_t now);
  // Takes amount units at now when all of them are left.
  bool Take(const LimitRow& row, int64_t amount, uint64_t now);
  // Gives amount units back (a negative amount charges them, below nothing if need be), never
  // beyond the whole budget.
  void Give(const LimitRow& row, int64_t amount);
  // Whole units left at now, rounded towards minus infinity: a part of one is not there yet.
  int64_t Left(const LimitRow& row, uint64_t now);

  static int64_t Whole(const LimitRow& row) {
    return row.burst * static_cast<int64_t>(row.refill_ms);
  }

 private:
  int64_t FParts;
  uint64_t FAtMs;  // refilled up to here
};

// The most a row's taker can take in any one second: its burst and a second's refill (in
// whole units, rounded down).
inline int64_t PerSecondAtMost(const LimitRow& row) {
  return row.burst + row.refill * 1000 / static_cast<int64_t>(row.refill_ms);
}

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
  struct Entry {
    Bucket budget;
    bool refused = false;  // refused since it last took something
  };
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
