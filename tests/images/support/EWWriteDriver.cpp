/*
 * Writes EWF segment files through the product's own segment writers, driving them the way their
 * caller would. A member letter picks the image stream class. Then, per segment, the driver
 * creates and opens the segment, writes the header, the volume or data body, the chunks and the
 * tables itself, and has the writer emit section headers and the case, tree, error, digest and
 * hash sections. MD5 and SHA-1 of the whole data are computed once before the loop, because only
 * the last segment needs them. Returns an empty string as soon as a segment stream or signature
 * cannot be written.
 */
#include "tests/images/support/EWWriteDriver.h"

#include <algorithm>

#include "foundation/system/Utils.h"
#include "images/core/RunningDigest.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWImageStream.h"
#include "images/ewf/EWLImageStream.h"
#include "tests/images/support/EWBuilder.h"
#include "tests/images/support/ImageFixtures.h"
#include "tests/support/StreamBytes.h"

namespace ds::testing {
namespace {

// Like the builder's volume, but bytes per sector is always 512. Byte 36 is 1, the u32 at 52 is 0,
// 1 or 2 for none, fast or any other compression, the u32 at 56 is 64, and the Adler-32 of the
// first 1048 bytes is at 1048.
std::vector<uint8_t> Volume(const EWWriteOptions& o, uint32_t chunks, uint64_t sectors) {
  std::vector<uint8_t> v(kEWVolumeHeaderSize, 0);
  PutLE(v, 0, 1, 4);
  PutLE(v, 4, chunks, 4);
  PutLE(v, 8, o.sectors_per_chunk, 4);
  PutLE(v, 12, 512, 4);
  PutLE(v, 16, sectors, 8);
  v[36] = 1;  // media flags: an image
  PutLE(v, 52, o.compression == cmpNo ? 0 : o.compression == cmpFast ? 1 : 2, 4);
  PutLE(v, 56, 64, 4);
  PutLE(v, 1048, EWAdler32(std::span(v).first(1048)), 4);
  return v;
}

void Write(TStream& s, const std::vector<uint8_t>& bytes) {
  // Nothing is written for an empty vector; the size is passed as an int32_t.
  if (!bytes.empty()) s.WriteBuffer(bytes.data(), static_cast<int32_t>(bytes.size()));
}

}  // namespace

std::string WriteWithEWWriters(const std::string& stem, const std::vector<uint8_t>& data,
                               const EWWriteOptions& o) {
  std::unique_ptr<TEWImageStream> image;
  // 'S' and 'L' pick their stream classes, and any other letter gets the plain E01 stream, while
  // the file names still use o.member.
  if (o.member == 'S')
    image = CreateDataStream<TEWSImageStream>();
  else if (o.member == 'L')
    image = CreateDataStream<TEWLImageStream>();
  else
    image = CreateDataStream<TEWImageStream>();
  image->Writing().bad_blocks = o.bad_blocks;
  // Chunk sizes use a fixed 512-byte sector, as does the sector count passed to Volume.
  const size_t chunk = size_t{o.sectors_per_chunk} * 512;
  const auto chunks = static_cast<uint32_t>((data.size() + chunk - 1) / chunk);
  const uint32_t per = o.chunks_per_segment == 0 ? std::max(chunks, 1u) : o.chunks_per_segment;
  RunningDigest md5(RunningDigest::Kind::kMD5), sha1(RunningDigest::Kind::kSHA1);
  md5.Update(data.data(), data.size());
  sha1.Update(data.data(), data.size());
  // A second MD5 and SHA-1 pair over the same data goes to the L01 writer as pointers, and the
  // first pair is converted to bytes for the digest and hash sections.
  RunningDigest l01_md5(RunningDigest::Kind::kMD5), l01_sha1(RunningDigest::Kind::kSHA1);
  l01_md5.Update(data.data(), data.size());
  l01_sha1.Update(data.data(), data.size());
  const std::vector<uint8_t> md5_bytes = HexToBytes(md5.Hex());
  const std::vector<uint8_t> sha1_bytes = HexToBytes(sha1.Hex());
  int32_t number = 0;
  // The same loop shape as the builders: at least one segment even for empty data, numbered from
  // 1.
  for (uint32_t first = 0; first < chunks || number == 0; first += per) {
    ++number;
    const uint32_t count = std::min(per, chunks - first);
    const bool last = first + count >= chunks;
    auto segment =
        image->GetSegmentClass()(image.get(), number, stem + EWSegmentExtension(o.member, number));
    segment->CreateWriter();
    segment->Open();
    if (segment->Stream() == nullptr) return {};
    TStream& s = *segment->Stream();
    // Truncates whatever file was there and writes from offset 0.
    s.SetSize(0);
    s.SetPosition(0);
    auto& w = *static_cast<TEWFileImageSegmentWriter*>(segment->Writer());
    if (!w.WriteFileHeaderSignature()) return {};
    // The writer supplies only the signature; the driver adds byte 1, the segment number as a
    // little-endian u16, and two zeros.
    Write(s, {1, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), 0, 0});
    if (number == 1 && !o.case_text.empty()) {
      // S01 sets get only "header"; the others get "header2" twice, then "header", all at best
      // compression.
      if (o.member != 'S') {
        w.WriteHeader2Section("header2", o.case_text, cmpBest);
        w.WriteHeader2Section("header2", o.case_text, cmpBest);
      }
      w.WriteHeaderSection("header", o.case_text, cmpBest);
    }
    w.WriteSectionHeader(number == 1 ? "volume" : "data");
    Write(s, Volume(o, chunks, data.size() / 512));
    std::vector<uint8_t> entries;
    std::vector<uint8_t> chunk_bytes;
    // table_at is where the next section header starts. For S01 the chunk data follows that table
    // header, the table head and 4 * count entry bytes (3 chunks: 12 entry bytes). For E01 it
    // follows only the "sectors" section header.
    const int64_t table_at = s.Position();
    const int64_t sectors_data =
        o.member == 'S' ? table_at + kEWSectionHeaderSize + kEWTableHeaderSize + 4 * int64_t{count}
                        : table_at + kEWSectionHeaderSize;
    for (uint32_t k = first; k < first + count; ++k) {
      const size_t start = size_t{k} * chunk;
      const std::vector<uint8_t> piece(
          data.begin() + static_cast<std::ptrdiff_t>(start),
          data.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, data.size())));
      const auto at =
          static_cast<uint32_t>(sectors_data + static_cast<int64_t>(chunk_bytes.size()));
      std::vector<uint8_t> packed;
      // Level 1 for fast, 9 otherwise. A chunk is kept compressed only when the result is shorter,
      // as for a chunk of zeros; otherwise it is stored raw and followed by its Adler-32.
      if (o.compression != cmpNo) packed = ZLibCompress(piece, o.compression == cmpFast ? 1 : 9);
      if (!packed.empty() && packed.size() < piece.size()) {
        AppendLE(entries, at | kEWChunkCompressed, 4);
        chunk_bytes.insert(chunk_bytes.end(), packed.begin(), packed.end());
      } else {
        AppendLE(entries, at, 4);
        chunk_bytes.insert(chunk_bytes.end(), piece.begin(), piece.end());
        AppendLE(chunk_bytes, EWAdler32(piece), 4);
      }
    }
    std::vector<uint8_t> head;
    // The 24-byte head: count, then 16 zero bytes (covering a zero u64 base), then the Adler-32 of
    // those first 20 bytes.
    AppendLE(head, count, 4);
    AppendLE(head, 0, 4);
    AppendLE(head, 0, 8);
    AppendLE(head, 0, 4);
    AppendLE(head, EWAdler32(head), 4);
    // S01 keeps head, entries and chunks in one "table" section, with no entry checksum. E01
    // writes "sectors", then "table" and "table2", each holding head, entries and the entries'
    // Adler-32.
    if (o.member == 'S') {
      w.WriteSectionHeader("table");
      Write(s, head);
      Write(s, entries);
      Write(s, chunk_bytes);
    } else {
      w.WriteSectionHeader("sectors");
      Write(s, chunk_bytes);
      for (const char* table : {"table", "table2"}) {
        w.WriteSectionHeader(table);
        Write(s, head);
        Write(s, entries);
        std::vector<uint8_t> crc;
        AppendLE(crc, EWAdler32(entries), 4);
        Write(s, crc);
      }
    }
    // Only the last segment closes the image: L01 gets the tree section fed with the tree source,
    // its own digests and the data size. S01 skips the error and digest sections, and every kind
    // ends with the hash section.
    if (last) {
      if (o.member == 'L') {
        auto& lw = static_cast<TEWLFileImageSegmentWriter&>(w);
        lw.SetTreeSource(&o.tree);
        lw.SetImageDigests(&l01_md5, &l01_sha1, static_cast<int64_t>(data.size()));
        lw.WriteTreeSection();
      }
      if (o.member != 'S') {
        w.WriteErrorSection();
        w.WriteSHA1DigestSection(md5_bytes, sha1_bytes);
      }
      w.WriteHashSection(md5_bytes);
    }
    w.WriteSectionHeader(last ? "done" : "next");
    segment->Close();
    // Empty data stops after its single segment.
    if (chunks == 0) break;
  }
  return stem + EWSegmentExtension(o.member, 1);
}

}  // namespace ds::testing
