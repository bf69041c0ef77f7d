#pragma once
// File-name, path and text helpers, and text files (the third part of the Utils module). Text
// is UTF-8; character counts are UTF-16 code units, and no cut splits a surrogate pair. Pure
// string functions take Windows-form paths (names from evidence or Windows peers) and never
// touch the file system; those that touch it take Linux paths. All functions are re-entrant.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/Exceptions.h"
#include "platform/Machine.h"

namespace ds {

// Raised for a path that holds a character no path may hold (a NUL byte on Linux).
class EPathError : public Exception {
 public:
  using Exception::Exception;
};

inline constexpr const char* kInvalidPathCharsMessage = "Invalid characters in path";

// ---- Windows-form paths and file names (pure string functions) ----

// "\\?\" + path when force is set or the path is longer than 253 characters and does not
// carry the prefix yet; a path of more than 2 characters that begins with two backslashes
// (UNC or already prefixed) comes back unchanged.
std::string AddLongPathPrefix(std::string_view path, bool force);

// The first max_length characters of name with every character a file name may not hold
// (codes 0 to 31 and " * / : < > ? \ |) replaced by replacement; with check_unicode also
// every control, format, unassigned, line-separator or paragraph-separator character.
// Then trailing dots and outer spaces become "_".
std::string MakeValidFileNameEx(std::string_view name, int32_t max_length,
                                std::string_view replacement, bool check_unicode);
// MakeValidFileNameEx with max_length 254.
std::string MakeValidFileName(std::string_view name, std::string_view replacement,
                              bool check_unicode);

// Every character a path may not hold becomes a space: codes 0 to 31, " * / ; < > |, the
// full stop when replace_dots is set, a colon other than a drive colon (position 1, or
// position 5 after "\\?\"), a question mark other than the one of "\\?\". Backslashes stay.
// This makes a name acceptable to Windows; it is no defence against "..".
std::string SanitizePath(std::string_view path, bool replace_dots);

// The path up to and including its last backslash; empty when it has none.
std::string ExtractPathOnly(std::string_view s);
// The text after the last backslash or colon; the whole text when it has neither.
std::string ExtractNameOnly(std::string_view s);
// s without a leading "." (an extension with or without its dot comes back without).
std::string StripLeadingDot(std::string_view s);

// ---- Local file system (Linux paths) ----

// A name that names nothing existing (no file, folder or link): file_name itself, else
// base + "_0001" + extension, "_0002" and so on. The name part (after the last '/') goes
// through SanitizePath with dots kept; the folder part is left as it is. long_prefix has
// no effect on Linux, where no long-path prefix exists.
// The name is only free at the moment of the test: a caller that creates the file must use
// CreateUniqueFile (streams/UtilsStreams.h), which never replaces a file made in between.
std::string GetUniqueFileName(std::string_view file_name, bool long_prefix);

// The candidates for a unique file name: the name itself (counter 0), then base + "_0001"
// + extension and so on. The name part loses what a file name may not hold. Raises
// EPathError when file_name holds a NUL byte.
class UniqueNameCandidates {
 public:
  explicit UniqueNameCandidates(std::string_view file_name);
  std::string Candidate(int32_t counter) const;

 private:
  std::string FBase;  // folder part and sanitised name without extension
  std::string FExt;   // extension with its dot, or empty
};

// file_name when that file exists; otherwise the first folder of search_paths (in order)
// that holds a file of file_name's name, as the joined path; otherwise empty. Raises
// EPathError when file_name or a folder holds a NUL byte.
std::string FindFileInPaths(std::string_view file_name,
                            std::span<const std::string> search_paths = {});

// The size in bytes of the first entry that a search for path finds: path itself, or, when
// its name part holds the wildcards * or ?, the lowest-named matching entry of its folder.
// A folder has size 0. -1 when nothing is found.
int64_t GetFileSize64(std::string_view path);

// The full path of a loaded module's file: module is a loader handle
// (DynamicLibrary::Handle), or null for the program itself. Empty when it cannot be told.
std::string GetModuleFileNameStr(void* module = nullptr, Machine& machine = DefaultMachine());

// ---- Texts ----

// Each leading (resp. trailing) space becomes "_"; ReplaceOuterSpaces does both.
std::string ReplaceLeadingSpaces(std::string_view s);
std::string ReplaceTrailingSpaces(std::string_view s);
std::string ReplaceOuterSpaces(std::string_view s);
// Each trailing "." becomes "_".
std::string ReplaceTrailingDots(std::string_view s);

// No-break spaces, CR LF pairs, line feeds and tabs become spaces (a lone CR stays); every
// run of spaces becomes one space and a run at the end is dropped.
std::string CollapseWhitespace(std::string_view text);

// The text without the bytes of code 32 or below (blanks and control codes) at either end.
// Bytes of a multi-byte UTF-8 sequence are all above 127, so trimming bytes trims characters.
std::string_view TrimAsciiControls(std::string_view text);

// The pieces of text between delimiters, as if a delimiter stood before and after it, each
// trimmed of white space (codes up to 32) on the right; empty pieces stay. An empty
// delimiter gives the whole text as one piece.
std::vector<std::string> SplitToStringList(std::string_view text, std::string_view delimiter);

// The text in consecutive pieces of chunk_size characters, the last one shorter; a
// surrogate pair that would straddle a boundary starts the next piece (a piece never ends
// between its halves). An empty text gives no pieces. Raises ds::Exception when chunk_size
// is not positive.
std::vector<std::string> SplitByLength(std::string_view text, int32_t chunk_size);

// True when s equals one of items exactly (case-sensitive).
bool StrInArray(std::string_view s, std::span<const std::string> items);

// The 8-bit text of min(count, size - from) bytes starting at index from; empty when count
// is 0 or less or from lies outside the bytes.
std::string BytesToUTF8String(std::span<const uint8_t> bytes, int64_t from, int64_t count);

// Measures a text in the unit of EllipsizeText's width: pixels for a window's font, or
// characters (EllipsizeCharacters).
using TextWidthFunction = std::function<int32_t(std::string_view)>;
// Width in characters (UTF-16 units): the measure of consoles and logs.
int32_t EllipsizeCharacters(std::string_view text);

inline constexpr int32_t kEllipsisPath = 0;  // "..." inside the path, the name part kept
inline constexpr int32_t kEllipsisEnd = 1;   // "..." at the end

// text shortened with "..." so that measure(result) <= width: style kEllipsisPath keeps
// the part from the last '\' or '/' and cuts the folder part before it (when even that
// part does not fit, the end is cut instead), style kEllipsisEnd cuts the end. A text that fits
// comes back unchanged. Empty when measure is empty, text is empty, width is 0 or less, style is
// unknown or not even "..." fits.
std::string EllipsizeText(const TextWidthFunction& measure, std::string_view text, int32_t width,
                          int32_t style);

// ---- Text files ----

// A sniffer, not a validator: true when every byte with the top bit set starts a 2-, 3- or
// 4-byte sequence whose following bytes are continuation bytes. A sequence cut off by the
// end passes; overlong forms and surrogates are not examined. Text that passes is decoded
// with replacement of whatever is still ill-formed.
bool IsValidUTF8(std::string_view s);

enum class TextEncoding : uint8_t { kAnsi, kUtf8, kUtf16LE, kUtf16BE };

// Sniffs the first bytes of a file: byte-order marks, then valid UTF-8 (an empty sample
// too), else the ANSI code page (Windows-1252), which counts as text only when more than
// nine tenths of the bytes are printable ASCII, tab, LF or CR. Returns whether it is text.
bool DetectTextEncoding(std::span<const uint8_t> bytes, TextEncoding& encoding);

// The lines of a text file's bytes (ended by CR LF, LF or CR; an end of line at the end adds no
// empty line) in the encoding DetectTextEncoding gave, as UTF-8: a byte-order mark is
// skipped, UTF-16 keeps lone surrogates and ill-formed UTF-8 gets U+FFFD. LoadTextFile's
// decoding, for bytes already in memory.
std::vector<std::string> DecodeTextLines(std::string_view bytes, TextEncoding encoding);

inline constexpr int64_t kMaxTextFileSize = int64_t{256} << 20;  // bytes LoadTextFile reads

// The lines of a text file (ended by CR LF, LF or CR), decoded with the encoding sniffed
// from its first 4096 bytes. On failure, nullopt and error_msg holds
// "File does not appear to be a valid text file", "Error reading file: " + reason or
// "Error opening file: " + reason; error_msg is empty on success. Only regular files are
// read, and none larger than kMaxTextFileSize.
std::optional<std::vector<std::string>> LoadTextFile(const std::string& file_name,
                                                     std::string& error_msg);

// The upper-case form of every UTF-16 code unit by simple (one-to-one) case mapping;
// surrogate units map to themselves. Built on first use.
const std::array<char16_t, 65536>& UpperCaseTable();

}  // namespace ds
