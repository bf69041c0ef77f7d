/*
 * Checks that FakeRegistry matches keys and value names without regard to case and keeps the two
 * roots apart. It keeps each value's type, so a read of another type gives nullopt, and it counts
 * writes.
 */
#include "platform/fake/FakeRegistry.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(FakeRegistry, KeepsTypesFoldsCaseAndCountsWrites) {
  FakeRegistry registry;
  const auto user = RegistryRoot::kCurrentUser;
  EXPECT_FALSE(registry.KeyExists(user, "Software\\Pellium"));
  ASSERT_TRUE(
      registry.WriteValue(user, "Software\\Pellium\\App", "N", RegistryValue::Integer(-1)).ok());
  // This path differs from the first write only in case, so value T lands in the same key as N.
  ASSERT_TRUE(
      registry.WriteValue(user, "software\\pellium\\app", "T", RegistryValue::Text("x")).ok());
  EXPECT_TRUE(registry.KeyExists(user, "SOFTWARE\\Pellium"));
  EXPECT_FALSE(registry.KeyExists(RegistryRoot::kLocalMachine, "Software"));
  EXPECT_EQ(registry.ReadInteger(user, "Software\\Pellium\\App", "n"), -1);
  EXPECT_EQ(registry.ReadString(user, "Software\\Pellium\\App", "N"), std::nullopt);
  EXPECT_EQ(registry.ReadString(user, "Software\\Pellium\\APP", "t"), "x");
  EXPECT_EQ(registry.ReadBinary(user, "Software\\Pellium\\App", "T"), std::nullopt);
  // A key with a ".." part is refused. WriteCount still reaches 3 with only two values stored, so
  // the refused write is counted as well.
  EXPECT_FALSE(registry.WriteValue(user, "..\\x", "N", RegistryValue::Integer(1)).ok());
  EXPECT_EQ(registry.WriteCount(), 3);
}

}  // namespace
}  // namespace ds
