#pragma once
// EWWriteDriver: the component the segment writers expect above them, for the tests only: it
// orders the sections, writes the volume, chunk data and tables, and splits the image into
// segments, using TEWFileImageSegmentWriter (and its S01 and L01 forms) for everything the
// writers provide.
#include <cstdint>
#include <string>
#include <vector>

#include "images/ewf/EWWriter.h"

namespace ds::testing {

struct EWWriteOptions {
  char member = 'E';  // 'E', 'S' or 'L'
  uint32_t sectors_per_chunk = 64;
  TCompression compression = cmpBest;
  uint32_t chunks_per_segment = 0;  // 0: one segment
  std::string case_text;            // the case text of "header" and "header2"
  TBadBlockList bad_blocks;
  EWLTreeSource tree;  // L01 only
};

// Writes data as stem + ".E01" ... (".S01", ".L01"); returns the first segment's name, empty
// when a file could not be made.
std::string WriteWithEWWriters(const std::string& stem, const std::vector<uint8_t>& data,
                               const EWWriteOptions& options);

}  // namespace ds::testing
