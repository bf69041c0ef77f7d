// Fuzz target of the settings texts: the values file of the settings store (ParseSettingsFile)
// and INI text (MemIniFile). Arbitrary text must parse without fault; what parses must format
// into a text that parses back to the same values, and a value written must read back or be
// refused with ds::Exception. The input's layout: LLVMFuzzerTestOneInput.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/Exceptions.h"
#include "foundation/persistence/IniFiles.h"
#include "platform/AsciiCase.h"
#include "platform/linux/FileRegistry.h"

namespace {

using namespace ds;

void Check(bool condition) {
  if (!condition) std::abort();
}

void SettingsFile(std::string_view text) {
  const std::vector<SettingsEntry> entries = ParseSettingsFile(text);
  for (size_t i = 0; i < entries.size(); ++i) {
    for (size_t k = i + 1; k < entries.size(); ++k) {
      Check(!AsciiEqualNoCase(entries[i].name, entries[k].name));
    }
  }
  const std::string formatted = FormatSettingsFile(entries);
  Check(ParseSettingsFile(formatted) == entries);
}

// The pieces of the text between TAB bytes: section, name, value and the rest.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t tab = text.find('\t'); fields.size() < 3 && tab != std::string_view::npos;
       tab = text.find('\t')) {
    fields.push_back(text.substr(0, tab));
    text.remove_prefix(tab + 1);
  }
  fields.push_back(text);
  while (fields.size() < 3) fields.emplace_back();
  return fields;
}

void IniText(std::string_view text) {
  MemIniFile ini = MemIniFile::FromText(text);
  const std::string formatted = ini.Text();
  Check(MemIniFile::FromText(formatted).Text() == formatted);

  // The input's first fields as a section, a name and a value: read, then written.
  const std::vector<std::string_view> f = Fields(text);
  ini.ReadString(f[0], f[1], "");
  ini.ReadInteger(f[0], f[1], 0);
  ini.ReadFloat(f[0], f[1], 0);
  ini.ValueExists(f[0], f[1]);
  try {
    ini.WriteString(f[0], f[1], f[2]);
  } catch (const Exception&) {
    return;
  }
  Check(ini.ReadString(f[0], f[1], "-") == f[2]);
  MemIniFile again = MemIniFile::FromText(ini.Text());
  Check(again.ReadString(f[0], f[1], "-") == f[2]);
  Check(again.Text() == ini.Text());
}

}  // namespace

// A values file as the store writes it, and an INI text as people write them.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  const std::string values = FormatSettingsFile({
      {"UDPPort", RegistryValue::Integer(-7)},
      {"Name\\Tab", RegistryValue::Text("x\ty\\n\x01")},
      {"Key", RegistryValue::Binary({0xDE, 0xAD, 0x00})},
  });
  const std::string ini =
      "; comment\r\n[Configuration]\r\n  DPI = 120 \r\nHex=0x10\nFloat=2.5\n[configuration\\Sub]\n"
      "Name=a=b\n[broken\nlost=1\n";
  std::vector<std::vector<uint8_t>> seeds;
  for (const std::string& text : {values, ini}) {
    std::vector<uint8_t> seed{0};
    seed.insert(seed.end(), text.begin(), text.end());
    seeds.push_back(std::move(seed));
  }
  return seeds;
}

// Input: byte 0 chooses whether the settings header is put in front of the text (so that the
// lines after it are reached without first finding the header); the rest is the text.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] % 2 == 0) {
    SettingsFile(input);
  } else {
    SettingsFile(std::string(kSettingsFileHeader) + "\n" + std::string(input));
  }
  IniText(input);
  return 0;
}
