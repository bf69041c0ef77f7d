#include "foundation/text/Format.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>

namespace ds {
namespace {

// Text read at run time cannot become a format: it does not even convert.
static_assert(!std::is_constructible_v<FormatText, std::string>);
static_assert(!std::is_constructible_v<FormatText, std::string_view>);
static_assert(!std::is_convertible_v<const std::string&, FormatText>);

constexpr const char* kNamedFormat = "%s_%4.4d%s";

TEST(Format, SprintfTakesConstantFormatsOnly) {
  struct Case {
    std::string got, expected;
  };
  const std::string outside = "%s%n%d";
  for (const Case& c : {
           Case{Sprintf("%4.4d", 1), "0001"}, Case{Sprintf("%.8X", 0xABCu), "00000ABC"},
           Case{Sprintf("%2.2d:%2.2d", uint64_t{5}, 12), "05:12"},
           Case{Sprintf("%0.2f KB", 1.5), "1.50 KB"},
           Case{Sprintf(kNamedFormat, std::string("run"), 2, ".txt"), "run_0002.txt"},
           Case{Sprintf("[%s]", outside), "[%s%n%d]"},  // outside text only as an argument
       }) {
    EXPECT_EQ(c.got, c.expected);
  }
  EXPECT_THROW(Sprintf("%s and %s", "one"), fmt::format_error);
}

}  // namespace
}  // namespace ds
