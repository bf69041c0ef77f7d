#pragma once
// FileMasks: file-name masks as the platform's shells know them ("*", "?", "[a-c_]"), matched
// against names ignoring case, in bounded time whatever the mask. Pure and safe from any
// thread.
//   MatchesMask("Report.PDF", "*.pdf")       // true
#include <string_view>

namespace ds {

//   "*"        any run of characters, the empty one included
//   "?"        exactly one character
//   "[a-c_]"   one character of the set: single characters and ranges; "[!...]" one that is
//              not in the set; a "]" right after "[" or "[!" belongs to the set; a "[" without
//              a closing "]" is an ordinary character
//   otherwise  the character itself
// Letters compare ignoring case (the fixed collation's case folding); a backslash is an
// ordinary character.
// The match takes at most (name length + 1) x (mask length + 1) steps, whatever the mask:
// masks come from callers and must not make it run long. Pure and safe from any thread.
bool MatchesMask(std::string_view name, std::string_view mask);

}  // namespace ds
