#pragma once
// ZipArchive: the archive interface over our own ZIP reading: the central directory (or the
// walk over local headers) lists the items, the ZIP member readers extract them (stored and
// deflated members; PKWARE and WinZip AES encryption).
//
// Method texts imitate 7-Zip's: "Store", "Deflate", "Deflate64", "BZip2", "LZMA", ... with
// "ZipCrypto ", "AES-128 ", "AES-192 " or "AES-256 " in front for an encrypted member. Only
// "Store" and "Deflate" members are extracted; others end with kMethodNotSupported. A member
// without encryption is streamed to its target in pieces and checked against its CRC-32
// (kDataError when it fails). An encrypted member is decrypted and expanded in memory by the
// ZIP member reader, at most 100 MiB of it: a larger one ends with kDataError after its first
// 100 MiB. The item's Offset is its local header's position in the stream (none for a member
// of a later part of a split archive).
#include <memory>

#include "images/archives/ArchiveInterface.h"

namespace ds {

std::unique_ptr<IDecompressArchive> OpenZipArchive(TStream& stream);

// The 7-Zip style method text of a ZIP member's method and encryption (see above).
std::string ZipMethodText(uint16_t method, int32_t encryption);

}  // namespace ds
