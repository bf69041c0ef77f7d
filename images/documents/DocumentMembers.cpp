#include "images/documents/DocumentMembers.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "foundation/streams/Streams.h"

namespace ds {
namespace {

constexpr int32_t kReadPiece = 1 << 20;  // stored bytes read at a time (the copy buffer)
// Output bytes each inflate call may write (64 KiB); a member larger than this reaches the sink in
// several pieces.
constexpr int32_t kInflatePiece = 1 << 16;

}  // namespace

std::optional<DocumentMember> ToDocumentMember(TStream& stream, const ZipMember& m) {
  const std::optional<int64_t> header = ZipLocalHeaderSize(stream, m);
  // Keeps LocalHeaderOffset plus the header size within int64: an offset of INT64_MAX - 10 with a
  // 30-byte header is refused rather than wrapped.
  if (!header || m.LocalHeaderOffset > static_cast<uint64_t>(INT64_MAX - *header)) {
    return std::nullopt;
  }
  return DocumentMember{
      .Name = m.Name,
      .Crc32 = m.Crc32,
      .Method = m.Method,
      .DataOffset = static_cast<int64_t>(m.LocalHeaderOffset) + *header,
      .CompressedSize = static_cast<int64_t>(std::min<uint64_t>(m.CompressedSize, INT64_MAX)),
      .UncompressedSize = static_cast<int64_t>(std::min<uint64_t>(m.UncompressedSize, INT64_MAX)),
      .Encrypted = m.Encryption != zeNone};
}

bool ReadZipMemberData(TStream& stream, int64_t data_offset, int64_t compressed_size, bool deflated,
                       int64_t max_output, const MemberDataSink& sink) {
  if (data_offset < 0 || compressed_size < 0 || max_output < 0) return false;
  // Bytes from data_offset to the end of the stream, or 0 when the offset lies past the end, in
  // which case nothing is read.
  const int64_t available = std::max<int64_t>(stream.Size() - data_offset, 0);
  const bool short_data = compressed_size > available;
  int64_t left = std::min(compressed_size, available);
  std::vector<uint8_t> in(
      static_cast<size_t>(std::min<int64_t>(kReadPiece, std::max<int64_t>(left, 1))));
  stream.SetPosition(data_offset);
  int64_t passed = 0;

  if (!deflated) {
    while (left > 0) {
      const auto want =
          static_cast<int32_t>(std::min<int64_t>(left, static_cast<int64_t>(in.size())));
      const int32_t n = static_cast<int32_t>(stream.ReadUpTo(in.data(), want));
      if (n <= 0) return false;
      left -= n;
      // max_output - passed is what the cap still allows; once the cap is reached, take is 0 and
      // nothing more reaches the sink.
      const int64_t take = std::min<int64_t>(n, max_output - passed);
      if (take > 0 && !sink(std::string_view(reinterpret_cast<const char*>(in.data()),
                                             static_cast<size_t>(take)))) {
        return false;
      }
      passed += take;
      if (take < n) return false;  // cut at the cap
    }
    // Every available byte went on, but the stream held fewer than compressed_size, so the read
    // counts as cut.
    return !short_data;
  }

  z_stream z{};
  // Negative window bits select raw deflate without a zlib header, which is how ZIP stores
  // deflated data.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return false;
  std::vector<uint8_t> out(kInflatePiece);
  bool ok = true;
  bool output_full = false;  // the last call filled the output: more may come without input
  while (true) {
    // Input is read only when the last input is used up and the last call left room in the output;
    // after a full output, inflate may still hold bytes that need no new input.
    if (z.avail_in == 0 && !output_full) {
      const auto want =
          static_cast<int32_t>(std::min<int64_t>(left, static_cast<int64_t>(in.size())));
      // With nothing left to read, n is 0, so a deflate stream that has not reached its end marker
      // ends as a failure.
      const int32_t n = left > 0 ? static_cast<int32_t>(stream.ReadUpTo(in.data(), want)) : 0;
      if (n <= 0) {
        ok = false;  // the data end before the deflate stream does
        break;
      }
      left -= n;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z, Z_NO_FLUSH);
    const size_t produced = out.size() - z.avail_out;
    output_full = z.avail_out == 0;
    if (produced > 0) {
      const int64_t take = std::min<int64_t>(static_cast<int64_t>(produced), max_output - passed);
      if (take > 0 && !sink(std::string_view(reinterpret_cast<const char*>(out.data()),
                                             static_cast<size_t>(take)))) {
        ok = false;
        break;
      }
      passed += take;
      if (take < static_cast<int64_t>(produced)) {
        ok = false;  // cut at the cap
        break;
      }
    }
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR with no output and no input left only means inflate needs more input;
    // output_full is now false, so the next pass reads.
    if (rc == Z_BUF_ERROR && produced == 0 && z.avail_in == 0) continue;  // input next
    // Any other code fails the read. So does Z_BUF_ERROR with no output while input remains, since
    // no progress is possible; what already reached the sink stays there.
    if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && produced == 0)) {
      ok = false;
      break;
    }
  }
  // Every break path comes here, so the inflate state is freed whatever the outcome.
  inflateEnd(&z);
  return ok;
}

MemberRead ReadDocumentMember(TStream& stream, const DocumentMember& m, int64_t max_output,
                              const MemberDataSink& sink) {
  const bool decodable =
      !m.Encrypted && (m.Method == kZipMethodStored || m.Method == kZipMethodDeflated);
  // Refused before a single byte is read or passed on.
  if (!decodable || m.UncompressedSize < 0 || max_output < 0) return MemberRead::kUndecodable;
  // One byte past the stated size is asked for, to tell data that end there from data that
  // run on; it never reaches the sink.
  const int64_t stated = m.UncompressedSize;
  // Bytes that may reach the caller's sink: the smaller of the cap and the stated size.
  const int64_t limit = std::min(max_output, stated);
  int64_t passed = 0;
  bool overrun = false;
  const bool complete = ReadZipMemberData(
      stream, m.DataOffset, m.CompressedSize, m.Method == kZipMethodDeflated,
      stated < INT64_MAX ? stated + 1 : stated, [&](std::string_view piece) {
        // Example: stated 100 and max_output 200 with 150 bytes of data. The cap handed down is
        // 101; after 100 bytes take falls to 0 below the piece size, passed equals stated, and the
        // result is kOverrun.
        const auto take = std::min<int64_t>(limit - passed, static_cast<int64_t>(piece.size()));
        if (take > 0 && !sink(piece.substr(0, static_cast<size_t>(take)))) return false;
        passed += take;
        if (take < static_cast<int64_t>(piece.size())) {
          // Overrun only when the stop came at the stated size. Stopping at a smaller max_output
          // (stated 100, max_output 50) leaves passed at 50 and gives kCut.
          overrun = passed == stated;
          return false;
        }
        return true;
      });
  if (overrun) return MemberRead::kOverrun;
  // kWhole needs a complete read and exactly the stated count; deflate data that end cleanly after
  // 80 of 100 stated bytes give kCut.
  return complete && passed == stated ? MemberRead::kWhole : MemberRead::kCut;
}

std::optional<std::string> ReadZipMemberWhole(TStream& stream, const DocumentMember& m,
                                              int64_t max_output) {
  // A stated size above the cap is refused before any read, and so is a negative offset.
  if (m.DataOffset < 0 || m.UncompressedSize > max_output) return std::nullopt;
  std::string data;
  // A stated size, at most max_output; the data are checked against it as they come.
  data.reserve(static_cast<size_t>(std::max<int64_t>(m.UncompressedSize, 0)));
  const MemberRead read = ReadDocumentMember(stream, m, max_output, [&](std::string_view piece) {
    data.append(piece);
    return true;
  });
  // A member that ends early keeps what it gave, as an inflate error does.
  if (read == MemberRead::kUndecodable || read == MemberRead::kOverrun) return std::nullopt;
  return data;
}

}  // namespace ds
