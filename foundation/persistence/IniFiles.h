#pragma once
// IniFiles: the "ini objects" through which the options store reads and writes its values:
// MemIniFile (an INI text in memory, loaded from and saved to one file) and RegistryIniFile
// (the keys below one registry key). A read takes a default for a missing or unreadable value;
// names compare ignoring the case of A to Z. An ini object is used by one thread at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "platform/Registry.h"

namespace ds {

constexpr size_t kMaxIniFileSize = 4 << 20;  // bytes; a larger file reads as empty

class CustomIniFile : public TObject {
 public:
  // The file's path, or the registry key's path.
  const std::string& FileName() const { return FFileName; }

  virtual bool SectionExists(std::string_view section) = 0;
  virtual bool ValueExists(std::string_view section, std::string_view ident) = 0;
  virtual std::string ReadString(std::string_view section, std::string_view ident,
                                 std::string_view default_value) = 0;
  // A 32-bit integer, or decimal text; anything else gives default_value.
  virtual int32_t ReadInteger(std::string_view section, std::string_view ident,
                              int32_t default_value) = 0;
  virtual double ReadFloat(std::string_view section, std::string_view ident,
                           double default_value) = 0;
  // ReadInteger, non-zero meaning true.
  bool ReadBool(std::string_view section, std::string_view ident, bool default_value);

  // Writes raise ds::Exception when the value cannot be stored.
  virtual void WriteString(std::string_view section, std::string_view ident,
                           std::string_view value) = 0;
  virtual void WriteInteger(std::string_view section, std::string_view ident, int32_t value) = 0;
  virtual void WriteFloat(std::string_view section, std::string_view ident, double value) = 0;
  // The text "1" or "0".
  void WriteBool(std::string_view section, std::string_view ident, bool value);
  // Removes a section with its values; nothing where the store cannot remove (the registry
  // form keeps its values, which a count stored beside them then no longer reaches).
  virtual void EraseSection(std::string_view section) {}
  // The names and values of a section, in order (none for a missing section); nullopt where
  // the store cannot list them (the registry form).
  virtual std::optional<std::vector<std::pair<std::string, std::string>>> ReadSectionValues(
      std::string_view section) {
    return std::nullopt;
  }

  // Makes the written values lasting; raises ds::Exception when that fails.
  virtual void UpdateFile() = 0;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  explicit CustomIniFile(std::string file_name) : FFileName(std::move(file_name)) {}

 private:
  std::string FFileName;
};

// An INI text in memory: "[section]" lines, then "name=value" lines; blank lines and lines
// starting with ';' or '#' are comments; blanks around section names, names and values are
// dropped. A value that has blanks (spaces, tabs) at either end is written in double quotes,
// which reading takes off: `Name=" Array 1 "` reads as " Array 1 "; so is a value that would
// otherwise read as such a quoted one. Any other value reads as written, quotes included. The
// text is UTF-8. Floats are written in the shortest form that reads back the same, with '.'
// whatever the locale. Values, names and section names that would break the line structure (a
// line break or NUL, or '=' in a name, ']' in a section name) are refused, as are names and
// section names with blanks at either end.
class MemIniFile : public CustomIniFile {
 public:
  // Reads the file when it exists; a missing, unreadable or oversized file gives an empty
  // object. UpdateFile writes the file back when something changed, unless the object is
  // read-only or file_name is empty.
  explicit MemIniFile(std::string file_name, bool read_only = false);
  // An object over a text, never written back.
  static MemIniFile FromText(std::string_view text);

  // The INI text of the object.
  std::string Text() const;

  bool SectionExists(std::string_view section) override;
  bool ValueExists(std::string_view section, std::string_view ident) override;
  std::string ReadString(std::string_view section, std::string_view ident,
                         std::string_view default_value) override;
  int32_t ReadInteger(std::string_view section, std::string_view ident,
                      int32_t default_value) override;
  double ReadFloat(std::string_view section, std::string_view ident, double default_value) override;
  void WriteString(std::string_view section, std::string_view ident,
                   std::string_view value) override;
  void WriteInteger(std::string_view section, std::string_view ident, int32_t value) override;
  void WriteFloat(std::string_view section, std::string_view ident, double value) override;
  void EraseSection(std::string_view section) override;
  std::optional<std::vector<std::pair<std::string, std::string>>> ReadSectionValues(
      std::string_view section) override;
  // Writes the file through a temporary file renamed over it.
  void UpdateFile() override;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> values;
  };
  void Parse(std::string_view text);
  Section* FindSection(std::string_view name);
  const std::string* FindValue(std::string_view section, std::string_view ident);

  std::vector<Section> FSections;
  bool FReadOnly = false;
  bool FModified = false;
};

// The sections below one registry key. A read-only object never writes, and never creates a
// key; a writable one creates keys as values are written. Floats are 8-byte binary values
// holding the IEEE double; integers 32-bit integer values.
class RegistryIniFile : public CustomIniFile {
 public:
  RegistryIniFile(Registry& registry, RegistryRoot root, std::string key, bool read_only);

  Registry& GetRegistry() const { return FRegistry; }
  RegistryRoot Root() const { return FRoot; }
  // The registry key of a section: the object's key, a backslash and the section path.
  std::string SectionKey(std::string_view section) const;
  // The stored type of a value; nullopt when it is missing.
  std::optional<RegistryType> ValueType(std::string_view section, std::string_view ident);

  bool SectionExists(std::string_view section) override;
  bool ValueExists(std::string_view section, std::string_view ident) override;
  std::string ReadString(std::string_view section, std::string_view ident,
                         std::string_view default_value) override;
  int32_t ReadInteger(std::string_view section, std::string_view ident,
                      int32_t default_value) override;
  double ReadFloat(std::string_view section, std::string_view ident, double default_value) override;
  void WriteString(std::string_view section, std::string_view ident,
                   std::string_view value) override;
  void WriteInteger(std::string_view section, std::string_view ident, int32_t value) override;
  void WriteFloat(std::string_view section, std::string_view ident, double value) override;
  // Every write is lasting already.
  void UpdateFile() override {}

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  void Write(std::string_view section, std::string_view ident, const RegistryValue& value);

  Registry& FRegistry;
  const RegistryRoot FRoot;
  const bool FReadOnly;
};

// Text that is a signed 64-bit decimal integer ("-12", "+7"); nullopt for anything else.
std::optional<int64_t> ParseDecimalInt64(std::string_view text);

}  // namespace ds
