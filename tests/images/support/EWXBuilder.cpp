/*
 * Builds Ex01 and Lx01 segments in memory. Each has a fixed-size file header, then sections whose
 * data is followed by a link record pointing back to the previous record, so a reader walks from
 * the file's end toward the start. The first segment, and middle ones when
 * middle_sectors_per_chunk is set, carries compressed device and case text headers. Then come
 * pairs of sector data and sector table sections. The last segment adds MD5 and optionally a tree,
 * and each segment ends with done or next. WriteEWXSegments names the files, SealEWXTables
 * recomputes table checksums after a test edits them, and FindEWXLink finds a record by tag.
 */
#include "tests/images/support/EWXBuilder.h"

#include <algorithm>
#include <cstring>

#include "foundation/streams/ByteReader.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/text/Text.h"
#include "images/core/RunningDigest.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWXImageStream.h"
#include "tests/images/support/EWBuilder.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"

namespace ds::testing {
namespace {

// Appends a section's data and its link record; last_link is the previous record's offset.
void Section(std::vector<uint8_t>& out, uint32_t tag, const std::vector<uint8_t>& data,
             int64_t& last_link) {
  // The record written here is 64 bytes: tag, 4 zeros, the previous record's offset (0 for a
  // segment's first section), the data size, 8 zeros and 32 zero bytes. Its own offset becomes
  // last_link, so the next section's record points back to it.
  out.insert(out.end(), data.begin(), data.end());
  const int64_t at = static_cast<int64_t>(out.size());
  AppendLE(out, tag, 4);
  AppendLE(out, 0, 4);
  AppendLE(out, static_cast<uint64_t>(last_link), 8);
  AppendLE(out, data.size(), 8);
  AppendLE(out, 0, 4);
  AppendLE(out, 0, 4);
  out.resize(out.size() + 32, 0);
  last_link = at;
}

std::vector<uint8_t> Compress(const std::vector<uint8_t>& data, uint16_t engine) {
  // Engine 1 gives zlib; any other value gives bzip2 output with its first 4 bytes removed.
  if (engine == 1) return ZLibCompress(data);
  std::vector<uint8_t> bz = BZip2Compress(data);
  bz.erase(bz.begin(), bz.begin() + 4);  // written without "BZh9"
  return bz;
}

std::vector<uint8_t> TextHeader(const std::string& keys, const std::string& values,
                                uint16_t engine) {
  // One tab-separated key line and one value line after "1\nmain\n" and before a blank line,
  // converted to UTF-16LE, then compressed with the segment's engine.
  const std::string text = "1\nmain\n" + keys + "\n" + values + "\n\n";
  const std::string utf16 = Utf8ToUtf16LE(text);
  return Compress(std::vector<uint8_t>(utf16.begin(), utf16.end()), engine);
}

// True when the chunk is a whole, nonzero number of 8-byte groups and every group repeats the
// first 8 bytes: 512 zero bytes match, 12 bytes never do.
bool IsPattern(const std::vector<uint8_t>& chunk) {
  if (chunk.size() < 8 || chunk.size() % 8 != 0) return false;
  for (size_t i = 8; i < chunk.size(); ++i) {
    if (chunk[i] != chunk[i % 8]) return false;
  }
  return true;
}

}  // namespace

std::vector<std::vector<uint8_t>> BuildEWXSegments(const std::vector<uint8_t>& data,
                                                   const EWXBuildOptions& o) {
  const size_t chunk = size_t{o.sectors_per_chunk} * 512;
  const auto chunks = static_cast<uint32_t>((data.size() + chunk - 1) / chunk);
  const uint32_t per = o.chunks_per_segment == 0 ? std::max(chunks, 1u) : o.chunks_per_segment;
  std::vector<std::vector<uint8_t>> segments;
  for (uint32_t first = 0; first < chunks || segments.empty(); first += per) {
    const uint32_t count = std::min(per, chunks - first);
    const bool last = first + count >= chunks;
    const auto& signature = o.logical ? kEWXSignatureLx01 : kEWXSignatureEx01;
    std::vector<uint8_t> out(signature.begin(), signature.end());
    // After the signature: byte 2, byte 1, the engine as u16 and the 1-based segment number as
    // u32, zero-padded to kEWXFileHeaderSize.
    AppendLE(out, 2, 1);
    AppendLE(out, 1, 1);
    AppendLE(out, o.engine, 2);
    AppendLE(out, segments.size() + 1, 4);
    out.resize(kEWXFileHeaderSize, 0);
    // Link chains are per file, so each segment's first record points back to 0.
    int64_t last_link = 0;
    const bool middle = !segments.empty() && !last;
    // The case header's last value is sectors_per_chunk in the first segment and
    // middle_sectors_per_chunk in a repeating middle one. The ts value is the whole image's
    // 512-byte sector count, and tb is the total chunk count.
    if (segments.empty() || (middle && o.middle_sectors_per_chunk != 0)) {
      const uint32_t sectors_per_chunk =
          segments.empty() ? o.sectors_per_chunk : o.middle_sectors_per_chunk;
      Section(
          out, kEWXTagDevice,
          TextHeader("sn\tmd\tts\tbp\tph",
                     "SN-1\tModel X\t" + std::to_string(data.size() / 512) + "\t512\t1", o.engine),
          last_link);
      Section(out, kEWXTagCase,
              TextHeader("cn\ten\tnm\tex\tnt\ttt\ttb\tsb",
                         "C-9\tE-1\tdisk\tKim\tnone\t2026-03-01 10:00:00\t" +
                             std::to_string(chunks) + "\t" + std::to_string(sectors_per_chunk),
                         o.engine),
              last_link);
    }
    // The chunks, then their table; a segment of more chunks than a table takes holds
    // several pairs in image order.
    const uint32_t table_size = o.chunks_per_table == 0 ? std::max(count, 1u) : o.chunks_per_table;
    // Splits the segment's chunks into tables of table_size. Five chunks with chunks_per_table 2
    // give pairs of 2, 2 and 1, each sector data section directly before its table. The == first
    // test still runs once for a chunkless segment, and the break below ends it.
    for (uint32_t table_first = first; table_first < first + count || table_first == first;
         table_first += table_size) {
      const uint32_t in_table = std::min(table_size, first + count - table_first);
      std::vector<uint8_t> sector_data;
      std::vector<uint8_t> entries;
      // Section appends the data before its record, so data_at is the absolute offset of this
      // sector data, and the entries below are absolute file offsets.
      const int64_t data_at = static_cast<int64_t>(out.size());
      for (uint32_t k = table_first; k < table_first + in_table; ++k) {
        const size_t start = size_t{k} * chunk;
        std::vector<uint8_t> piece(
            data.begin() + static_cast<std::ptrdiff_t>(start),
            data.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, data.size())));
        // A pattern chunk stores no data: its entry holds the 8 pattern bytes as a little-endian
        // u64 in place of an offset, then 8 and flags 5.
        if (o.patterns && IsPattern(piece)) {
          uint64_t pattern = 0;
          for (int i = 0; i < 8; ++i) pattern |= uint64_t{piece[i]} << (8 * i);
          AppendLE(entries, pattern, 8);
          AppendLE(entries, 8, 4);
          AppendLE(entries, 5, 4);
          continue;
        }
        // Flags 1 mark compressed data, 2 raw data followed by its Adler-32, and 0 raw data with
        // no checksum. Each entry is a u64 offset, a u32 stored size and u32 flags.
        uint32_t flags = 0;
        std::vector<uint8_t> stored = piece;
        if (o.compress) {
          stored = Compress(piece, o.engine);
          flags = 1;
        } else if (o.checksum) {
          AppendLE(stored, EWAdler32(piece), 4);
          flags = 2;
        }
        AppendLE(entries, static_cast<uint64_t>(data_at + static_cast<int64_t>(sector_data.size())),
                 8);
        AppendLE(entries, stored.size(), 4);
        AppendLE(entries, flags, 4);
        sector_data.insert(sector_data.end(), stored.begin(), stored.end());
      }
      Section(out, kEWXTagSectorData, sector_data, last_link);
      // The head with its checksum and padding, the entries, their checksum and padding.
      std::vector<uint8_t> table;
      // Head: first chunk index u64, chunk count u32, 4 zeros, and at 16 the Adler-32 of those 16
      // bytes, padded to kEWXTableHeaderSize. Then the entries, their Adler-32 and 12 zero bytes.
      AppendLE(table, table_first, 8);
      AppendLE(table, in_table, 4);
      AppendLE(table, 0, 4);
      AppendLE(table, EWAdler32(table), 4);
      table.resize(kEWXTableHeaderSize, 0);
      table.insert(table.end(), entries.begin(), entries.end());
      AppendLE(table, EWAdler32(entries), 4);
      table.resize(table.size() + 12, 0);
      Section(out, kEWXTagSectorTable, table, last_link);
      if (in_table == 0) break;
    }
    if (last) {
      RunningDigest md5(RunningDigest::Kind::kMD5);
      md5.Update(data.data(), data.size());
      std::vector<uint8_t> m = HexToBytes(md5.Hex());
      // The 16-byte MD5 of the whole image, zero-padded to 32 bytes.
      m.resize(32, 0);
      Section(out, kEWXTagMD5, m, last_link);
      const std::string tree = o.tree_text;
      if (!tree.empty()) {
        const std::string utf16 = Utf8ToUtf16LE(tree);
        Section(out, kEWXTagTree, std::vector<uint8_t>(utf16.begin(), utf16.end()), last_link);
      }
    }
    // The closing section has no data; its record is the last bytes of the file, where readers
    // start.
    Section(out, last ? uint32_t{kEWXTagDone} : uint32_t{kEWXTagNext}, {}, last_link);
    segments.push_back(std::move(out));
    if (chunks == 0) break;
  }
  return segments;
}

std::string WriteEWXSegments(const std::string& stem,
                             const std::vector<std::vector<uint8_t>>& segments, bool logical) {
  const char letter = logical ? 'L' : 'E';
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto n = static_cast<int32_t>(i + 1);
    // Segments 1 to 99 get two digits (".Ex07").
    std::string ext = fmt::format(".{}x{:02d}", letter, n);
    // From 100 on, m counts upward from 0 and is written as two letters, with the first letter
    // advancing every 676 segments. 100 gives ".ExAA", 127 gives ".ExBB", and 776 gives ".FxAA".
    if (n >= 100) {
      const int32_t m = n - 100;
      ext = std::string(".") + static_cast<char>(letter + m / 676) + "x" +
            static_cast<char>('A' + (m / 26) % 26) + static_cast<char>('A' + m % 26);
    }
    WriteBytes(stem + ext, segments[i]);
  }
  return stem + (logical ? ".Lx01" : ".Ex01");
}

void SealEWXTables(std::vector<uint8_t>& segment) {
  // Starts at the last link record and follows NextSection back toward the file header, stopping
  // at 0, at a link that does not move backward, or after 100000 steps.
  int64_t d = static_cast<int64_t>(segment.size()) - kEWXLinkRecordSize;
  for (int guard = 0; guard < 100000 && d >= kEWXFileHeaderSize; ++guard) {
    const auto link = DecodeLinkRecord(std::span(segment).subspan(static_cast<size_t>(d)));
    if (link->Tag == kEWXTagSectorTable && link->SectionSize >= kEWXTableHeaderSize) {
      // The table's data ends where its record begins, so it starts SectionSize bytes earlier. The
      // head's checksum over its first 16 bytes is always rewritten.
      const auto table = static_cast<size_t>(d - link->SectionSize);
      const std::span<uint8_t> head = std::span(segment).subspan(table, kEWXTableHeaderSize);
      PutLE(segment, table + 16, EWAdler32(head.first(16)), 4);
      const size_t count = ByteReader(head).LE32(8);
      const size_t entries = table + kEWXTableHeaderSize;
      // The entries' checksum is rewritten only when the count read from the head leaves room for
      // all entries and the 4-byte checksum before the record; an inflated count therefore leaves
      // it unchanged.
      if (entries + count * kEWXTableEntrySize + 4 <= static_cast<size_t>(d)) {
        PutLE(segment, entries + count * kEWXTableEntrySize,
              EWAdler32(std::span(segment).subspan(entries, count * kEWXTableEntrySize)), 4);
      }
    }
    if (link->NextSection == 0 || link->NextSection >= d) break;
    d = link->NextSection;
  }
}

// Walks the records backward and keeps overwriting found, so the match nearest the file start
// wins; -1 when no record carries the tag.
int64_t FindEWXLink(const std::vector<uint8_t>& segment, uint32_t tag) {
  int64_t d = static_cast<int64_t>(segment.size()) - kEWXLinkRecordSize;
  int64_t found = -1;
  for (int guard = 0; guard < 100000 && d >= kEWXFileHeaderSize; ++guard) {
    const auto link = DecodeLinkRecord(std::span(segment).subspan(static_cast<size_t>(d)));
    if (link->Tag == tag) found = d;
    if (link->NextSection == 0 || link->NextSection >= d) break;
    d = link->NextSection;
  }
  return found;
}

}  // namespace ds::testing
