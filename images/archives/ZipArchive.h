#pragma once
// ZipArchive: the archive interface over our own ZIP reading: the central directory (or the
// walk over local headers) lists the items, the ZIP member decoder extracts them (stored,
// deflated and bzip2; PKWARE and WinZip AES encryption), streamed in pieces whatever their
// size.
#include <memory>

#include "images/archives/ArchiveInterface.h"

namespace ds {

// Method texts imitate 7-Zip's: "Store", "Deflate", "Deflate64", "BZip2", "LZMA", ... with
// "ZipCrypto ", "AES-128 ", "AES-192 " or "AES-256 " in front for an encrypted member. Members
// of other methods end with kMethodNotSupported. No member hands its target more than its
// stated size: data that do not end there, do not decode or fail their CRC-32 end with
// kDataError. An encrypted member is decoded once to its end and checked before its bytes go
// to the target (kWrongPassword when the check fails). The item's Offset is its local header's
// position in the stream (none for a member of a later part of a split archive).
std::unique_ptr<IDecompressArchive> OpenZipArchive(TStream& stream);

// The 7-Zip style method text of a ZIP member's method and encryption (see above).
std::string ZipMethodText(uint16_t method, int32_t encryption);

}  // namespace ds
