#include "images/ufd/UFDDescription.h"

#include <algorithm>
#include <span>

#include "foundation/persistence/IniFiles.h"
#include "foundation/streams/Streams.h"
#include "foundation/text/UtilsStrings.h"
#include "platform/AsciiCase.h"

namespace ds {

TUEFDType DetectUFDDumpType(TStream* stream, std::string& dump_file_name) {
  dump_file_name.clear();
  if (stream == nullptr) return ufdNOT;
  const int64_t size = stream->Size();
  if (size <= 6 || size >= kUFDProbeLimit) return ufdNOT;
  std::string bytes(static_cast<size_t>(size), '\0');
  if (!stream->ReadExactAt(0, bytes.data(), bytes.size())) return ufdNOT;
  TextEncoding encoding = TextEncoding::kAnsi;
  if (!DetectTextEncoding(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                   std::min<size_t>(bytes.size(), 4096)),
                          encoding)) {
    return ufdNOT;
  }
  std::string text;
  for (const std::string& line : DecodeTextLines(bytes, encoding)) {
    text += line;
    text += '\n';
  }
  MemIniFile ini = MemIniFile::FromText(text);
  if (!ini.SectionExists("Dumps") ||
      !(ini.SectionExists("FileDump") || ini.SectionExists("General"))) {
    return ufdNOT;
  }
  dump_file_name = ini.ReadString("Dumps", "FileDump", "");
  if (dump_file_name.empty()) dump_file_name = ini.ReadString("Dumps", "Backup", "");
  if (dump_file_name.empty()) dump_file_name = ini.ReadString("Dumps", "Image", "");
  if (dump_file_name.empty()) return ufdUnknown;
  std::string kind = ini.ReadString("FileDump", "Type", "");
  if (kind.empty()) kind = ini.ReadString("Backup", "Type", "");
  if (kind.empty()) kind = ini.ReadString("General", "ExtractionType", "");
  kind = AsciiUpperCopy(kind);
  if (kind == "TARFOLDER") return ufdTAR;
  if (kind == "ZIPFOLDER" || kind == "ZIP") return ufdZIP;
  if (kind == "PHYSICAL") return ufdBin;
  return ufdUnknown;
}

}  // namespace ds
