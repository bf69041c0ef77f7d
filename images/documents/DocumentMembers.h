#pragma once
// DocumentMembers: reading the members of a document's ZIP container, inflated, in bounded
// pieces (ReadZipMemberData), so a member of any size costs a fixed amount of memory.
//   for (const ZipMember& m : ReadZipDirectory(stream).Members)
//     if (auto member = ToDocumentMember(stream, m))
//       ReadZipMemberData(stream, member->DataOffset, member->CompressedSize,
//                         member->Method != kZipMethodStored, limit, sink);
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "images/archives/zip/ZipDirectory.h"

namespace ds {

class TStream;

// Every field of the container is outside input: offsets and sizes are checked against the
// stream, and inflated output is cut where the caller says.
//
// A file member with where its data lie.
struct DocumentMember {
  std::string Name;  // as stored, "/" separators
  uint32_t Crc32 = 0;
  uint16_t Method = 0;
  int64_t DataOffset = 0;  // the first byte of the member's data in the stream
  int64_t CompressedSize = 0;
  int64_t UncompressedSize = 0;
  bool Encrypted = false;
};

// The member as a DocumentMember: its data offset comes from the local header in the stream.
// Nullopt when no local header is where the directory says.
std::optional<DocumentMember> ToDocumentMember(TStream& stream, const ZipMember& m);

// Receives consecutive pieces of a member's data; returning false stops the read.
using MemberDataSink = std::function<bool(std::string_view piece)>;

// Reads the member's stored bytes (CompressedSize of them from DataOffset; fewer when the
// stream ends) and passes them on as they are, or inflated as raw deflate when deflated is set.
// At most max_output bytes are passed on in all. An inflate error ends the read and keeps what
// was passed on. False when the data were cut (error, end of the stream, or the cap).
bool ReadZipMemberData(TStream& stream, int64_t data_offset, int64_t compressed_size, bool deflated,
                       int64_t max_output, const MemberDataSink& sink);
// What became of a member's read.
enum class MemberRead : uint8_t {
  kWhole,        // every stated byte was passed on, and the data end there
  kCut,          // the data ended early (inflate error, end of the stream) or met max_output
  kOverrun,      // the data run past the stated size: broken; only the stated bytes went on
  kUndecodable,  // encrypted, or a method other than stored and deflated: nothing was read
};
// Reads a member as the ZIP member readers do: stored or deflated data only (anything else is
// refused before a byte is read), never more than its stated size, and at most max_output
// bytes in all.
MemberRead ReadDocumentMember(TStream& stream, const DocumentMember& m, int64_t max_output,
                              const MemberDataSink& sink);
// The member's data in memory, at most max_output bytes; nullopt for a member that cannot be
// decoded (encrypted, or a method other than stored and deflated), one whose stated or actual
// size passes max_output, or one whose data run past its stated size.
std::optional<std::string> ReadZipMemberWhole(TStream& stream, const DocumentMember& m,
                                              int64_t max_output);

}  // namespace ds
