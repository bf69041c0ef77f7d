#pragma once
// EWXBuilder: Ex01 and Lx01 segment sets written by the tests from the format description (no
// tool on Debian writes them): file header, sections each followed by its link record, text
// headers in UTF-16 compressed by the segment's engine, chunk tables of 16-byte entries with
// zlib, bzip2-without-head, checksum and pattern chunks, each table with the checksums of its
// head and of its entries.
#include <cstdint>
#include <string>
#include <vector>

namespace ds::testing {

struct EWXBuildOptions {
  uint32_t sectors_per_chunk = 1;
  uint16_t engine = 1;              // 1 zlib, 2 bzip2 written without its "BZh9" head
  bool compress = true;             // chunks compressed (else stored)
  bool checksum = false;            // stored chunks carry a 4-byte checksum (flag 2)
  bool patterns = true;             // chunks of one repeated 8-byte value become pattern entries
  uint32_t chunks_per_segment = 0;  // 0: every chunk in one segment
  uint32_t chunks_per_table = 0;    // 0: one table per segment
  bool logical = false;             // Lx01: "LEF2" signature, ".Lx01" names
  const char* tree_text = "";       // Lx01: the tree (UTF-8, written as UTF-16LE), last segment
  // Non-zero: every middle segment carries device and case records of its own that name this
  // many sectors per chunk (a hostile set: the first segment's records say otherwise).
  uint32_t middle_sectors_per_chunk = 0;
};

std::vector<std::vector<uint8_t>> BuildEWXSegments(const std::vector<uint8_t>& data,
                                                   const EWXBuildOptions& options);
// Writes segments as stem + ".Ex01", ".Ex02", ... (".Lx01" ... when logical); returns the first.
std::string WriteEWXSegments(const std::string& stem,
                             const std::vector<std::vector<uint8_t>>& segments, bool logical);
// Writes the checksums of every table section of a segment again, from its head and entries as
// they now are: a test that changes an entry on purpose (its flags, its size) keeps the table
// itself sound, so that the entry alone is judged.
void SealEWXTables(std::vector<uint8_t>& segment);
// The offset of the link record of the first section with tag in a segment; -1 when none.
int64_t FindEWXLink(const std::vector<uint8_t>& segment, uint32_t tag);

}  // namespace ds::testing
