/*
 * Builds EWF segment files in memory. Each segment is a file header followed by sections chained
 * through their descriptors' next offsets. The first segment carries the optional zlib "header"
 * and the "volume", later ones a "data" copy of it. Then come the chunk data and tables in either
 * the E01 layout (sectors, table, table2) or the S01 layout (data inside the table). The last
 * segment adds hash, digest and ltree and ends with "done", the others with "next".
 * WriteEWSegments names the files, FindEWSection walks a chain, and FixEWDescriptorChecksum
 * reseals a descriptor a test has edited.
 */
#include "tests/images/support/EWBuilder.h"

#include <algorithm>
#include <cstring>

#include "foundation/system/Utils.h"
#include "foundation/text/Text.h"
#include "images/core/RunningDigest.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWImageStream.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"

namespace ds::testing {
namespace {

void Append(std::vector<uint8_t>& out, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  out.insert(out.end(), p, p + n);
}

// Appends a section: its descriptor (next = right after it) and its data.
void AddSection(std::vector<uint8_t>& out, const std::string& type,
                const std::vector<uint8_t>& data, bool points_to_itself = false) {
  // at is the descriptor's own offset and size covers descriptor plus data, so next normally lands
  // just past the data (a section at 13 with 10 data bytes points to 13 + kEWSectionHeaderSize +
  // 10). Sections built with points_to_itself store their own offset instead.
  const int64_t at = static_cast<int64_t>(out.size());
  const int64_t size = kEWSectionHeaderSize + static_cast<int64_t>(data.size());
  const auto d = EncodeSectionDescriptor(type, points_to_itself ? at : at + size, size);
  Append(out, d.data(), d.size());
  Append(out, data.data(), data.size());
}

// Signature, then byte 1, the segment number as a little-endian u16, and two zero bytes; numbers
// above 65535 lose their high bits (258 gives bytes 2, 1).
std::vector<uint8_t> FileHeader(int32_t number, bool logical) {
  const auto& signature = logical ? kEWSignatureL01 : kEWSignatureE01;
  std::vector<uint8_t> h(signature.begin(), signature.end());
  h.push_back(1);
  h.push_back(static_cast<uint8_t>(number));
  h.push_back(static_cast<uint8_t>(number >> 8));
  h.push_back(0);
  h.push_back(0);
  return h;
}

// Total chunk count at 4, sectors per chunk at 8, bytes per sector at 12 and the u64 sector count
// at 16; everything else stays zero, and the Adler-32 of the first 1048 bytes is stored at 1048.
std::vector<uint8_t> VolumeData(const EWBuildOptions& o, uint32_t chunks, uint64_t sectors) {
  std::vector<uint8_t> v(kEWVolumeHeaderSize, 0);
  PutLE(v, 0, 1, 4);
  PutLE(v, 4, chunks, 4);
  PutLE(v, 8, o.sectors_per_chunk, 4);
  PutLE(v, 12, o.bytes_per_sector, 4);
  PutLE(v, 16, sectors, 8);
  PutLE(v, 1048, EWAdler32(std::span(v).first(1048)), 4);
  return v;
}

// Entry count at 0, the u64 base at 8 (every caller here passes 0), and the Adler-32 of the first
// 20 bytes at 20.
std::vector<uint8_t> TableHead(uint32_t count, uint64_t base) {
  std::vector<uint8_t> t(kEWTableHeaderSize, 0);
  PutLE(t, 0, count, 4);
  PutLE(t, 8, base, 8);
  PutLE(t, 20, EWAdler32(std::span(t).first(20)), 4);
  return t;
}

// Converts the hex digest back to raw bytes: 16 for MD5, 20 for SHA-1.
std::vector<uint8_t> Digest(RunningDigest::Kind kind, const std::vector<uint8_t>& data) {
  RunningDigest d(kind);
  d.Update(data.data(), data.size());
  return HexToBytes(d.Hex());
}

}  // namespace

std::vector<std::vector<uint8_t>> BuildEWSegments(const std::vector<uint8_t>& data,
                                                  const EWBuildOptions& o) {
  // A chunk is sectors_per_chunk * bytes_per_sector bytes, and the count rounds up: 1300 bytes
  // with 512-byte chunks gives 3 chunks, the last one 276 bytes.
  const size_t chunk = size_t{o.sectors_per_chunk} * o.bytes_per_sector;
  const uint32_t chunks = static_cast<uint32_t>((data.size() + chunk - 1) / chunk);
  // 0 puts every chunk in one segment; the max with 1 keeps the step nonzero when data is empty.
  const uint32_t per_segment =
      o.chunks_per_segment == 0 ? std::max(chunks, 1u) : o.chunks_per_segment;
  // The sector count is truncated, so a trailing partial sector is not counted.
  const uint64_t sectors = data.size() / o.bytes_per_sector;
  std::vector<std::vector<uint8_t>> segments;
  // The empty() test makes empty data still yield one segment; chunks - first cannot wrap, because
  // the loop only runs with first < chunks, or with both at 0.
  for (uint32_t first = 0; first < chunks || segments.empty(); first += per_segment) {
    const uint32_t count = std::min(per_segment, chunks - first);
    const bool last = first + count >= chunks;
    std::vector<uint8_t> out = FileHeader(static_cast<int32_t>(segments.size() + 1), o.logical);
    const std::string case_text = o.case_text;
    // Only the first segment gets the case text, as a zlib-compressed "header" section.
    if (segments.empty() && !case_text.empty()) {
      AddSection(out, "header",
                 ZLibCompress(std::vector<uint8_t>(case_text.begin(), case_text.end())));
    }
    // Every segment's volume body describes the whole image (all chunks and sectors), not only
    // this segment's share.
    AddSection(out, segments.empty() ? "volume" : "data", VolumeData(o, chunks, sectors));
    // The chunks: stored ones carry their Adler-32.
    std::vector<std::vector<uint8_t>> stored;
    std::vector<bool> compressed;
    for (uint32_t k = first; k < first + count; ++k) {
      const size_t start = size_t{k} * chunk;
      std::vector<uint8_t> piece(
          data.begin() + static_cast<std::ptrdiff_t>(start),
          data.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, data.size())));
      // Compressed chunks are stored as zlib output alone, and their table entries get
      // kEWChunkCompressed; raw chunks are followed by their 4-byte Adler-32.
      if (o.compress) {
        stored.push_back(ZLibCompress(piece));
        compressed.push_back(true);
      } else {
        const uint32_t adler = EWAdler32(piece);
        AppendLE(piece, adler, 4);
        stored.push_back(std::move(piece));
        compressed.push_back(false);
      }
    }
    std::vector<uint32_t> entries;
    // S01: one "table" section holds the head, count absolute u32 offsets, then the chunks. The
    // first offset skips the descriptor, the table head and 4 * count entry bytes; raw 512-byte
    // chunks then lie 516 bytes apart. These entries never carry the compressed flag and have no
    // checksum of their own.
    if (o.smart) {
      // Table section: head, entries, then the chunk data; entries are absolute offsets.
      const int64_t table_at = static_cast<int64_t>(out.size());
      int64_t at = table_at + kEWSectionHeaderSize + kEWTableHeaderSize + 4 * int64_t{count};
      std::vector<uint8_t> body = TableHead(count, 0);
      for (const auto& s : stored) {
        AppendLE(body, static_cast<uint32_t>(at), 4);
        at += static_cast<int64_t>(s.size());
      }
      for (const auto& s : stored) Append(body, s.data(), s.size());
      AddSection(out, "table", body);
    } else {
      // E01: the "sectors" section holds the chunks, and each entry is the absolute u32 offset of
      // its chunk (after the sectors descriptor), ORed with the compressed flag.
      const int64_t sectors_at = static_cast<int64_t>(out.size());
      std::vector<uint8_t> body;
      for (size_t i = 0; i < stored.size(); ++i) {
        const auto offset = static_cast<uint32_t>(sectors_at + kEWSectionHeaderSize +
                                                  static_cast<int64_t>(body.size()));
        entries.push_back(offset | (compressed[i] ? kEWChunkCompressed : 0));
        Append(body, stored[i].data(), stored[i].size());
      }
      AddSection(out, "sectors", body);
      // The table body is the head, the entries, and the Adler-32 of the entry bytes alone;
      // "table2" repeats exactly the same bytes.
      std::vector<uint8_t> table = TableHead(count, 0);
      std::vector<uint8_t> entry_bytes;
      for (const uint32_t e : entries) AppendLE(entry_bytes, e, 4);
      Append(table, entry_bytes.data(), entry_bytes.size());
      AppendLE(table, EWAdler32(entry_bytes), 4);
      AddSection(out, "table", table);
      if (o.mirror) AddSection(out, "table2", table);
    }
    if (last && o.hash) {
      // The 16-byte MD5 of all the data, zero-padded to 32 bytes, then the Adler-32 of those 32
      // bytes.
      std::vector<uint8_t> hash = Digest(RunningDigest::Kind::kMD5, data);
      hash.resize(32, 0);
      AppendLE(hash, EWAdler32(hash), 4);
      AddSection(out, "hash", hash);
    }
    if (last && o.digest) {
      // MD5 (16) plus SHA-1 (20) is 36 bytes, zero-padded to 76, then the Adler-32 of those 76.
      std::vector<uint8_t> digest = Digest(RunningDigest::Kind::kMD5, data);
      const std::vector<uint8_t> sha1 = Digest(RunningDigest::Kind::kSHA1, data);
      digest.insert(digest.end(), sha1.begin(), sha1.end());
      digest.resize(76, 0);
      AppendLE(digest, EWAdler32(digest), 4);
      AddSection(out, "digest", digest);
    }
    const std::string tree = o.ltree_text;
    if (last && !tree.empty()) {
      const std::string utf16 = Utf8ToUtf16LE(tree);
      // The 48-byte prefix holds the MD5 of the UTF-16LE text at 0 (zeros when ltree_md5 is off)
      // and the text's byte length at 16. The Adler-32 at 24 covers all 48 bytes while its own
      // field is still zero; the text follows the prefix.
      std::vector<uint8_t> body(48, 0);
      if (o.ltree_md5) {
        const std::vector<uint8_t> md5 =
            Digest(RunningDigest::Kind::kMD5, std::vector<uint8_t>(utf16.begin(), utf16.end()));
        std::copy(md5.begin(), md5.end(), body.begin());
      }
      PutLE(body, 16, utf16.size(), 8);
      PutLE(body, 24, EWAdler32(body), 4);
      body.insert(body.end(), utf16.begin(), utf16.end());
      AddSection(out, "ltree", body);
    }
    // The closing section has no data and points to itself.
    AddSection(out, last ? "done" : "next", {}, true);
    segments.push_back(std::move(out));
    if (chunks == 0) break;
  }
  return segments;
}

std::string WriteEWSegments(const std::string& stem,
                            const std::vector<std::vector<uint8_t>>& segments, bool smart,
                            bool logical) {
  // logical wins over smart, so a logical smart set is still named with 'L'.
  const char letter = logical ? 'L' : smart ? 'S' : 'E';
  for (size_t i = 0; i < segments.size(); ++i) {
    WriteBytes(stem + EWSegmentExtension(letter, static_cast<int32_t>(i + 1)), segments[i]);
  }
  return stem + EWSegmentExtension(letter, 1);
}

// Starts right after the file header and follows next offsets. Because the type is compared before
// the end test, "done" and "next" can be found themselves. The walk stops with -1 when a
// descriptor would run past the end, at an end section, when next does not move forward, or after
// 100000 steps.
int64_t FindEWSection(const std::vector<uint8_t>& segment, const std::string& type) {
  int64_t at = kEWFileHeaderSize;
  for (int guard = 0; guard < 100000; ++guard) {
    if (at < 0 || static_cast<size_t>(at) + kEWSectionHeaderSize > segment.size()) return -1;
    const auto d = DecodeSectionDescriptor(std::span(segment).subspan(static_cast<size_t>(at)));
    if (d->type == type) return at;
    if (d->type == "done" || d->type == "next" || d->next <= at) return -1;
    at = d->next;
  }
  return -1;
}

void FixEWDescriptorChecksum(std::vector<uint8_t>& segment, int64_t offset) {
  const auto at = static_cast<size_t>(offset);
  // The descriptor's first 72 bytes are summed, and the Adler-32 goes into bytes 72 to 75.
  PutLE(segment, at + 72, EWAdler32(std::span(segment).subspan(at, 72)), 4);
}

}  // namespace ds::testing
