/*
 * Implements the Windows-form path and file-name string helpers, the Linux file-system lookups,
 * the text helpers and text-file loading that UtilsStrings.h declares. Character counts and cuts
 * work on UTF-8 input but are measured in UTF-16 units, through CodePointCursor, UnitsOf and
 * CutToWholeUnits. LoadTextFile opens and checks the file, reads a sample with ReadUpTo, sniffs it
 * with DetectTextEncoding, then reads the whole file and hands it to DecodeTextLines, which runs
 * DecodeText and then SplitLines. EllipsizeText asks the caller's measure function for widths and
 * finds the longest fitting cut by binary search in LongestFittingPrefix. GetUniqueFileName tries
 * the names from UniqueNameCandidates until PathExists reports one free.
 */
#include "foundation/text/UtilsStrings.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/text/AnsiCodePage.h"
#include "foundation/text/Format.h"
#include "foundation/text/Text.h"
#include "platform/DynamicLibrary.h"
#include "platform/Files.h"

namespace ds {
namespace {

// A limit in UTF-16 units, applied through CutToWholeUnits before any character is replaced.
constexpr int32_t kMaxFileNameLength = 254;  // characters MakeValidFileName keeps
// Compared with Utf16Length, so a path of 254 characters or more gets the prefix.
constexpr size_t kLongPathLimit = 253;       // longer paths need the long-path prefix
constexpr std::string_view kLongPathPrefix = "\\\\?\\";
// The encoding, including the printable-byte ratio for ANSI, is judged on at most this many
// leading bytes.
constexpr size_t kTextSniffSize = 4096;  // bytes LoadTextFile decides on
constexpr std::string_view kEllipsis = "...";

// Walks the code points of a UTF-8 text, keeping the UTF-16 position of each.
struct CodePointCursor {
  std::string_view text;
  size_t pos = 0;    // byte offset of the next code point
  size_t units = 0;  // UTF-16 units before it
  size_t start = 0;  // byte offset of the code point last read
  char32_t cp = 0;   // the code point last read

  // units is advanced by the previous code point before the next one is read, so it counts the
  // units before the current one. For "a😀b", units is 0 at 'a', 1 at the emoji and 3 at 'b'. The
  // start > 0 test skips the first call, where cp still holds its initial 0.
  bool Next() {
    if (pos >= text.size()) return false;
    start = pos;
    if (start > 0) units += cp >= 0x10000 ? 2 : 1;
    cp = NextCodePoint(text, pos);
    return true;
  }
  // The bytes of the last code point as they stood in the text, so kept characters are copied
  // unchanged.
  std::string_view Bytes() const { return text.substr(start, pos - start); }
};

// A code point above the Basic Multilingual Plane takes a surrogate pair.
size_t UnitsOf(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

// The text cut to whole code points of at most max_units UTF-16 units.
std::string_view CutToWholeUnits(std::string_view text, size_t max_units) {
  size_t pos = 0;
  size_t units = 0;
  while (pos < text.size()) {
    size_t next = pos;
    const char32_t cp = NextCodePoint(text, next);
    // A code point that would pass the limit is dropped whole. With max_units 3, "ab😀" gives "ab",
    // because the emoji would make 4. With max_units 0 the result is empty.
    if (units + UnitsOf(cp) > max_units) break;
    units += UnitsOf(cp);
    pos = next;
  }
  return text.substr(0, pos);
}

bool StartsWith(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool IsFileNameInvalidChar(char32_t c) {
  return c < 32 || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' ||
         c == '?' || c == '\\' || c == '|';
}

bool IsUnicodeUnfitForName(char32_t c) {
  // Takes ICU's general category of the code point; only the five listed categories are refused.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Replaces each character at one end of s that equals from by to.
std::string ReplaceRun(std::string_view s, char from, char to, bool leading) {
  // Stops at the first character that differs, so "..a.." with from '.' and leading set becomes
  // "__a..".
  std::string out(s);
  if (leading) {
    for (size_t i = 0; i < out.size() && out[i] == from; ++i) out[i] = to;
  } else {
    for (size_t i = out.size(); i > 0 && out[i - 1] == from; --i) out[i - 1] = to;
  }
  return out;
}

// ---- Local files ----

bool PathExists(const std::string& path) {
  return PathStatus(path, false).has_value();  // a dangling link still takes the name
}

bool FileExists(const std::string& path) {
  // Anything that is not a directory counts, so a FIFO or device under that name counts as a file
  // here.
  const std::optional<FileStatus> status = PathStatus(path, true);
  return status && status->kind != FileKind::kDirectory;
}

void CheckPathChars(std::string_view path) {
  // A NUL cannot be carried in a system path, so it is refused before any lookup.
  if (path.find('\0') != std::string_view::npos) throw EPathError(kInvalidPathCharsMessage);
}

// Reads from the start of the file up to its end or max_bytes, whichever comes first; the
// buffer grows with what arrives, so a large max_bytes costs nothing for a small file.
// Raises ds::Exception with the system's reason on an error.
std::string ReadUpTo(File& file, size_t max_bytes) {
  // 64 KiB per read; the string is resized before each read, so it grows only with what may
  // arrive.
  constexpr size_t kChunk = size_t{1} << 16;
  std::string out;
  size_t done = 0;
  while (done < max_bytes) {
    const size_t want = std::min(max_bytes - done, kChunk);
    out.resize(done + want);
    // Each read names its offset, so the result always starts at byte 0 of the file. A negative n
    // is taken as a negated errno code.
    const int64_t n = file.ReadAt(out.data() + done, want, static_cast<int64_t>(done));
    if (n < 0) throw Exception(std::strerror(static_cast<int>(-n)));
    // 0 means the end of the file; a short read just loops for more.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  // Drops the room the last read did not fill.
  out.resize(done);
  return out;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The text of a file's bytes in the sniffed encoding as UTF-8. A byte-order mark is
// skipped; UTF-16 keeps lone surrogates; UTF-8 that passed the sniffer but is ill-formed
// (overlong forms, cut sequences) gets U+FFFD, never trusted.
std::string DecodeText(std::string_view bytes, TextEncoding encoding) {
  switch (encoding) {
    case TextEncoding::kUtf16LE:
      if (bytes.starts_with("\xFF\xFE")) bytes.remove_prefix(2);
      return Utf16LEToUtf8(AsBytes(bytes));
    case TextEncoding::kUtf16BE: {
      if (bytes.starts_with("\xFE\xFF")) bytes.remove_prefix(2);
      // An odd trailing byte is dropped, and each pair is swapped so that the little-endian
      // decoder serves too: "\x00\x41" becomes "\x41\x00".
      std::string swapped(bytes.substr(0, bytes.size() & ~size_t{1}));
      for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
      return Utf16LEToUtf8(AsBytes(swapped));
    }
    case TextEncoding::kUtf8:
      if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
      // Well-formed UTF-8 is copied as it is; otherwise the round trip through UTF-16 is what puts
      // U+FFFD in place of ill-formed bytes.
      if (IsWellFormedUtf8(bytes)) return std::string(bytes);
      return Utf16ToUtf8(Utf8ToUtf16(bytes));
    case TextEncoding::kAnsi:
      return AnsiToUtf8(bytes);
  }
  return {};
}

// Lines ended by CR LF, LF or CR; an end of line at the end of the text adds no empty line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    // With no further line end, find_first_of gives npos and min turns it into the text's end.
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end;
    // A CR followed by LF is consumed as one end of line, so "a\r\n\nb" gives "a", "" and "b". The
    // loop stops at the text's end, so a final line end adds no empty line.
    if (pos < text.size() && text[pos] == '\r') ++pos;
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  return lines;
}

// Greedy wildcard match of a directory entry: '*' any run, '?' one character.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
  // star and resume record the last '*' and the name position it was tried at. On a mismatch the
  // star swallows one more code point and matching restarts after it. '?' takes a whole code
  // point; literals compare byte by byte.
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      NextCodePoint(name, n);
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p, ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      NextCodePoint(name, resume);
      n = resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int64_t SizeOf(const std::string& path) {
  std::optional<FileStatus> status = PathStatus(path, true);
  // When following the path finds nothing, such as for a dangling link, the path's own status is
  // used.
  if (!status) status = PathStatus(path, false);
  if (!status) return -1;
  return status->kind == FileKind::kDirectory ? 0 : status->size;
}

// ---- Ellipsis ----

// The byte offsets of the code point boundaries of text, 0 and text.size() included.
std::vector<size_t> Boundaries(std::string_view text) {
  // For "aé" this gives {0, 1, 3}, because é takes two bytes.
  std::vector<size_t> out{0};
  for (size_t pos = 0; pos < text.size();) {
    NextCodePoint(text, pos);
    out.push_back(pos);
  }
  return out;
}

// The longest prefix of text (whole code points) for which fits(prefix) holds, assuming
// that a longer prefix never fits where a shorter one does not; nullopt when none does.
template <typename Fits>
std::optional<std::string_view> LongestFittingPrefix(std::string_view text, Fits fits) {
  const std::vector<size_t> bounds = Boundaries(text);
  // lo always indexes a fitting prefix, so the empty prefix must fit first. mid rounds up so that
  // lo = mid always moves on. Each step halves lo..hi, so about log2(n) measurements are made
  // instead of n.
  if (!fits(text.substr(0, 0))) return std::nullopt;
  size_t lo = 0, hi = bounds.size() - 1;  // fits at lo; the answer lies in lo..hi
  while (lo < hi) {
    const size_t mid = (lo + hi + 1) / 2;
    if (fits(text.substr(0, bounds[mid]))) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return text.substr(0, bounds[lo]);
}

std::string EndEllipsis(const TextWidthFunction& measure, std::string_view text, int32_t width) {
  const auto head = LongestFittingPrefix(text, [&](std::string_view prefix) {
    // The dots are measured with the prefix, so the width covers the whole result; when even "..."
    // alone is too wide the result is empty.
    return measure(std::string(prefix) + std::string(kEllipsis)) <= width;
  });
  return head ? std::string(*head) + std::string(kEllipsis) : std::string();
}

}  // namespace

// ---- Windows-form paths ----

std::string AddLongPathPrefix(std::string_view path, bool force) {
  // Counts characters, not bytes, against the 253 limit.
  const size_t length = Utf16Length(path);
  // A path that is just "\\" falls through and is prefixed only when force is set.
  if (length > 2 && StartsWith(path, "\\\\")) return std::string(path);
  if ((force || length > kLongPathLimit) && !StartsWith(path, kLongPathPrefix)) {
    return std::string(kLongPathPrefix) + std::string(path);
  }
  return std::string(path);
}

std::string MakeValidFileNameEx(std::string_view name, int32_t max_length,
                                std::string_view replacement, bool check_unicode) {
  std::string out;
  // The length limit applies to name before replacement, so a replacement of several characters
  // can make the result longer. A negative max_length is taken as 0.
  CodePointCursor c{CutToWholeUnits(name, static_cast<size_t>(std::max(max_length, 0)))};
  while (c.Next()) {
    // Only code points below 256 are checked against the fixed list; others are checked only with
    // check_unicode.
    if ((c.cp < 256 && IsFileNameInvalidChar(c.cp)) ||
        (check_unicode && IsUnicodeUnfitForName(c.cp))) {
      out += replacement;
    } else {
      out += c.Bytes();
    }
  }
  // Dots go first, then spaces: "a ." becomes "a _" and then "a__", but in "a. " the trailing
  // space shields the dot, giving "a._".
  return ReplaceOuterSpaces(ReplaceTrailingDots(out));
}

std::string MakeValidFileName(std::string_view name, std::string_view replacement,
                              bool check_unicode) {
  return MakeValidFileNameEx(name, kMaxFileNameLength, replacement, check_unicode);
}

std::string SanitizePath(std::string_view path, bool replace_dots) {
  // Both values are taken from the whole path once, for the colon and question-mark checks below.
  const size_t length = Utf16Length(path);
  const bool double_backslash = StartsWith(path, "\\\\");
  std::string out;
  out.reserve(path.size());
  CodePointCursor c{path};
  while (c.Next()) {
    bool bad = false;
    switch (c.cp) {
      case '"':
      case '*':
      case '/':
      case ';':
      case '<':
      case '>':
      case '|':
        bad = true;
        break;
      case '.':
        bad = replace_dots;
        break;
      case ':':
        bad = !((c.units == 1 && length >= 2) || (c.units == 5 && length >= 6 && double_backslash));
        break;
      case '?':
        // Only the question mark at position 2 of a path that starts with two backslashes
        // survives.
        bad = !(c.units == 2 && double_backslash);
        break;
      default:
        bad = c.cp < 32;
    }
    if (bad) {
      // Each bad character becomes one space, so the number of code points is kept.
      out += ' ';
    } else {
      out += c.Bytes();
    }
  }
  return out;
}

std::string ExtractPathOnly(std::string_view s) {
  // Only the backslash separates: "C:\a\b.txt" gives "C:\a\", and a '/' is no separator here.
  const size_t pos = s.rfind('\\');
  return pos == std::string_view::npos ? std::string() : std::string(s.substr(0, pos + 1));
}

std::string ExtractNameOnly(std::string_view s) {
  // The colon also ends a drive prefix, so "C:file" gives "file".
  const size_t pos = s.find_last_of("\\:");
  return pos == std::string_view::npos ? std::string(s) : std::string(s.substr(pos + 1));
}

std::string StripLeadingDot(std::string_view s) {
  // Only one dot goes: "..txt" becomes ".txt".
  return std::string(StartsWith(s, ".") ? s.substr(1) : s);
}

// ---- Local file system ----

UniqueNameCandidates::UniqueNameCandidates(std::string_view file_name) {
  CheckPathChars(file_name);
  // The folder part is split off at the last '/'. The extension runs from the last dot of the name
  // part, so "archive.tar.gz" gives base "archive.tar" and extension ".gz".
  const size_t slash = file_name.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = file_name.substr(name_start);
  const size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    FExt = std::string(name.substr(dot));
    name = name.substr(0, dot);
  }
  // The folder part is kept as given; only the name without its extension is sanitised.
  FBase = std::string(file_name.substr(0, name_start)) + SanitizePath(name, false);
}

std::string UniqueNameCandidates::Candidate(int32_t counter) const {
  if (counter == 0) return FBase + FExt;
  // %4.4d pads to at least four digits: counter 1 gives "_0001" and 12345 gives "_12345".
  return Sprintf("%s_%4.4d%s", FBase, counter, FExt);
}

std::string GetUniqueFileName(std::string_view file_name, bool /*long_prefix*/) {
  const UniqueNameCandidates candidates(file_name);
  for (int32_t counter = 0;; ++counter) {
    std::string name = candidates.Candidate(counter);
    // PathExists rather than FileExists, so a folder or dangling link also blocks the name.
    if (!PathExists(name)) return name;
    // The test comes before the increment, so the counter never overflows; with every name taken
    // the result is empty.
    if (counter == INT32_MAX) return {};
  }
}

std::string FindFileInPaths(std::string_view file_name, std::span<const std::string> search_paths) {
  CheckPathChars(file_name);
  std::string name(file_name);
  // The name is first tried as given, relative to the current directory when it is not absolute.
  if (FileExists(name)) return name;
  // Only the name part is joined to each folder; file_name's own folder part is not used.
  const size_t slash = file_name.rfind('/');
  const std::string_view name_part =
      slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  for (const std::string& folder : search_paths) {
    CheckPathChars(folder);
    // Skipping empty entries also keeps candidate.back() from running on an empty string.
    if (folder.empty()) continue;
    std::string candidate = folder;
    if (candidate.back() != '/') candidate += '/';
    candidate += name_part;
    if (FileExists(candidate)) return candidate;
  }
  return {};
}

int64_t GetFileSize64(std::string_view path) {
  // An empty path or one holding a NUL gives -1 instead of an exception.
  if (path.empty() || path.find('\0') != std::string_view::npos) return -1;
  const size_t slash = path.rfind('/');
  const std::string_view pattern = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (pattern.find_first_of("*?") == std::string_view::npos) return SizeOf(std::string(path));
  // The folder keeps its trailing slash, so joining is plain concatenation; without a slash the
  // current directory is listed.
  const std::string folder(slash == std::string_view::npos ? "." : path.substr(0, slash + 1));
  const std::optional<std::vector<std::string>> entries = FolderEntries(folder);
  if (!entries) return -1;
  std::optional<std::string> first;
  for (const std::string& entry_name : *entries) {
    // The lowest name by byte order wins, so the result does not depend on the order of the
    // listing.
    if (WildcardMatch(pattern, entry_name) && (!first || entry_name < *first)) {
      first = entry_name;
    }
  }
  if (!first) return -1;
  return SizeOf(slash == std::string_view::npos ? *first : folder + *first);
}

std::string GetModuleFileNameStr(void* module, Machine& machine) {
  if (module != nullptr) {
    const std::optional<std::string> file = ModuleFileOfHandle(module);
    // nullopt means the handle was not found; an empty string means the program itself, which is
    // handled below.
    if (!file) return {};
    if (!file->empty()) return *file;
    // The program itself has no file name of its own in the loader's list.
  }
  return machine.ProgramPath();
}

// ---- Texts ----

std::string ReplaceLeadingSpaces(std::string_view s) { return ReplaceRun(s, ' ', '_', true); }

std::string ReplaceTrailingSpaces(std::string_view s) { return ReplaceRun(s, ' ', '_', false); }

std::string ReplaceOuterSpaces(std::string_view s) {
  return ReplaceTrailingSpaces(ReplaceLeadingSpaces(s));
}

std::string ReplaceTrailingDots(std::string_view s) { return ReplaceRun(s, '.', '_', false); }

std::string_view TrimAsciiControls(std::string_view text) {
  size_t first = 0, last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

std::string CollapseWhitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool space = false;
    // Tab and LF are single bytes; CR is handled only as part of CR LF.
    if (text[i] == ' ' || text[i] == '\t' || text[i] == '\n') {
      space = true;
    } else if ((text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ||
               text.substr(i, 2) == "\xC2\xA0") {  // CR LF, or a no-break space
      space = true;
      ++i;
    }
    if (!space) {
      // A space is written only before the next kept character. So "  a\t\tb  " becomes " a b": a
      // leading run becomes one space and a trailing run is dropped.
      if (in_space) out += ' ';
      out += text[i];
    }
    in_space = space;
  }
  return out;
}

std::vector<std::string> SplitToStringList(std::string_view text, std::string_view delimiter) {
  std::vector<std::string> pieces;
  if (delimiter.empty()) {
    pieces.emplace_back(text);
  } else {
    for (size_t pos = 0;;) {
      const size_t end = text.find(delimiter, pos);
      // With npos, substr takes the rest of the text.
      pieces.emplace_back(text.substr(pos, end == std::string_view::npos ? end : end - pos));
      if (end == std::string_view::npos) break;
      // An empty delimiter never reaches here; it would make pos stand still.
      pos = end + delimiter.size();
    }
  }
  for (std::string& piece : pieces) {
    while (!piece.empty() && static_cast<uint8_t>(piece.back()) <= ' ') piece.pop_back();
  }
  return pieces;
}

std::vector<std::string> SplitByLength(std::string_view text, int32_t chunk_size) {
  if (chunk_size <= 0) throw Exception(fmt::format("chunk size {} is not positive", chunk_size));
  std::vector<std::string> pieces;
  size_t piece_start = 0;
  size_t piece_units = 0;
  for (size_t pos = 0; pos < text.size();) {
    size_t next = pos;
    const size_t units = UnitsOf(NextCodePoint(text, next));
    // piece_units > 0 gives every piece at least one code point. With chunk_size 3, "ab😀c" gives
    // "ab" and "😀c"; with chunk_size 1 a surrogate pair still forms a two-unit piece.
    if (piece_units > 0 && piece_units + units > static_cast<size_t>(chunk_size)) {
      pieces.emplace_back(text.substr(piece_start, pos - piece_start));
      piece_start = pos;
      piece_units = 0;
    }
    piece_units += units;
    pos = next;
  }
  if (piece_start < text.size()) pieces.emplace_back(text.substr(piece_start));
  return pieces;
}

bool StrInArray(std::string_view s, std::span<const std::string> items) {
  return std::find(items.begin(), items.end(), s) != items.end();
}

std::string BytesToUTF8String(std::span<const uint8_t> bytes, int64_t from, int64_t count) {
  const auto size = static_cast<int64_t>(bytes.size());
  // Starting at or past the end gives empty; count is clamped below to what remains.
  if (count <= 0 || from < 0 || from >= size) return {};
  const int64_t n = std::min(count, size - from);
  return std::string(reinterpret_cast<const char*>(bytes.data() + from), static_cast<size_t>(n));
}

int32_t EllipsizeCharacters(std::string_view text) {
  // Clamped so that a huge text cannot overflow the int32_t width.
  return static_cast<int32_t>(std::min<size_t>(Utf16Length(text), INT32_MAX));
}

std::string EllipsizeText(const TextWidthFunction& measure, std::string_view text, int32_t width,
                          int32_t style) {
  if (!measure || text.empty() || width <= 0) return {};
  if (style != kEllipsisPath && style != kEllipsisEnd) return {};
  if (measure(text) <= width) return std::string(text);
  if (style == kEllipsisPath) {
    // sep > 0 leaves a folder part to cut; a text that begins with its only separator goes
    // straight to the end ellipsis.
    const size_t sep = text.find_last_of("\\/");
    if (sep != std::string_view::npos && sep > 0) {
      // The tail keeps the separator: "C:\very\long\file.txt" can become "C:\ve...\file.txt".
      const std::string tail = std::string(kEllipsis) + std::string(text.substr(sep));
      const auto head = LongestFittingPrefix(text.substr(0, sep), [&](std::string_view prefix) {
        return measure(std::string(prefix) + tail) <= width;
      });
      // When not even "...\name" fits, the end ellipsis below is tried.
      if (head) return std::string(*head) + tail;
    }
  }
  return EndEllipsis(measure, text, width);
}

// ---- Text files ----

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<uint8_t>(s[i]);
    size_t follow = 0;
    if (b < 0x80) {
      follow = 0;
    } else if ((b & 0xE0) == 0xC0) {
      follow = 1;
    } else if ((b & 0xF0) == 0xE0) {
      follow = 2;
    } else if ((b & 0xF8) == 0xF0) {
      follow = 3;
    } else {
      // A continuation byte (0x80 to 0xBF) in lead position, or a byte of 0xF8 or above, fails.
      return false;
    }
    ++i;
    for (size_t k = 0; k < follow && i < s.size(); ++k, ++i) {  // cut at the end: passes
      if ((static_cast<uint8_t>(s[i]) & 0xC0) != 0x80) return false;
    }
  }
  return true;
}

bool DetectTextEncoding(std::span<const uint8_t> bytes, TextEncoding& encoding) {
  const auto starts = [&](std::initializer_list<uint8_t> bom) {
    return bytes.size() >= bom.size() && std::equal(bom.begin(), bom.end(), bytes.begin());
  };
  if (starts({0xFF, 0xFE})) {
    encoding = TextEncoding::kUtf16LE;
    return true;
  }
  if (starts({0xFE, 0xFF})) {
    encoding = TextEncoding::kUtf16BE;
    return true;
  }
  // An empty sample passes IsValidUTF8, so an empty file counts as UTF-8.
  if (starts({0xEF, 0xBB, 0xBF}) ||
      IsValidUTF8({reinterpret_cast<const char*>(bytes.data()), bytes.size()})) {
    encoding = TextEncoding::kUtf8;
    return true;
  }
  encoding = TextEncoding::kAnsi;
  const auto printable = std::count_if(bytes.begin(), bytes.end(), [](uint8_t b) {
    return (b >= 0x20 && b <= 0x7E) || b == '\t' || b == '\n' || b == '\r';
  });
  // The ratio is tested in integers: for 4096 bytes, printable × 10 must pass 36864, so at least
  // 3687 bytes must be printable. A sample reaching here has failed the UTF-8 sniff, so it is not
  // empty.
  return static_cast<uint64_t>(printable) * 10 > bytes.size() * 9;  // more than 0.9
}

std::vector<std::string> DecodeTextLines(std::string_view bytes, TextEncoding encoding) {
  return SplitLines(DecodeText(bytes, encoding));
}

std::optional<std::vector<std::string>> LoadTextFile(const std::string& file_name,
                                                     std::string& error_msg) {
  error_msg.clear();
  const auto cannot_open = [&](std::string_view reason) {
    error_msg = fmt::format("Error opening file: Cannot open file \"{}\". {}", file_name, reason);
    return std::nullopt;
  };
  // The NUL check comes before the open, with the same message that CheckPathChars uses.
  if (file_name.find('\0') != std::string::npos) return cannot_open(kInvalidPathCharsMessage);
  // The open does not block, so that a FIFO or a device cannot stall it; only regular files
  // are read. Linux has no share modes: others may still write while we read.
  int error = 0;
  File file = File::OpenReadOnly(file_name, &error);
  if (!file.valid()) return cannot_open(std::strerror(error));
  const std::optional<FileStatus> status = file.Status(&error);
  if (!status) return cannot_open(std::strerror(error));
  if (status->kind != FileKind::kRegular) return cannot_open("Not a regular file");

  TextEncoding encoding = TextEncoding::kUtf8;
  try {
    const std::string sample =
        ReadUpTo(file, std::min<size_t>(static_cast<size_t>(status->size), kTextSniffSize));
    if (!DetectTextEncoding(AsBytes(sample), encoding)) {
      error_msg = "File does not appear to be a valid text file";
      return std::nullopt;
    }
  } catch (const std::exception& e) {
    error_msg = std::string("Error opening file: ") + e.what();
    return std::nullopt;
  }

  try {
    // The file may have grown since the size was taken: read to its end, within the limit.
    const std::string bytes = ReadUpTo(file, static_cast<size_t>(kMaxTextFileSize) + 1);
    if (bytes.size() > static_cast<size_t>(kMaxTextFileSize)) {
      throw Exception(fmt::format("file is larger than {} bytes", kMaxTextFileSize));
    }
    return DecodeTextLines(bytes, encoding);
  } catch (const std::exception& e) {
    error_msg = std::string("Error reading file: ") + e.what();
    return std::nullopt;
  }
}

const std::array<char16_t, 65536>& UpperCaseTable() {
  // Built once, on first call; C++ makes the initialisation of a function-local static happen only
  // once, even with threads.
  static const std::array<char16_t, 65536> table = [] {
    std::array<char16_t, 65536> t{};
    for (uint32_t u = 0; u < t.size(); ++u) {
      const bool surrogate = u >= 0xD800 && u <= 0xDFFF;
      const UChar32 upper =
          surrogate ? static_cast<UChar32>(u) : u_toupper(static_cast<UChar32>(u));
      // An upper case outside the 16-bit range cannot fit in one unit, so such a unit keeps its
      // own value.
      t[u] = static_cast<char16_t>(upper <= 0xFFFF ? upper : static_cast<UChar32>(u));
    }
    return t;
  }();
  return table;
}

}  // namespace ds
