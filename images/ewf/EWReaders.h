#pragma once
// EWReaders: how the image entry makes, binds and describes the Expert Witness readers (E01,
// S01 and L01): the reader keeps its TEWCache in the entry's cache slot, and the entry's
// metadata takes the case information of the image's first file. The password field of that
// information is never written to metadata or JSON.
#include "images/core/ImageReaderRegistry.h"

namespace ds {

// The reader classes of E01, S01 and L01 images.
ImageReaderClass EWImageReaderClass();
ImageReaderClass EWSImageReaderClass();
ImageReaderClass EWLImageReaderClass();
// The reader classes of Ex01 and Lx01 images.
ImageReaderClass EWXImageReaderClass();
ImageReaderClass EWLXImageReaderClass();

}  // namespace ds
