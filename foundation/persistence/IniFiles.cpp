/*
 * Implements the INI stores declared in the header: a base class whose ReadBool and WriteBool go
 * through the integer and string virtuals, an in-memory INI text, and a registry-backed form.
 * MemIniFile parses its text once into a vector of sections, each holding name/value pairs in file
 * order. Reads search these case-insensitively; writes check names and values, then set FModified.
 * UpdateFile writes Text() to disk only while FModified is set. StoredValue and ValueOfStored let
 * values with blanks at either end survive a write and a read. RegistryIniFile maps each section
 * to a subkey of its key, and every write goes straight to the Registry through one Write helper
 * that enforces read-only.
 */
#include "foundation/persistence/IniFiles.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "foundation/core/Exceptions.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"
#include "platform/AsciiCase.h"
#include "platform/Files.h"

namespace ds {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The back also drops '\r', so a line from a CRLF file, split at '\n' by Parse, loses its
  // carriage return; a leading '\r' is kept.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Whether a value is written in double quotes: one the reader would trim (a blank at either
// end), or one that would read as quoted itself (quotes around such a value, at any depth).
bool NeedsQuotes(std::string_view value) {
  // Peels one pair of quotes per pass: `"x"` peels to `x`, which has no edge blank and is too
  // short to peel, so it is false; `" a "` in quotes peels to ` a `, so it is true and is written
  // with one more pair of quotes.
  while (!value.empty()) {
    if (IsBlank(value.front()) || IsBlank(value.back())) return true;
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
    value = value.substr(1, value.size() - 2);
  }
  return false;
}

// The form a value is written in, and the value a stored form gives. A value the reader would
// change is written in double quotes, which the reader takes off again. Every other value,
// quotes and all, reads as it is written, as in files from before quoting.
std::string StoredValue(std::string_view value) {
  return NeedsQuotes(value) ? "\"" + std::string(value) + "\"" : std::string(value);
}
// Removes one pair only when the inner text needs quotes, so `"x"` reads back as `"x"` with its
// quotes, while `"" a ""` reads back as `" a "`.
std::string_view ValueOfStored(std::string_view stored) {
  if (stored.size() >= 2 && stored.front() == '"' && stored.back() == '"') {
    const std::string_view inner = stored.substr(1, stored.size() - 2);
    if (NeedsQuotes(inner)) return inner;
  }
  return stored;
}

bool HasLineBreak(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string FormatFloat(double value) { return fmt::format("{}", value); }

// One leading '+' is removed because from_chars refuses it. The whole trimmed text must be
// consumed, so "1.5x" gives nullopt, and so does an out-of-range number.
std::optional<double> ParseFloat(std::string_view text) {
  text = TrimBlanks(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
  // Trims first because ParseDecimalInt64 does not. "3000000000" parses as int64 but exceeds
  // INT32_MAX, so it gives nullopt.
  const auto value = ParseDecimalInt64(TrimBlanks(text));
  if (!value || *value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(*value);
}

// Writes text to path through a temporary file in the same folder renamed over it.
void WriteIniFile(const std::string& path, std::string_view text) {
  // A non-zero result is passed to strerror as an errno value.
  if (const int error = WriteFileAtomically(path, text); error != 0) {
    throw Exception(fmt::format("cannot write \"{}\": {}", path, std::strerror(error)));
  }
}

// The whole file, or nullopt when it is missing, unreadable, not a regular file or larger
// than kMaxIniFileSize.
std::optional<std::string> ReadIniText(const std::string& path) {
  return ReadRegularFile(path, kMaxIniFileSize);
}

}  // namespace

std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Trailing characters ("12abc") or a value out of the int64 range give nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// ---- CustomIniFile ----

bool CustomIniFile::ReadBool(std::string_view section, std::string_view ident, bool default_value) {
  // The default passes through as 1 or 0, so a missing or non-numeric value yields it. "2" reads
  // as true, and "true" is not numeric.
  return ReadInteger(section, ident, default_value ? 1 : 0) != 0;
}

void CustomIniFile::WriteBool(std::string_view section, std::string_view ident, bool value) {
  // Stored as text, so the registry form keeps a string value, which its ReadInteger parses back
  // through the kString case.
  WriteString(section, ident, value ? "1" : "0");
}

const ClassInfo& CustomIniFile::StaticClass() {
  static const ClassInfo info{"IniFiles.TCustomIniFile", "TCustomIniFile", &TObject::StaticClass(),
                              nullptr};
  return info;
}

// ---- MemIniFile ----

MemIniFile::MemIniFile(std::string file_name, bool read_only)
    : CustomIniFile(std::move(file_name)), FReadOnly(read_only) {
  // With an empty name nothing is read, and UpdateFile never writes.
  if (FileName().empty()) return;
  if (const auto text = ReadIniText(FileName())) Parse(*text);
}

// The empty file name makes UpdateFile return at once, so this object is never written back.
MemIniFile MemIniFile::FromText(std::string_view text) {
  MemIniFile ini{std::string()};
  ini.Parse(text);
  return ini;
}

void MemIniFile::Parse(std::string_view text) {
  // Sections and their values by lower-case name, so that a text of many names is parsed in
  // linear time; searching the lists per line would take minutes for a file of the largest size.
  std::unordered_map<std::string, size_t> sections;
  std::vector<std::unordered_map<std::string, size_t>> values;
  // The indexes are seeded from any sections already held, so parsing more text merges into them;
  // the first spelling of a name keeps its index.
  for (const Section& section : FSections) {
    sections.try_emplace(AsciiLowerCopy(section.name), values.size());
    auto& names = values.emplace_back();
    for (size_t i = 0; i < section.values.size(); ++i) {
      names.try_emplace(AsciiLowerCopy(section.values[i].first), i);
    }
  }
  // Starts null, so lines before the first header belong to no section and are dropped.
  Section* current = nullptr;
  std::unordered_map<std::string, size_t>* current_values = nullptr;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = TrimBlanks(text.substr(0, end));
    // A last line without '\n' gives npos, and the rest of the text is consumed.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // Text after ']' is ignored: "[Main] x" names "Main". "[]" gives a section with an empty
      // name.
      const size_t close = line.find(']');
      if (close == std::string_view::npos) {
        current = nullptr;  // a damaged header: its lines belong to no section
        continue;
      }
      const std::string_view name = TrimBlanks(line.substr(1, close - 1));
      // "[A]" and later "[a]" share one section, named with its first spelling.
      const auto [at, added] = sections.try_emplace(AsciiLowerCopy(name), FSections.size());
      if (added) {
        FSections.push_back(Section{std::string(name), {}});
        values.emplace_back();
      }
      // Taken after any push_back, since growing FSections or values can move their elements. Both
      // pointers are reset at every header.
      current = &FSections[at->second];
      current_values = &values[at->second];
      continue;
    }
    // Splits at the first '=', so "a=b=c" gives the value "b=c".
    const size_t equals = line.find('=');
    // Lines outside a section or without '=' are dropped.
    if (current == nullptr || equals == std::string_view::npos) continue;
    const std::string_view ident = TrimBlanks(line.substr(0, equals));
    const std::string_view value = ValueOfStored(TrimBlanks(line.substr(equals + 1)));
    const auto [at, added] =
        current_values->try_emplace(AsciiLowerCopy(ident), current->values.size());
    if (added) {
      current->values.emplace_back(ident, value);
    } else {
      // The first spelling of the name is kept; only its value is replaced.
      current->values[at->second].second =
          std::string(value);  // a repeated name: the last one holds
    }
  }
}

// Sections are separated by a blank line, and each header and value line ends with '\n'. A section
// with no values still gets its header.
std::string MemIniFile::Text() const {
  std::string text;
  for (const Section& section : FSections) {
    if (!text.empty()) text += "\n";
    text += "[" + section.name + "]\n";
    for (const auto& [ident, value] : section.values) {
      text += ident + "=" + StoredValue(value) + "\n";
    }
  }
  return text;
}

// Linear search returning the first match; Parse and WriteString keep section names unique
// ignoring case.
MemIniFile::Section* MemIniFile::FindSection(std::string_view name) {
  for (Section& section : FSections) {
    if (AsciiEqualNoCase(section.name, name)) return &section;
  }
  return nullptr;
}

// The pointer points into FSections and becomes invalid after any write that adds a section or a
// value.
const std::string* MemIniFile::FindValue(std::string_view section, std::string_view ident) {
  Section* found = FindSection(section);
  if (found == nullptr) return nullptr;
  for (const auto& [name, value] : found->values) {
    if (AsciiEqualNoCase(name, ident)) return &value;
  }
  return nullptr;
}

bool MemIniFile::SectionExists(std::string_view section) { return FindSection(section) != nullptr; }

bool MemIniFile::ValueExists(std::string_view section, std::string_view ident) {
  return FindValue(section, ident) != nullptr;
}

std::string MemIniFile::ReadString(std::string_view section, std::string_view ident,
                                   std::string_view default_value) {
  const std::string* value = FindValue(section, ident);
  return std::string(value != nullptr ? std::string_view(*value) : default_value);
}

int32_t MemIniFile::ReadInteger(std::string_view section, std::string_view ident,
                                int32_t default_value) {
  const std::string* value = FindValue(section, ident);
  if (value == nullptr) return default_value;
  // " 42 " reads as 42; "4.5" or "abc" give default_value.
  return ParseInt32(*value).value_or(default_value);
}

double MemIniFile::ReadFloat(std::string_view section, std::string_view ident,
                             double default_value) {
  const std::string* value = FindValue(section, ident);
  if (value == nullptr) return default_value;
  return ParseFloat(*value).value_or(default_value);
}

// A value may have any content but line breaks, since edge blanks and quotes are handled by
// StoredValue when Text runs.
void MemIniFile::WriteString(std::string_view section, std::string_view ident,
                             std::string_view value) {
  // A line break would let a value write lines of its own, a section or other values.
  if (HasLineBreak(section) || section.find(']') != std::string_view::npos ||
      TrimBlanks(section) != section) {
    throw Exception(fmt::format("INI section name \"{}\" cannot be stored", section));
  }
  // A name starting with ';' or '#' would read back as a comment, and one starting with '[' as a
  // header.
  if (HasLineBreak(ident) || ident.find('=') != std::string_view::npos || ident.empty() ||
      TrimBlanks(ident) != ident || ident.front() == ';' || ident.front() == '#' ||
      ident.front() == '[') {
    throw Exception(fmt::format("INI value name \"{}\" cannot be stored", ident));
  }
  if (HasLineBreak(value)) {
    throw Exception(fmt::format("INI value \"{}\" of \"{}\" cannot be stored", value, ident));
  }
  Section* found = FindSection(section);
  // A new section is appended after all the others. An empty section name passes the checks above.
  if (found == nullptr) found = &FSections.emplace_back(Section{std::string(section), {}});
  // Set even when the value written equals the stored one, so UpdateFile then rewrites the file.
  FModified = true;
  for (auto& [name, existing] : found->values) {
    if (AsciiEqualNoCase(name, ident)) {
      existing = std::string(value);
      return;
    }
  }
  found->values.emplace_back(ident, value);
}

void MemIniFile::WriteInteger(std::string_view section, std::string_view ident, int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

std::optional<std::vector<std::pair<std::string, std::string>>> MemIniFile::ReadSectionValues(
    std::string_view section) {
  const Section* found = FindSection(section);
  // A missing section gives an empty list, not nullopt, because nullopt means the store cannot
  // list values.
  if (found == nullptr) return std::vector<std::pair<std::string, std::string>>{};
  return found->values;
}

void MemIniFile::EraseSection(std::string_view section) {
  const auto before = FSections.size();
  // Removes every section matching ignoring case, and marks the object modified only if one was
  // removed.
  std::erase_if(FSections, [&](const Section& s) { return AsciiEqualNoCase(s.name, section); });
  if (FSections.size() != before) FModified = true;
}

void MemIniFile::WriteFloat(std::string_view section, std::string_view ident, double value) {
  WriteString(section, ident, FormatFloat(value));
}

void MemIniFile::UpdateFile() {
  if (FileName().empty() || FReadOnly || !FModified) return;
  // If this throws, FModified stays set, so a later UpdateFile tries again.
  WriteIniFile(FileName(), Text());
  FModified = false;
}

const ClassInfo& MemIniFile::StaticClass() {
  static const ClassInfo info{"IniFiles.TMemIniFile", "TMemIniFile", &CustomIniFile::StaticClass(),
                              nullptr};
  return info;
}

// ---- RegistryIniFile ----

RegistryIniFile::RegistryIniFile(Registry& registry, RegistryRoot root, std::string key,
                                 bool read_only)
    : CustomIniFile(std::move(key)), FRegistry(registry), FRoot(root), FReadOnly(read_only) {}

std::string RegistryIniFile::SectionKey(std::string_view section) const {
  // An empty section maps to the key itself and an empty key to the section alone; key "A\B" with
  // section "C" gives "A\B\C".
  if (section.empty()) return FileName();
  if (FileName().empty()) return std::string(section);
  return FileName() + "\\" + std::string(section);
}

std::optional<RegistryType> RegistryIniFile::ValueType(std::string_view section,
                                                       std::string_view ident) {
  const auto value = FRegistry.ReadValue(FRoot, SectionKey(section), ident);
  if (!value) return std::nullopt;
  return value->type;
}

bool RegistryIniFile::SectionExists(std::string_view section) {
  return FRegistry.KeyExists(FRoot, SectionKey(section));
}

bool RegistryIniFile::ValueExists(std::string_view section, std::string_view ident) {
  return FRegistry.ReadValue(FRoot, SectionKey(section), ident).has_value();
}

std::string RegistryIniFile::ReadString(std::string_view section, std::string_view ident,
                                        std::string_view default_value) {
  auto value = FRegistry.ReadString(FRoot, SectionKey(section), ident);
  return value ? std::move(*value) : std::string(default_value);
}

int32_t RegistryIniFile::ReadInteger(std::string_view section, std::string_view ident,
                                     int32_t default_value) {
  const auto value = FRegistry.ReadValue(FRoot, SectionKey(section), ident);
  if (!value) return default_value;
  // Integers return directly; text is parsed as in MemIniFile, so WriteBool's "1" reads back;
  // binary values give default_value.
  switch (value->type) {
    case RegistryType::kInteger:
      return value->integer;
    case RegistryType::kString:
      return ParseInt32(value->text).value_or(default_value);
    case RegistryType::kBinary:
      break;
  }
  return default_value;
}

double RegistryIniFile::ReadFloat(std::string_view section, std::string_view ident,
                                  double default_value) {
  const auto bytes = FRegistry.ReadBinary(FRoot, SectionKey(section), ident);
  // Only exactly 8 bytes are taken, read little-endian to match WriteFloat; any other size gives
  // default_value.
  if (!bytes || bytes->size() != sizeof(double)) return default_value;
  return std::bit_cast<double>(ByteReader(*bytes).LE64(0));
}

void RegistryIniFile::Write(std::string_view section, std::string_view ident,
                            const RegistryValue& value) {
  // Checked before any registry call, so a read-only object never creates a key.
  if (FReadOnly) throw Exception(fmt::format("settings key \"{}\" is read-only", FileName()));
  const Status status = FRegistry.WriteValue(FRoot, SectionKey(section), ident, value);
  // A failed status becomes a ds::Exception carrying the status message.
  if (!status.ok()) throw Exception(status.message());
}

void RegistryIniFile::WriteString(std::string_view section, std::string_view ident,
                                  std::string_view value) {
  Write(section, ident, RegistryValue::Text(std::string(value)));
}

void RegistryIniFile::WriteInteger(std::string_view section, std::string_view ident,
                                   int32_t value) {
  Write(section, ident, RegistryValue::Integer(value));
}

void RegistryIniFile::WriteFloat(std::string_view section, std::string_view ident, double value) {
  std::vector<uint8_t> bytes(sizeof(double));
  // The bit pattern is stored little-endian: 1.0 is 0x3FF0000000000000, stored as six zero bytes,
  // then F0, then 3F.
  PutLE64(bytes.data(), std::bit_cast<uint64_t>(value));
  Write(section, ident, RegistryValue::Binary(std::move(bytes)));
}

const ClassInfo& RegistryIniFile::StaticClass() {
  static const ClassInfo info{"IniFiles.TRegistryIniFile", "TRegistryIniFile",
                              &CustomIniFile::StaticClass(), nullptr};
  return info;
}

}  // namespace ds
