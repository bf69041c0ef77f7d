/*
 * Checks FormatChecked, which renders a printf-style format with a span of FormatArg values and
 * either returns the text or raises EConvertError. Two tables pair a format and its arguments with
 * the exact expected text or the exact error message. A seeded random run then feeds short format
 * texts built from specifier characters, to show that every input either formats within a size
 * bound or raises that error. The tests share no state: each call gets its own format and argument
 * span.
 */
#include "foundation/text/CheckedFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "foundation/core/Exceptions.h"

namespace ds {
namespace {

// The declared argument width, not its value, sets the unsigned reinterpretation: %x on int32_t -1
// gives eight hex digits, while on int64_t -1 it gives sixteen. %n groups thousands and defaults
// to two decimals, and -0.004 at two decimals prints without a minus sign. %1:s picks the argument
// by index, and %* takes the width from the argument before the value.
TEST(CheckedFormat, SpecifiersGiveThePlatformTexts) {
  struct Case {
    std::string format;
    std::vector<FormatArg> args;
    std::string expected;
  };
  const std::string text = "abcdef";
  const std::vector<Case> cases = {
      {"%d", {int64_t{42}}, "42"},
      {"%5d|", {int32_t{42}}, "   42|"},
      {"%-5d|", {int32_t{42}}, "42   |"},
      {"%.4d", {int32_t{42}}, "0042"},
      {"%.3d", {int32_t{-7}}, "-007"},
      {"%d", {std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {"%d", {std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {"%u", {int32_t{-1}}, "4294967295"},
      {"%x", {int32_t{-1}}, "FFFFFFFF"},
      {"%x", {int64_t{-1}}, "FFFFFFFFFFFFFFFF"},
      {"0x%x", {int64_t{200}}, "0xC8"},
      {"%.4x", {int32_t{10}}, "000A"},
      {"%s", {text}, "abcdef"},
      {"%.2s", {text}, "ab"},
      {"[%8s]", {text}, "[  abcdef]"},
      {"%n", {1234567.0}, "1,234,567.00"},
      {"%.0n", {1234567.0}, "1,234,567"},
      {"%.0n", {0.5}, "1"},
      {"%2.4n", {1234.56789L}, "1,234.5679"},
      {"%2.2n", {-0.004}, "0.00"},
      {"%2.6n", {-1234567.125}, "-1,234,567.125000"},
      {"%.2f", {0.125}, "0.13"},
      {"%.2f", {9.999}, "10.00"},
      {"%f", {-2.5}, "-2.50"},
      {"%.1f", {0.001}, "0.0"},
      {"%e", {1500.0}, "1.50000000000000E+003"},
      {"%.3e", {-0.00125}, "-1.25E-003"},
      {"%g", {0.1}, "0.1"},
      {"%n", {std::numeric_limits<double>::infinity()}, "INF"},
      {"100%% of %s", {text}, "100% of abcdef"},
      {"%1:s-%0:s", {"a", "b"}, "b-a"},
      {"%*d|", {int32_t{4}, int32_t{7}}, "   7|"},
      {"%D and %X", {int32_t{1}, int32_t{255}}, "1 and FF"},
  };
  // SCOPED_TRACE labels any failing expectation with the format, so the table row can be found
  // from the test output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatChecked(c.format, std::span<const FormatArg>(c.args)), c.expected);
  }
}

// The message quotes the whole format text, not just the bad specifier, as the four-specifier row
// with one argument shows; widths and precisions past the allowed bound are rejected like type
// mismatches.
TEST(CheckedFormat, MismatchesRaiseTheConversionErrorAndNeverReachUndefinedBehaviour) {
  struct Case {
    std::string format;
    std::vector<FormatArg> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"%d", {"text"}, "Format '%d' invalid or incompatible with argument"},
      {"%s", {int64_t{1}}, "Format '%s' invalid or incompatible with argument"},
      {"%n", {int64_t{1}}, "Format '%n' invalid or incompatible with argument"},
      {"%x", {1.5}, "Format '%x' invalid or incompatible with argument"},
      {"%d %d", {int64_t{1}}, "No argument for format '%d %d'"},
      {"%s%s%s%n", {"a"}, "No argument for format '%s%s%s%n'"},
      {"%2:d", {int64_t{1}}, "No argument for format '%2:d'"},
      {"50%", {}, "Format '50%' invalid or incompatible with argument"},
      {"%q", {int64_t{1}}, "Format '%q' invalid or incompatible with argument"},
      {"%p", {int64_t{1}}, "Format '%p' invalid or incompatible with argument"},
      {"%99999d", {int64_t{1}}, "Format '%99999d' invalid or incompatible with argument"},
      {"%.5000f", {1.0}, "Format '%.5000f' invalid or incompatible with argument"},
      {"%*d", {"w", int64_t{1}}, "Format '%*d' invalid or incompatible with argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    try {
      FormatChecked(c.format, std::span<const FormatArg>(c.args));
      // ADD_FAILURE records a non-fatal failure, so the remaining rows still run; an exception of
      // any other type escapes the catch and fails the test.
      ADD_FAILURE() << "no error";
    } catch (const EConvertError& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
}

// Format texts come from saved field tables: any text, with any argument, either formats or
// raises the conversion error, and the result stays small.
TEST(CheckedFormat, ArbitraryFormatTextsFormatOrRaise) {
  // The fixed seed makes the 20000 formats the same on every run, so a failing text can be
  // reproduced.
  std::mt19937 random(1234);
  // Percent appears three times in the 31 characters, so specifiers are drawn more often than any
  // single other character.
  const std::string alphabet = "%%%dxsnfeguDX.-*:0123456789 abc";
  const std::vector<FormatArg> args = {int64_t{-5}, 2.5, "text", int32_t{3}};
  for (int i = 0; i < 20000; ++i) {
    std::string format;
    // Lengths run from 0 to 11, so the empty format is tried as well.
    const size_t length = random() % 12;
    for (size_t k = 0; k < length; ++k) format.push_back(alphabet[random() % alphabet.size()]);
    try {
      const std::string out = FormatChecked(format, std::span<const FormatArg>(args));
      // The bound allows kMaxFormatWidth plus 40 characters for each of up to 12 pieces, so no
      // width under the limit can make the output grow without bound.
      EXPECT_LE(out.size(), 12u * (kMaxFormatWidth + 40)) << format;
    } catch (const EConvertError&) {
    }
  }
}

}  // namespace
}  // namespace ds
