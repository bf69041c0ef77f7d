#pragma once
// ProjVICJson: reads the media of a Project VIC case file (an OData JSON document) without
// ever holding the document whole; ProjVICImageStream turns them into entries. Pure functions
// of the bytes, every size bounded; one thread at a time per call.
//   VicReadResult r = ReadVicDocument(file, [&](VicMedium& m) { Use(m); return true; },
//                                     nullptr);
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/system/Utils.h"

namespace ds {

class TStream;

// The lines searched for the version line and, in version 1.3, the first record marker.
inline constexpr int32_t kVicVersionLines = 100;
// The published location of the Project VIC data models, lower-cased; the endings of the
// versions follow it.
inline constexpr std::string_view kVicDataModelBase =
    "http://github.com/vicsdatamodel/projectvic/datamodels/";
// The most bytes of one line or one version-1.3 record kept in memory.
inline constexpr size_t kVicMaxRecordBytes = size_t{32} << 20;
// The longest JSON string or number token the event parser accepts, in bytes.
inline constexpr size_t kVicMaxTokenBytes = size_t{16} << 20;
// The deepest nesting of objects and arrays the parsers accept.
inline constexpr int32_t kVicMaxJsonDepth = 256;
// The longest hash text taken, in hexadecimal digits (a SHA-512).
inline constexpr size_t kVicMaxHashDigits = 128;
// The most media files a document may list: each becomes an entry of a few hundred bytes, so
// a file of empty objects must not make more than memory holds.
inline constexpr int64_t kVicMaxMediaFiles = int64_t{16} << 20;
// The longest file name or folder path of a media file taken, in bytes.
inline constexpr size_t kVicMaxNameBytes = 32768;
// The longest relative file path of a medium taken, in bytes (the system's path limit).
inline constexpr size_t kVicMaxRelativePathBytes = 4096;

// One place where a medium was found.
struct VicMediaFile {
  std::string FileName;
  std::string FilePath;                              // as in the file: "\" between folders
  TDateTime Created = 0, Written = 0, Accessed = 0;  // UTC; 0 when absent
  bool Deleted = false;
  bool Unallocated = false;
};

// One medium: its values apply to each of its files.
struct VicMedium {
  int64_t MediaSize = 0;
  std::vector<uint8_t> MD5, SHA1;  // VicHexBytes of the texts; empty when absent
  int32_t Category = -1;
  std::string RelativeFilePath;  // as in the file: "\" between folders
  std::vector<VicMediaFile> Files;
};

// Receives each complete medium, which it may move from; false stops the reading.
using VicMediumSink = std::function<bool(VicMedium& medium)>;
// Told the reading position (bytes from the stream's start) before each version-1.3 record
// and before each medium of the event parser; false stops the reading. Null: never stops.
using VicKeepGoing = std::function<bool(int64_t position)>;

struct VicReadResult {
  // "0.1", "1.3" or "2.0"; empty when no version was recognised.
  std::string version;
  // A version line (empty or naming a data model) came within kVicVersionLines lines; false:
  // the file is no Project VIC file to report on.
  bool version_line_found = false;
  int64_t media = 0;            // media handed to the sink
  int64_t ignored_members = 0;  // values ignored (see above)
  int64_t skipped_records = 0;  // version-1.3 records that were too long or no JSON object
  bool stopped = false;         // the sink or keep_going stopped the reading
  std::string error;            // why the event parser ended before the document's end
};

// The bounds of the event parser; tests make them small.
struct VicLimits {
  size_t max_token_bytes = kVicMaxTokenBytes;
  int32_t max_depth = kVicMaxJsonDepth;
};

// The version is told by the first line (of at most kVicVersionLines, each trimmed of
// leading and trailing bytes up to 20h) that is empty or starts with "odata.metadata" or
// "@odata.context" in double quotes; its lower-cased text must contain one of the data-model
// addresses above.
//   - Version 1.3: the text is cut into records at lines starting with the marker
//     "odata.id" in double quotes; each record is repaired into one JSON object (a leading
//     "{" added, trailing text after its last inner "}" cut) and parsed on its own.
//   - Versions 0.1 and 2.0: the document is parsed as events (nlohmann-json's SAX parser);
//     media are the objects of the "Media" arrays of the objects of the top-level "value"
//     array, their files the objects of each medium's "MediaFiles" array.
// Member names of media and media files are compared ignoring ASCII case; null values are
// ignored. A member of the wrong type, a date that does not parse, a hash text longer than
// kVicMaxHashDigits or a name or path longer than its bound is ignored as if absent and
// counted in ignored_members: one bad value never loses the media read before it.
// Every size that memory follows is bounded: a line or record keeps at most
// kVicMaxRecordBytes (a longer record is skipped and counted), a JSON string or number
// token at most kVicMaxTokenBytes, nesting at most kVicMaxJsonDepth levels, the media files
// of a document at most kVicMaxMediaFiles; a document that breaks a bound, or is no JSON,
// ends where it does so, with the reason in error.
//
// Reads the document from the stream's position 0 (the stream is seeked there, and again
// for the event parser).
VicReadResult ReadVicDocument(TStream& stream, const VicMediumSink& sink,
                              const VicKeepGoing& keep_going, const VicLimits& limits = {});

// The version a trimmed version line names: "0.1", "1.3", "2.0" or empty.
std::string VicVersionOfLine(std::string_view line);
// A hash text as bytes: half its length (rounded down), two hexadecimal digits per byte from
// the start; the first pair that is not hexadecimal ends the conversion, the rest stays 0.
std::vector<uint8_t> VicHexBytes(std::string_view text);
// An ISO 8601 date ("yyyy-mm-dd") or date-time ("yyyy-mm-ddThh:mm[:ss[.fff...]]"), with an
// optional zone ("Z", "+hh", "+hh:mm", "+hhmm", or "-"), as a UTC date-time; a text without a
// zone is taken as UTC. nullopt when it does not parse or lies outside the years 1..9999.
std::optional<TDateTime> VicISODateTime(std::string_view text);

// One version-1.3 record text (after the repair) as a medium; nullopt when it is not one
// JSON object, is too deep, or is longer than kVicMaxRecordBytes. Ignored values are added
// to ignored_members.
std::optional<VicMedium> ReadVicRecord(std::string_view record, int64_t& ignored_members);

}  // namespace ds
