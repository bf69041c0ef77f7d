// The per-address budget on an injected clock: what one address may take, what comes back,
// and what a flood of addresses can and cannot do to it.
#include "protocol/transport/AddressBudget.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ds {
namespace {

constexpr uint64_t kStart = 1'000'000;
constexpr uint32_t kA = 0x0A000001;

int Takes(AddressBudget& budget, uint32_t address, uint64_t now, int most = 1000) {
  int taken = 0;
  while (taken < most && budget.Take(address, now)) ++taken;
  return taken;
}

TEST(AddressBudget, AnAddressTakesItsBurstThenOneEachRefill) {
  AddressBudget budget({.burst = 8, .refill_ms = 2000});
  EXPECT_FALSE(budget.Spent(kA, kStart));
  EXPECT_EQ(Takes(budget, kA, kStart), 8);
  EXPECT_TRUE(budget.Spent(kA, kStart));
  EXPECT_EQ(Takes(budget, 0x0A000002, kStart), 8) << "another address has its own";
  EXPECT_EQ(Takes(budget, kA, kStart + 1999), 0);
  EXPECT_EQ(Takes(budget, kA, kStart + 2000), 1);
  // Time spent asking is no time refilled: one every refill, however often it is asked.
  int taken = 0;
  for (uint64_t ms = 2001; ms <= 20000; ++ms) taken += Takes(budget, kA, kStart + ms);
  EXPECT_EQ(taken, 9);
  // A quiet address is whole again, and no more.
  EXPECT_EQ(Takes(budget, kA, kStart + 1'000'000), 8);
}

TEST(AddressBudget, AFloodOfOtherAddressesRenewsNoBudgetAndStaysBounded) {
  AddressBudget budget({.burst = 4, .refill_ms = 1000, .max_addresses = 2048});
  EXPECT_EQ(Takes(budget, kA, kStart), 4);
  // 100,000 other addresses, each spending its budget, within the refill of kA's.
  for (uint32_t i = 0; i < 100000; ++i) {
    Takes(budget, 0x0B000000 + i, kStart + i / 200);
    ASSERT_LE(budget.Tracked(), 2048u);
  }
  EXPECT_TRUE(budget.Spent(kA, kStart + 499)) << "its entry was kept";
  // While the table is full of addresses spending theirs, a new one is given nothing.
  EXPECT_FALSE(budget.Take(0x0C000001, kStart + 499));
  // Those refilled are dropped when room is needed.
  EXPECT_TRUE(budget.Take(0x0C000001, kStart + 100000));
}

// A full table that a flood left with entries still spending theirs is looked through again
// once they are whole: new addresses are not refused for good.
TEST(AddressBudget, AFullTableIsLookedThroughAgainOnceItsEntriesAreWhole) {
  AddressBudget budget({.burst = 2, .refill_ms = 1000, .max_addresses = 2048});
  for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(Takes(budget, 0x0B000000 + i, kStart), 2);
  ASSERT_EQ(budget.Tracked(), 2048u);
  // A second on, each has one back and none is whole: the table stays full.
  EXPECT_FALSE(budget.Take(kA, kStart + 1000));
  EXPECT_TRUE(budget.Spent(kA, kStart + 1000));
  // Long after, every entry is whole: a new address has its budget.
  EXPECT_TRUE(budget.Take(kA, kStart + 100000));
  EXPECT_FALSE(budget.Spent(0x0C000001, kStart + 100000));
  EXPECT_LT(budget.Tracked(), 2048u);
}

// The stated rate holds to the unit however often an address asks: a refill that is not a
// whole number of units a millisecond keeps its remainder instead of rounding it away.
TEST(AddressBudget, TheStatedRateHoldsToTheUnitHoweverOftenAnAddressAsks) {
  struct Case {
    const char* what;
    LimitRow row;
    uint64_t every_ms;  // the address asks this often, for one unit at a time
  };
  for (const Case& c : {
           Case{"bytes every millisecond", {.burst = 49152, .refill = 16384, .refill_ms = 1000}, 1},
           Case{"bytes every 7 ms", {.burst = 49152, .refill = 16384, .refill_ms = 1000}, 7},
           Case{"3 in 7 ms, asked every ms", {.burst = 10, .refill = 3, .refill_ms = 7}, 1},
           Case{"test time", {.burst = 10000, .refill = 10000, .refill_ms = 60000}, 1},
       }) {
    SCOPED_TRACE(c.what);
    AddressBudget budget(c.row);
    ASSERT_EQ(budget.Take(kA, kStart, c.row.burst).taken, true);
    constexpr uint64_t kRunMs = 10'000;
    int64_t taken = 0;
    for (uint64_t ms = c.every_ms; ms <= kRunMs; ms += c.every_ms) {
      while (budget.Take(kA, kStart + ms, 16)) taken += 16;
      while (budget.Take(kA, kStart + ms)) ++taken;
    }
    const uint64_t last = kRunMs / c.every_ms * c.every_ms;
    EXPECT_EQ(taken,
              static_cast<int64_t>(last * static_cast<uint64_t>(c.row.refill) / c.row.refill_ms));
  }
}

// What a test gives back returns to the budget, and time over is charged below nothing: the
// address then takes nothing, not even nothing, until the refill has covered it.
TEST(AddressBudget, GivenBackAndChargedBeyondTheBudget) {
  AddressBudget budget({.burst = 100, .refill = 100, .refill_ms = 1000});
  ASSERT_TRUE(budget.Take(kA, kStart, 80));
  budget.Give(kA, 30, kStart);
  EXPECT_EQ(budget.Left(kA, kStart), 50);
  budget.Give(kA, 1000, kStart);
  EXPECT_EQ(budget.Left(kA, kStart), 100) << "never beyond the whole budget";
  ASSERT_TRUE(budget.Take(kA, kStart, 100));
  budget.Give(kA, -50, kStart);
  EXPECT_EQ(budget.Left(kA, kStart), -50);
  EXPECT_FALSE(budget.Take(kA, kStart + 499, 0));
  EXPECT_TRUE(budget.Take(kA, kStart + 500, 0));
  // The first refusal since a take is the one a log line is written for.
  const AddressBudget::Taken first = budget.Take(kA, kStart + 500, 1);
  EXPECT_FALSE(first.taken);
  EXPECT_TRUE(first.first_refusal);
  EXPECT_FALSE(budget.Take(kA, kStart + 500, 1).first_refusal);
  EXPECT_TRUE(budget.Take(kA, kStart + 510, 1));
  EXPECT_TRUE(budget.Take(kA, kStart + 510, 1).first_refusal);
}

}  // namespace
}  // namespace ds
