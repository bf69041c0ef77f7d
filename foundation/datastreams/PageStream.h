#pragma once
// PageStream: a read cache of fixed-size pages in front of a slow source (TCachedPageReader)
// and the data streams that read through it (TAbstractPageStream; TPageStream over a wrapped
// stream). None of these classes locks: a cache and its stream are used by one thread at a time.
//   auto pages = CreateDataStream<TPageStream>(drive_stream, /*owns_stream=*/true,
//                                              128, drive_stream->RecommendedBufferSize());
//   pages->Read(buffer, 4096);     // the bytes delivered; 0 at or beyond the end
#include <cstdint>
#include <functional>
#include <memory>

#include "foundation/containers/rbtreeGeneric.h"
#include "foundation/datastreams/DataStreams.h"

namespace ds {

// Page sizes, in bytes, and the most pages the page-count setter allows.
inline constexpr int32_t kMinPageSize = 512;
inline constexpr int32_t kMaxPageSize = 65536;
inline constexpr int32_t kMaxPageCount = 1024;

// One page of the cache: a buffer of the page size, the offset of its first byte (a multiple
// of the page size), how many bytes at its start are valid and when it was last used.
class TCachedPage : public TObject {
 public:
  // A page of size bytes at offset, nothing read yet.
  TCachedPage(int64_t offset, int32_t size, int32_t last_access);

  // Re-keys the page; the caller copies the bytes.
  void SetData(int64_t offset, int32_t a_size, int32_t last_access) {
    FOffset = offset;
    FSizeActuallyRead = a_size;
    FLastAccess = last_access;
  }

  int64_t Offset() const { return FOffset; }
  uint8_t* Data() { return FData.get(); }
  const uint8_t* Data() const { return FData.get(); }
  int32_t SizeActuallyRead() const { return FSizeActuallyRead; }
  void SetSizeActuallyRead(int32_t value) { FSizeActuallyRead = value; }
  int32_t LastAccess() const { return FLastAccess; }
  void SetLastAccess(int32_t value) { FLastAccess = value; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  friend class TCachedPageReader;

  int64_t FOffset;
  std::unique_ptr<uint8_t[]> FData;  // one page, allocated once, reused when re-keyed
  int32_t FSizeActuallyRead = 0;
  int32_t FLastAccess;
  // Neighbours in the cache's order of use; null at the ends and outside a cache.
  TCachedPage* FOlder = nullptr;
  TCachedPage* FNewer = nullptr;
};

// Fills buffer with up to count bytes of the data at pos; returns how many bytes it placed at
// the start of buffer (0 on failure). It may raise; the cache then keeps its pages sound.
using TOnSourceRead = std::function<int32_t(uint8_t* buffer, int32_t count, int64_t pos)>;

// TCachedPageReader is the cache: pages of one size (a power of two from 512 to 65536 bytes)
// keyed by their offset, the least recently used page reused only when the cache is full.
// It knows only a source-read callback and the size of the data. A read that stays within one
// page goes through a page buffer; a read that runs past its page goes to the source in one
// call straight into the caller's buffer, and the whole pages it holds are copied into the
// cache afterwards. A page may hold fewer valid bytes than its size (the end of the data or a
// short source read); it is topped up when a later read needs bytes beyond them.
class TCachedPageReader : public TObject {
 public:
  // A cache of at most number_pages pages (not capped at kMaxPageCount; at least 1) of
  // page_size bytes (through the page-size rule), empty, with its access counter at 1.
  TCachedPageReader(int32_t number_pages, int32_t page_size);
  TCachedPageReader(const TCachedPageReader&) = delete;
  TCachedPageReader& operator=(const TCachedPageReader&) = delete;

  // Reads up to count bytes at position into buffer, never beyond Size; returns the bytes
  // delivered (0 at or beyond Size, at a negative position, or when the source delivers
  // nothing). A source that delivers fewer bytes than asked ends the read early.
  int32_t Read(void* buffer, int32_t count, int64_t position);

  int32_t MaxPageSize() const { return FMaxPageSize; }
  // Clamps value to 512..65536 and rounds it up to a power of two. A size other than the
  // current one empties the cache.
  void SetMaxPageSize(int32_t value);
  int32_t MaxPageCount() const { return FMaxPageCount; }
  // The count becomes value, at most 1024 and at least 1. Surplus pages are freed from the
  // lowest offset up: the pages kept are those with the highest offsets.
  void SetMaxPageCount(int32_t value);
  int64_t Size() const { return FSize; }
  void SetSize(int64_t value) { FSize = value; }
  const TOnSourceRead& OnSourceRead() const { return FOnSourceRead; }
  void SetOnSourceRead(TOnSourceRead value) { FOnSourceRead = std::move(value); }

  // MaxPageSize as i32, then MaxPageCount as i32 (little-endian).
  void SaveToStream(TStream& stm_data) const;
  // Reads the two values and applies them through their setters; the counter restarts at 1.
  // Raises EStreamError, changing nothing, when the stream holds fewer than 8 bytes.
  void LoadFromStream(TStream& stm_data);

  // The pages held, and the page at an offset (null when none).
  int32_t PageCount() const { return FPageList.Count(); }
  const TCachedPage* FindPage(int64_t offset) const;
  int32_t LastAccessNo() const { return FLastAccessNo; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Advances the access counter, renumbering the pages' stamps before it would overflow.
  void NextAccess();
  // Renumbers the pages' stamps from 0 in their order of use; the counter ends above them.
  void Renumber();
  // Stamps page with the counter: it becomes the most recently used.
  void Touch(TCachedPage* page);
  // Puts page into the dictionary as the most recently used page.
  void InsertPage(std::unique_ptr<TCachedPage> page);
  // The page to reuse for a miss: null while the cache is not full, else the page with the
  // smallest LastAccess (the lowest offset on ties).
  TCachedPage* OldestPage() const;
  // Copies the whole pages of count bytes read at position into the cache.
  void CacheData(const uint8_t* data, int32_t count, int64_t position);
  // Takes page out of the dictionary without freeing it.
  std::unique_ptr<TCachedPage> TakePage(TCachedPage* page);
  void LinkNewest(TCachedPage* page);
  void Unlink(TCachedPage* page);
  // Calls the source; 0 without one.
  int32_t SourceRead(uint8_t* buffer, int32_t count, int64_t pos);

  int32_t FMaxPageSize = 0;
  int32_t FMaxPageCount = 0;
  int32_t FLastAccessNo = 1;
  TDictionaryRBTree<int64_t, TCachedPage*> FPageList;  // by offset; owns its pages
  TCachedPage* FCurrentPage = nullptr;                 // the page last used, in FPageList
  // The pages of FPageList in order of use (ascending LastAccess): the oldest first.
  TCachedPage* FOldest = nullptr;
  TCachedPage* FNewest = nullptr;
  int64_t FSize = 0;
  TOnSourceRead FOnSourceRead;
};

// A data stream that reads through a page cache; SourceRead fills the pages.
class TAbstractPageStream : public TWrapErrorDataStream {
 public:
  // Over a_stream (may be null; owned when owns_stream), with a cache of number_pages pages
  // of page_size bytes whose Size is this stream's.
  TAbstractPageStream(TDataStream* a_stream, bool owns_stream, int32_t number_pages,
                      int32_t page_size);
  ~TAbstractPageStream() override;

  // Reads through the cache at the position and advances by what was delivered.
  int32_t Read(void* buffer, int32_t count) override;
  // Beginning (and any other origin) sets, current adds, end sets Size + offset; a position
  // beyond Size becomes Size. A negative position stays.
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  // The stream's size, and the cache's with it.
  void SetSize(int64_t new_size) override;
  // The wrapped-stream record (17 bytes), then the cache's two values (8 bytes).
  void LoadFromStream(TStream& stm_data) override;
  void SaveToStream(TStream& stm_data) override;

  // Fills buffer with up to count bytes of the source at pos; returns the count of real
  // bytes placed.
  virtual int32_t SourceRead(uint8_t* buffer, int32_t count, int64_t pos) = 0;

  int32_t MaxPageCount() const { return FCache->MaxPageCount(); }
  void SetMaxPageCount(int32_t value) { FCache->SetMaxPageCount(value); }
  const TCachedPageReader& Cache() const { return *FCache; }

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  std::unique_ptr<TCachedPageReader> FCache;
};

// A page stream over its wrapped data stream.
class TPageStream : public TAbstractPageStream {
 public:
  using TAbstractPageStream::TAbstractPageStream;
  // Reads the wrapped stream at pos and zero-fills the rest of count bytes; returns the count
  // the wrapped stream delivered (0 without one), never the zero-filled length.
  int32_t SourceRead(uint8_t* buffer, int32_t count, int64_t pos) override;
  // The data stream Assign, then SetInfo; the cache takes the new size.
  void Assign(TDataStream* a_source) override;

  static const DataStreamClassInfo& StaticClass();
  const DataStreamClassInfo& ClassType() const override { return StaticClass(); }
};

}  // namespace ds
