#pragma once
// LibarchiveArchive: the archive interface over libarchive, for 7z, RAR (4.x) and RAR5
// archives (and ZIP). It reads our stream, which stays the caller's, through callbacks; the
// stream's position is undefined afterwards.
//   auto archive = OpenLibarchiveArchive(stream, ArchiveFormat::k7z);
#include <memory>

#include "images/archives/ArchiveInterface.h"

namespace ds {

// The most items a listing keeps: a few kilobytes of compressed 7z header can name millions of
// items. The rest of a larger archive are counted, not listed, and ListingShortfall says so.
constexpr int32_t kMaxArchiveItems = 1000000;

// Listing walks the headers once. An extraction walks them again from the start and copies
// each selected item's data to its target in pieces of 64 KiB, so memory stays bounded
// whatever an item's size. After a fault inside an item's data the archive is opened again
// and the walk goes on with the next item.
//
// Honest limits of the library:
//   - it does not decrypt 7z or RAR data: an encrypted item of such an archive ends with
//     kEncryptionNotSupported (the password handler is still asked, as for any encrypted
//     item, so that its owner learns that the archive wants one); an archive whose headers are
//     encrypted cannot be listed: ListFiles asks for a password, then raises ECompressionFalse;
//   - an item compressed by a method (or with a feature) it lacks, such as some RAR methods,
//     ends with kMethodNotSupported;
//   - it does not check the CRC of stored RAR 4 data;
//   - it tells neither the packed size (PackedSize is the unpacked size) nor the method of an
//     item (Method is empty);
//   - a symbolic link is an item whose data is the link's target text.
// Attributes: 10h for a folder, else 20h; 1 added without the owner's write permission; the
// Unix mode in the high 16 bits with 8000h set. At most max_items items are listed (the rest
// counted in ListingShortfall); a header that cannot be read ends the list, ListingShortfall
// saying where and why.
//
// An archive of the given format over stream (not owned).
std::unique_ptr<IDecompressArchive> OpenLibarchiveArchive(TStream& stream, ArchiveFormat format,
                                                          int32_t max_items = kMaxArchiveItems);

}  // namespace ds
