#pragma once
// ArchiveBuilders: small archives built byte by byte for the archive tests, where no Debian
// tool makes them (RAR) or where a test needs names and offsets no tool writes (hostile ZIP
// members, a member at a chosen offset).
#include <cstdint>
#include <string>
#include <vector>

namespace ds::testing {

struct BuiltMember {
  std::string Name;
  std::vector<uint8_t> Data;
  bool Folder = false;
  bool Encrypted = false;       // RAR: the encrypted flag (the data stay as given)
  uint32_t UnixMode = 0100644;  // ZIP: the high 16 bits of the external attributes
  bool Deflate = false;         // ZIP: raw deflate instead of stored
  uint8_t RarMethod = 0x30;     // RAR 4: the method byte (30h stored); the data stay as given
};

// A ZIP archive of stored (or deflated) members, written after `prefix` bytes of zeros, with
// a central directory and an end record. Every local header has no extra field.
std::vector<uint8_t> BuildZip(const std::vector<BuiltMember>& members, size_t prefix = 0);

// A RAR 4 archive of stored members (method 30h), as the RAR 4 format notes lay it out:
// marker block, archive header, one file header per member (host OS Unix) and the end block.
std::vector<uint8_t> BuildRar4(const std::vector<BuiltMember>& members);

// A RAR 5 archive of stored members: signature, main header, one file header per member
// (host OS Unix, CRC-32 and Unix time present) and the end-of-archive header.
std::vector<uint8_t> BuildRar5(const std::vector<BuiltMember>& members);

}  // namespace ds::testing
