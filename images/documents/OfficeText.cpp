#include "images/documents/OfficeText.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "foundation/text/Text.h"
#include "images/archives/zip/ZipDirectory.h"
#include "images/documents/DocumentMembers.h"

namespace ds {
namespace {

// The longest entity name read before giving up; "#x10FFFF" needs 8 bytes.
constexpr size_t kMaxEntityBytes = 12;

// The text of an entity reference's name ("amp", "#233", "#xE9"); nullopt when unknown.
std::optional<std::string> DecodeEntity(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  // Any other named entity, "nbsp" for instance, is unknown here.
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  const bool hex = name[1] == 'x' || name[1] == 'X';
  const std::string_view digits = name.substr(hex ? 2 : 1);
  uint32_t cp = 0;
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
  // "#xE9" gives 233, appended as two UTF-8 bytes. "#", "#x", "#12a", "#0" and values above
  // 0x10FFFF are refused.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
      cp > 0x10FFFF || cp == 0) {
    return std::nullopt;
  }
  std::string text;
  AppendUtf8(text, cp);
  return text;
}

std::string SlashName(std::string_view name) {
  std::string s(name);
  // Backslash separators in member names are matched as "/".
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// The slide number of "ppt/slides/slideN.xml"; nullopt for any other name.
std::optional<uint32_t> SlideNumber(std::string_view name) {
  constexpr std::string_view kPrefix = "ppt/slides/slide";
  constexpr std::string_view kSuffix = ".xml";
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  // "ppt/slides/slide12.xml" gives "12" and so 12; "slide.xml" (no digits) and "slide1a.xml" are
  // refused.
  const std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  uint32_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return n;
}

}  // namespace

OfficeXmlText::OfficeXmlText(OfficeTextFormat format) : FFormat(format) {}

void OfficeXmlText::Append(std::string_view text) {
  // A piece that would pass the cap is dropped whole and the flag set, so the text never exceeds
  // kMaxDocumentTextBytes.
  if (FText.size() + text.size() > kMaxDocumentTextBytes) {
    FTruncated = true;
    return;
  }
  FText.append(text);
}

void OfficeXmlText::EndTag() {
  std::string_view tag(FTag.data(), FTagLength);
  // Processing instructions and declarations such as <!DOCTYPE> arrive here and are ignored.
  if (tag.empty() || tag[0] == '?' || tag[0] == '!') return;
  const bool closing = tag[0] == '/';
  if (closing) tag.remove_prefix(1);
  // FTagLast skips blanks, so "<w:t/>" and "<w:t />" both count as self-closing.
  const bool self_closing = FTagLast == '/';
  // The name ends at the first blank or "/": "w:t xml:space=..." gives "w:t". Only the first 64
  // tag bytes are kept.
  const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
  const bool docx = FFormat == OfficeTextFormat::kDocx;
  const std::string_view text_tag = docx ? "w:t" : "a:t";
  const std::string_view paragraph = docx ? "w:p" : "a:p";
  if (name == text_tag) {
    if (closing) {
      // Clamped at 0, so a stray closing tag cannot push the depth negative and hide later text.
      FInText = std::max(FInText - 1, 0);
    } else if (!self_closing) {
      ++FInText;
    }
  } else if (name == paragraph) {
    // One line end per paragraph, at its closing tag or for an empty self-closing paragraph.
    if (closing || self_closing) Append("\n");
  } else if (docx && name == "w:tabs") {
    // Tab stops of a paragraph's properties are w:tab elements too: no tab characters.
    if (closing) {
      FInTabStops = std::max(FInTabStops - 1, 0);
    } else if (!self_closing) {
      ++FInTabStops;
    }
  } else if (!closing && docx && name == "w:tab" && FInTabStops == 0) {
    Append("\t");
  } else if (!closing && (name == (docx ? "w:br" : "a:br") || (docx && name == "w:cr"))) {
    Append("\n");
  }
}

void OfficeXmlText::Feed(std::string_view piece) {
  for (size_t i = 0; i < piece.size(); ++i) {
    const char c = piece[i];
    switch (FState) {
      case State::kContent:
        if (c == '<') {
          FState = State::kTag;
          FTagLength = 0;
          FTagLast = 0;
        } else if (c == '&' && FInText > 0) {
          FState = State::kEntity;
          FEntity.clear();
        } else if (FInText > 0) {
          // Runs of plain text go in one piece.
          size_t end = i + 1;
          while (end < piece.size() && piece[end] != '<' && piece[end] != '&') ++end;
          Append(piece.substr(i, end - i));
          // i lands on the run's last byte, so the loop's increment reaches the '<' or '&'. A run
          // split across pieces is appended in two parts.
          i = end - 1;
        }
        break;
      case State::kTag:
        if (c == '>') {
          FState = State::kContent;
          EndTag();
          break;
        }
        // Bytes past 64 are not stored but still update FTagLast and still start quoted values.
        if (FTagLength < FTag.size()) FTag[FTagLength++] = c;
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') FTagLast = c;
        // "<!--" and "<![CDATA[" switch state as soon as those bytes are in; other "!" tags stay
        // here until '>', and quotes inside them are not skipped as values.
        if (FTag[0] == '!') {
          const std::string_view tag(FTag.data(), FTagLength);
          if (tag == "!--") {
            FState = State::kComment;
            FMarker.clear();
          } else if (tag == "![CDATA[") {
            FState = State::kCData;
            FMarker.clear();
          }
        } else if (c == '"' || c == '\'') {
          FQuote = c;
          FState = State::kQuoted;
        }
        break;
      case State::kQuoted: {
        // Attribute values hold no markup: skip to the closing quote in one step.
        const size_t end = piece.find(FQuote, i);
        if (end == std::string_view::npos) {
          // The quoted value runs on into the next piece; the state stays kQuoted.
          i = piece.size() - 1;
        } else {
          i = end;
          FState = State::kTag;
        }
        break;
      }
      case State::kComment:
        // FMarker keeps the last two bytes, so "-->" ends the comment.
        if (c == '>' && FMarker == "--") {
          FState = State::kContent;
        } else {
          FMarker.push_back(c);
          if (FMarker.size() > 2) FMarker.erase(0, 1);
        }
        break;
      case State::kCData:
        // Up to two ']' are held back because they may begin "]]>"; a third lets the oldest out as
        // text. "a]]]>" yields "a]".
        if (c == ']') {
          FMarker.push_back(c);
          if (FMarker.size() > 2) {
            if (FInText > 0) Append("]");
            FMarker.erase(0, 1);
          }
        } else if (c == '>' && FMarker == "]]") {
          FState = State::kContent;
        } else {
          if (FInText > 0) {
            Append(FMarker);
            Append(std::string_view(&c, 1));
          }
          FMarker.clear();
        }
        break;
      case State::kEntity:
        if (c == ';') {
          const std::optional<std::string> text = DecodeEntity(FEntity);
          // Unknown names go out unchanged: "&nbsp;" stays "&nbsp;".
          Append(text ? *text : "&" + FEntity + ";");
          FState = State::kContent;
        } else if (c == '<' || c == '&' || FEntity.size() >= kMaxEntityBytes) {
          Append("&" + FEntity);
          FState = State::kContent;
          // At i 0 this wraps to SIZE_MAX, and the loop's unsigned increment brings it back to 0.
          --i;  // the byte is taken again as content
        } else {
          FEntity.push_back(c);
        }
        break;
    }
  }
}

std::optional<std::string> OfficeDocumentText(TStream& stream, OfficeTextFormat format) {
  const ZipDirectory directory = ReadZipDirectory(stream);
  // Pairs of sort key and member: the slide number for PPTX, 0 for DOCX.
  std::vector<std::pair<uint32_t, const ZipMember*>> parts;
  for (const ZipMember& m : directory.Members) {
    const std::string name = SlashName(m.Name);
    if (format == OfficeTextFormat::kDocx) {
      if (name == "word/document.xml") parts.emplace_back(0, &m);
    } else if (const std::optional<uint32_t> n = SlideNumber(name)) {
      parts.emplace_back(*n, &m);
    }
  }
  if (parts.empty()) return std::nullopt;
  // Stable, so members with equal numbers keep their directory order; the DOCX resize below relies
  // on that.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  if (format == OfficeTextFormat::kDocx) parts.resize(1);  // the first of a repeated name
  std::string text;
  for (const auto& [number, m] : parts) {
    const std::optional<DocumentMember> member = ToDocumentMember(stream, *m);
    // A part whose local header is not found is skipped; the other parts still give text.
    if (!member) continue;
    OfficeXmlText part(format);
    // The swap moves the running text in without copying, so the cap in Append counts every
    // earlier part too.
    part.Text().swap(text);
    // Encrypted parts and methods other than stored and deflated give no text; a part never
    // gives more than its stated size.
    ReadDocumentMember(stream, *member, INT64_MAX, [&](std::string_view piece) {
      part.Feed(piece);
      // Returning false stops the read once the cap has been hit.
      return !part.Truncated();
    });
    part.Text().swap(text);
  }
  // May be empty, not nullopt, when parts exist but yield no text.
  return text;
}

}  // namespace ds
