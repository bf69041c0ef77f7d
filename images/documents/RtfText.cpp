#include "images/documents/RtfText.h"

#include <algorithm>
#include <array>
#include <vector>

#include "foundation/streams/Streams.h"
#include "foundation/text/AnsiCodePage.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

// Destinations whose content is no document text.
constexpr std::array<std::string_view, 20> kSkippedDestinations{
    "fonttbl",   "colortbl",     "stylesheet",        "info",      "pict",
    "object",    "objdata",      "filetbl",           "revtbl",    "listtable",
    "rsidtbl",   "generator",    "listoverridetable", "themedata", "colorschememapping",
    "datastore", "latentstyles", "xmlnstbl",          "fldinst",   "bkmkstart"};

struct GroupState {
  bool skip = false;         // inside a destination that holds no text
  int32_t unicode_skip = 1;  // fallback characters after \uN (\ucN)
};

int32_t HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLetter(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// The tokenizer as a byte-at-a-time state machine, so that a document is fed in blocks.
class RtfTextDecoder {
 public:
  RtfTextDecoder() { FGroups.push_back({}); }

  void Feed(std::string_view bytes) {
    for (const char ch : bytes) {
      const auto c = static_cast<uint8_t>(ch);
      while (!Step(c)) {
      }
    }
  }

  std::string Finish() {
    if (FState == State::kWord || FState == State::kParam || FState == State::kSign) EndWord();
    FlushSurrogate();
    return std::move(FOut);
  }

 private:
  enum class State : uint8_t { kText, kEscape, kWord, kSign, kParam, kHex1, kHex2, kBin };

  GroupState& Group() { return FGroups.back(); }
  bool Skipping() const { return FGroups.back().skip; }

  void OpenGroup() {
    FFallback = 0;
    if (FGroups.size() < static_cast<size_t>(kRtfMaxGroupDepth)) {
      FGroups.push_back(FGroups.back());
    } else {
      ++FOverflow;
    }
  }
  void CloseGroup() {
    FFallback = 0;
    if (FOverflow > 0) {
      --FOverflow;
    } else if (FGroups.size() > 1) {
      FGroups.pop_back();
    }  // an extra "}" at the outermost level is ignored
  }

  // A character of the document (or a fallback character to skip).
  void Emit(char32_t cp) {
    if (Skipping()) return;
    if (FFallback > 0) {
      --FFallback;
      return;
    }
    FlushSurrogate();
    AppendUtf8(FOut, cp);
  }
  void EmitUnit(uint32_t unit) {
    if (Skipping()) return;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      FlushSurrogate();
      FHighSurrogate = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && FHighSurrogate != 0) {
      AppendUtf8(FOut, 0x10000 + ((FHighSurrogate - 0xD800) << 10) + (unit - 0xDC00));
      FHighSurrogate = 0;
      return;
    }
    FlushSurrogate();
    AppendUtf8(FOut, unit);
  }
  // A high surrogate without its low half is kept as it is (three bytes, as elsewhere).
  void FlushSurrogate() {
    if (FHighSurrogate == 0) return;
    AppendUtf8(FOut, FHighSurrogate);
    FHighSurrogate = 0;
  }
  // A control word or symbol that stands for no character still counts as a fallback one.
  bool ConsumeFallback() {
    if (FFallback == 0) return false;
    --FFallback;
    return true;
  }

  void EndWord() {
    FState = State::kText;
    const int64_t param = FNegative ? -FParam : FParam;
    const std::string_view word(FWord);
    if (word == "bin") {
      FBinLeft = FHasParam ? std::max<int64_t>(param, 0) : 0;
      if (FBinLeft > 0) FState = State::kBin;
      return;
    }
    if (std::find(kSkippedDestinations.begin(), kSkippedDestinations.end(), word) !=
        kSkippedDestinations.end()) {
      Group().skip = true;
      return;
    }
    if (Skipping()) return;
    if (word == "uc") {
      Group().unicode_skip = static_cast<int32_t>(std::clamp<int64_t>(param, 0, 255));
      return;
    }
    if (word == "u") {
      if (ConsumeFallback()) return;
      int64_t unit = param;
      if (unit < 0) unit += 65536;
      EmitUnit(static_cast<uint32_t>(std::clamp<int64_t>(unit, 0, 0xFFFF)));
      FFallback = Group().unicode_skip;
      return;
    }
    if (ConsumeFallback()) return;
    if (word == "par" || word == "line" || word == "sect" || word == "page" || word == "row") {
      Emit('\n');
    } else if (word == "tab" || word == "cell") {
      Emit('\t');
    } else if (word == "emdash") {
      Emit(0x2014);
    } else if (word == "endash") {
      Emit(0x2013);
    } else if (word == "bullet") {
      Emit(0x2022);
    } else if (word == "lquote") {
      Emit(0x2018);
    } else if (word == "rquote") {
      Emit(0x2019);
    } else if (word == "ldblquote") {
      Emit(0x201C);
    } else if (word == "rdblquote") {
      Emit(0x201D);
    } else if (word == "emspace" || word == "enspace" || word == "qmspace") {
      Emit(' ');
    }
  }

  void ControlSymbol(uint8_t c) {
    FState = State::kText;
    switch (c) {
      case '\'':
        FState = State::kHex1;
        return;
      case '*':
        Group().skip = true;
        return;
      case '\\':
      case '{':
      case '}':
        Emit(c);
        return;
      case '~':
        Emit(0xA0);
        return;
      case '_':
        Emit(0x2011);
        return;
      case '\n':
      case '\r':
        Emit('\n');
        return;
      default:
        if (!Skipping()) ConsumeFallback();  // \- and unknown symbols stand for nothing
        return;
    }
  }

  // Takes byte c in the current state; false when c must be taken again in the new state.
  bool Step(uint8_t c) {
    switch (FState) {
      case State::kBin:
        if (--FBinLeft <= 0) FState = State::kText;
        return true;
      case State::kText:
        if (c == '\\') {
          FState = State::kEscape;
        } else if (c == '{') {
          OpenGroup();
        } else if (c == '}') {
          CloseGroup();
        } else if (c == '\t') {
          Emit('\t');
        } else if (c >= 0x20) {
          Emit(AnsiCharacter(c));
        }  // line ends and other control bytes carry no text
        return true;
      case State::kEscape:
        if (IsLetter(c)) {
          FWord.assign(1, static_cast<char>(c));
          FWordTooLong = false;
          FParam = 0;
          FNegative = false;
          FHasParam = false;
          FState = State::kWord;
        } else {
          ControlSymbol(c);
        }
        return true;
      case State::kWord:
        if (IsLetter(c)) {
          if (FWord.size() < static_cast<size_t>(kRtfMaxControlWord)) {
            FWord.push_back(static_cast<char>(c));
          } else {
            FWordTooLong = true;
          }
          return true;
        }
        if (FWordTooLong) FWord.clear();  // no known word: a parameter, if any, is still read
        if (c == '-') {
          FState = State::kSign;
          return true;
        }
        if (IsDigit(c)) {
          FState = State::kParam;
          return false;
        }
        EndWord();
        return c != ' ' ? false : true;  // a space delimiter belongs to the word
      case State::kSign:
        if (IsDigit(c)) {
          FNegative = true;
          FState = State::kParam;
          return false;
        }
        EndWord();
        return false;
      case State::kParam:
        if (IsDigit(c)) {
          // Parameters saturate: a run of digits of any length costs nothing.
          FParam = std::min<int64_t>(FParam * 10 + (c - '0'), int64_t{1} << 40);
          FHasParam = true;
          return true;
        }
        EndWord();
        return c != ' ' ? false : true;
      case State::kHex1:
        FHex = HexValue(c);
        FState = State::kHex2;
        if (FHex < 0) {
          FState = State::kText;
          return false;
        }
        return true;
      case State::kHex2: {
        const int32_t low = HexValue(c);
        FState = State::kText;
        if (low < 0) return false;
        Emit(AnsiCharacter(static_cast<uint8_t>(FHex * 16 + low)));
        return true;
      }
    }
    return true;
  }

  State FState = State::kText;
  std::vector<GroupState> FGroups;  // never empty; at most kRtfMaxGroupDepth
  int64_t FOverflow = 0;            // groups opened beyond the tracked depth
  std::string FWord;
  bool FWordTooLong = false;
  int64_t FParam = 0;
  bool FNegative = false;
  bool FHasParam = false;
  int32_t FHex = 0;
  int64_t FBinLeft = 0;
  int32_t FFallback = 0;  // fallback characters still to skip after \uN
  uint32_t FHighSurrogate = 0;
  std::string FOut;
};

}  // namespace

std::string RtfToText(std::string_view rtf) {
  RtfTextDecoder decoder;
  decoder.Feed(rtf);
  return decoder.Finish();
}

std::string RtfStreamToText(TStream& stream) {
  RtfTextDecoder decoder;
  std::vector<char> block(65536);
  const auto block_size = static_cast<int64_t>(block.size());
  for (int64_t n = stream.ReadUpToAt(0, block.data(), block_size); n > 0;
       n = stream.ReadUpTo(block.data(), block_size)) {
    decoder.Feed(std::string_view(block.data(), static_cast<size_t>(n)));
  }
  return decoder.Finish();
}

}  // namespace ds
