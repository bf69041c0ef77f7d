#pragma once
// UFDDescription: the acquisition description (an INI text, ".ufd") that a UFD extraction
// writes beside its dump, and the kind of dump it names. Re-entrant.
//   if (DetectUFDDumpType(&stream, dump) == ufdZIP) { /* dump names the ZIP of the files */ }
#include <cstdint>
#include <string>

namespace ds {

class TStream;

enum TUEFDType : uint8_t { ufdNOT, ufdUnknown, ufdZIP, ufdTAR, ufdBin, ufdMultipleBin };

// Streams shorter than this get the UFD description probe; the probe reads the whole stream.
inline constexpr int64_t kUFDProbeLimit = 1048576;

// Reads a UFD acquisition description (an INI text) from stream's start: ufdNOT unless it
// has the section "Dumps" and "FileDump" or "General"; then dump_file_name is the Dumps
// entry FileDump, Backup or Image (the first not empty) and the kind comes from the Type of
// [FileDump], else of [Backup], else [General] ExtractionType: TARFOLDER gives ufdTAR,
// ZIPFOLDER or ZIP ufdZIP, PHYSICAL ufdBin, anything else ufdUnknown. A stream of 6 bytes or
// less, or of kUFDProbeLimit or more, is ufdNOT.
TUEFDType DetectUFDDumpType(TStream* stream, std::string& dump_file_name);

}  // namespace ds
