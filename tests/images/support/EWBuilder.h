#pragma once
// EWBuilder: small E01 and S01 segment sets written by the tests from the format description,
// for the cases no tool produces (broken chains, crafted counts, passwords in the case text,
// thousands of segments). Images made by ewfacquire are the reference for everything else.
#include <cstdint>
#include <string>
#include <vector>

namespace ds::testing {

struct EWBuildOptions {
  uint32_t sectors_per_chunk = 1;
  uint32_t bytes_per_sector = 512;
  bool compress = false;            // zlib chunks (E01 only)
  bool smart = false;               // S01 layout: chunk data inside the table sections
  uint32_t chunks_per_segment = 0;  // 0: every chunk in one segment
  const char* case_text = "";       // the "header" section's text; none when empty
  bool hash = false;                // a "hash" section with the MD5 of the data
  bool digest = false;              // a "digest" section with MD5 and SHA-1
  bool logical = false;             // L01: "LVF" signature, ".L01" names
  const char* ltree_text = "";      // L01: the tree text (UTF-8, written as UTF-16LE) of the
                                    // "ltree" section of the last segment; none when empty
  bool ltree_md5 = true;            // the tree prefix carries the text's MD5 (else zeros)
  bool mirror = true;               // a "table2" copy follows each table (E01)
};

// The bytes of each segment file of data (a whole number of sectors).
std::vector<std::vector<uint8_t>> BuildEWSegments(const std::vector<uint8_t>& data,
                                                  const EWBuildOptions& options);
// Writes segments as stem + ".E01", ".E02", ... (".S01" ... when smart, ".L01" ... when
// logical); returns the first name.
std::string WriteEWSegments(const std::string& stem,
                            const std::vector<std::vector<uint8_t>>& segments, bool smart,
                            bool logical = false);

// The file offset of the descriptor of the first section of type in a segment; -1 when none.
int64_t FindEWSection(const std::vector<uint8_t>& segment, const std::string& type);
// Rewrites the Adler-32 of the 76-byte descriptor at offset.
void FixEWDescriptorChecksum(std::vector<uint8_t>& segment, int64_t offset);

}  // namespace ds::testing
