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

}  // namespace
}  // namespace ds
