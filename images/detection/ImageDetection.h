#pragma once
// ImageDetection: the image type (images/formats/ImageFormats.h) of a file, from its content
// first and its extension second. Detection only reads: the 512-byte header, a few tail bytes
// and, for files under 1 MiB, the whole file for the UFD probe. Re-entrant.
//   uint8_t type = DetermineImageTypefromFile("/cases/7/disk.E01");
#include <cstdint>
#include <string>

#include "images/formats/ImageFormats.h"
#include "images/ufd/UFDDescription.h"

namespace ds {

class TStream;

// The type of the image in stream (its position is kept), else the type its extension ext
// names for detection (ImageFormats.cpp); itUnknown when neither tells. A null stream is
// judged by ext alone.
uint8_t DetermineImageTypeFromStream(TStream* stream, const std::string& ext);
// The same for a file: a folder, FIFO or socket is judged by its extension; a file that
// cannot be opened raises EStreamError.
uint8_t DetermineImageTypefromFile(const std::string& file_name);
// The type the extension of file_name names when an image is opened by its name alone.
uint8_t DetermineImageTypefromExt(const std::string& file_name);

}  // namespace ds
