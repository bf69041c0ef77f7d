#pragma once
// RtfText: the plain text of a Rich Text Format document, for text-only processing, with
// memory bounded by the output whatever the input. Pure.
//   std::string text = RtfToText(rtf_bytes);
#include <cstdint>
#include <string>
#include <string_view>

namespace ds {

class TStream;

// The deepest group nesting tracked; deeper groups share the state of this level.
constexpr int32_t kRtfMaxGroupDepth = 1024;
// Control-word names longer than this are no known word (the rest of the letters is skipped).
constexpr int32_t kRtfMaxControlWord = 32;

// A small tokenizer of our own: groups, control words with their parameters, control
// symbols and text. Destinations that hold no document text (font, colour and style tables,
// the information group, pictures, embedded objects and every "\*" destination) are skipped;
// \par, \line, \sect, \page and \row end a line, \tab and \cell give a tab; \'hh is a byte of
// the Windows-1252 code page; \uN is a UTF-16 code unit (surrogate pairs joined), followed by
// \ucN fallback characters that are skipped.
//
// Every byte is outside input: unbalanced groups (extra "}" or missing ones), control words
// of any length, parameters of any length and \binN lengths past the end are all taken
// without failing; memory is bounded by the output (at most one UTF-8 character per input
// byte plus line ends) and a fixed group stack.
//
// The UTF-8 text of the RTF bytes.
std::string RtfToText(std::string_view rtf);
// The same for the whole stream, read from position 0 in blocks.
std::string RtfStreamToText(TStream& stream);

}  // namespace ds
