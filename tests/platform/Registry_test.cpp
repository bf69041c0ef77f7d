/*
 * Checks that SplitRegistryKey splits a backslash-separated key into its parts. It returns nullopt
 * for a key with an empty part, a part that starts with a dot, a slash, a control byte, a part
 * over the length limit or too many levels.
 */
#include "platform/Registry.h"

#include <gtest/gtest.h>

namespace ds {
namespace {

TEST(SplitRegistryKey, AcceptsKeyPathsAndRefusesWhatCouldLeaveTheRoot) {
  using Parts = std::vector<std::string>;
  struct Case {
    std::string key;
    std::optional<Parts> expected;
  };
  // long_part is exactly kMaxRegistryComponentLength bytes and is accepted; adding one more 'k'
  // makes the key refused.
  const std::string long_part(kMaxRegistryComponentLength, 'k');
  std::string deep;
  // The loop runs kMaxRegistryKeyDepth + 1 times, so deep holds one part more than the depth
  // limit. Its trailing backslash alone would be accepted.
  for (size_t i = 0; i <= kMaxRegistryKeyDepth; ++i) deep += "k\\";
  const Case cases[] = {
      {"", Parts{}},
      {"\\", Parts{}},
      {"Software", Parts{"Software"}},
      {"Software\\Pellium\\driveserver\\", Parts{"Software", "Pellium", "driveserver"}},
      {"SYSTEM\\CurrentControlSet\\Services\\ds srv",
       Parts{"SYSTEM", "CurrentControlSet", "Services", "ds srv"}},
      {"A\\" + long_part, Parts{"A", long_part}},
      {"a..b\\x.", Parts{"a..b", "x."}},
      {"..", std::nullopt},
      {"Software\\..\\..\\etc", std::nullopt},
      {"Software\\.", std::nullopt},
      {"Software\\.values", std::nullopt},
      {"\\Software", std::nullopt},
      {"Software\\\\Pellium", std::nullopt},
      {"Software\\\\", std::nullopt},
      {"a/b", std::nullopt},
      {"/etc", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"tab\there", std::nullopt},
      {"A\\" + long_part + "k", std::nullopt},
      {deep, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Comparing the optionals checks both refusal and the exact parts. An empty key or a lone
    // backslash gives an empty list, not a refusal.
    EXPECT_EQ(SplitRegistryKey(c.key), c.expected);
  }
}

}  // namespace
}  // namespace ds
