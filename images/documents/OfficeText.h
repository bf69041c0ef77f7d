#pragma once
// OfficeText: the plain text of word-processing (DOCX) and presentation (PPTX) documents, for
// text-only processing, read as a stream of XML tokens in bounded memory.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ds {

class TStream;

enum class OfficeTextFormat : uint8_t { kDocx, kPptx };

// The most text (in bytes) taken from one document; the rest is left out, so that a small
// compressed part cannot make the text grow without bound.
constexpr size_t kMaxDocumentTextBytes = size_t{256} << 20;

// Accumulates the text of one XML part fed in pieces.
class OfficeXmlText {
 public:
  explicit OfficeXmlText(OfficeTextFormat format);
  void Feed(std::string_view piece);
  // The text so far (UTF-8, as the part holds it).
  std::string& Text() { return FText; }
  // The text reached kMaxDocumentTextBytes; what followed was left out.
  bool Truncated() const { return FTruncated; }

 private:
  enum class State : uint8_t { kContent, kTag, kQuoted, kComment, kCData, kEntity };
  void EndTag();
  void Append(std::string_view text);

  OfficeTextFormat FFormat;
  State FState = State::kContent;
  std::array<char, 64> FTag{};  // the tag's first bytes (its name)
  size_t FTagLength = 0;
  char FTagLast = 0;        // the tag's last byte that is no blank ("/": self-closing)
  char FQuote = 0;          // the quote of an attribute value being skipped
  std::string FMarker;      // the last bytes seen inside a comment or CDATA section
  std::string FEntity;      // an entity reference being read, at most 12 bytes
  int32_t FInText = 0;      // depth of open text elements
  int32_t FInTabStops = 0;  // depth of open tab-stop lists (w:tabs)
  bool FTruncated = false;
  std::string FText;
};

// The document parts are read as a stream of XML tokens, never as a tree, so a part of any
// size takes a fixed amount of memory besides the text it yields. DOCX: word/document.xml,
// the text of w:t elements, w:tab as a tab, w:br and w:cr as line ends, a line end after
// each paragraph (w:p). PPTX: ppt/slides/slideN.xml in slide-number order, the text of a:t
// elements, a:br as a line end, a line end after each paragraph (a:p). Entity and character
// references in text are decoded; comments, processing instructions and declarations are
// skipped.
//
// The text of the document in the ZIP container read through stream; nullopt when the
// container holds no part of the format.
std::optional<std::string> OfficeDocumentText(TStream& stream, OfficeTextFormat format);

}  // namespace ds
