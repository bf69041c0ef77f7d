#include "foundation/datastreams/PageStream.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <vector>

#include "foundation/persistence/ClassFactory.h"

namespace ds {
namespace {

// The access counter is renumbered when it would reach INT32_MAX.
constexpr int32_t kLastAccessBeforeRenumber = 0x7FFFFFFE;
// Record sizes, in bytes.
constexpr int64_t kCacheRecordBytes = 8;        // MaxPageSize i32, MaxPageCount i32
constexpr int64_t kPageStreamRecordBytes = 25;  // the wrapped-stream record, then the cache's

// Clamps to the page sizes allowed, then rounds up to a power of two.
int32_t PageSizeRule(int32_t value) {
  const int32_t clamped = std::clamp(value, kMinPageSize, kMaxPageSize);
  return static_cast<int32_t>(std::bit_ceil(static_cast<uint32_t>(clamped)));
}

int32_t CompareOffsets(const int64_t& a, const int64_t& b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

// ---- TCachedPage ----

const ClassInfo& TCachedPage::StaticClass() {
  static const ClassInfo info{"PageStream.TCachedPage", "TCachedPage", &TObject::StaticClass(),
                              nullptr};
  return info;
}

TCachedPage::TCachedPage(int64_t offset, int32_t size, int32_t last_access)
    : FOffset(offset),
      FData(std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(size))),
      FLastAccess(last_access) {}

// ---- TCachedPageReader ----

const ClassInfo& TCachedPageReader::StaticClass() {
  static const ClassInfo info{"PageStream.TCachedPageReader", "TCachedPageReader",
                              &TObject::StaticClass(), nullptr};
  return info;
}

TCachedPageReader::TCachedPageReader(int32_t number_pages, int32_t page_size)
    : FPageList(CompareOffsets, [](TCachedPage* const& page) { return page->Offset(); }) {
  FPageList.SetOwnsValues(true);
  FLastAccessNo = 1;
  SetMaxPageSize(page_size);
  // The count given here is not capped at kMaxPageCount; a cache keeps at least one page.
  FMaxPageCount = std::max(number_pages, 1);
  FCurrentPage = nullptr;
}

void TCachedPageReader::SetMaxPageSize(int32_t value) {
  const int32_t size = PageSizeRule(value);
  if (size == FMaxPageSize) return;
  FCurrentPage = nullptr;
  FOldest = nullptr;
  FNewest = nullptr;
  FPageList.Clear();
  FMaxPageSize = size;
}

void TCachedPageReader::SetMaxPageCount(int32_t value) {
  FMaxPageCount = std::clamp(value, 1, kMaxPageCount);
  FCurrentPage = nullptr;
  while (FPageList.Count() > FMaxPageCount) {
    TCachedPage* lowest = FPageList.First();
    Unlink(lowest);
    FPageList.Delete(lowest->Offset());
  }
}

const TCachedPage* TCachedPageReader::FindPage(int64_t offset) const {
  TCachedPage* page = nullptr;
  FPageList.TryGetValue(offset, page);
  return page;
}

void TCachedPageReader::SaveToStream(TStream& stm_data) const {
  stm_data.WriteValue<int32_t>(FMaxPageSize);
  stm_data.WriteValue<int32_t>(FMaxPageCount);
}

void TCachedPageReader::LoadFromStream(TStream& stm_data) {
  RequireStreamRecord(stm_data, kCacheRecordBytes, "page cache");
  const auto page_size = stm_data.ReadValue<int32_t>();
  const auto page_count = stm_data.ReadValue<int32_t>();
  SetMaxPageSize(page_size);
  // A stored count is outside input: it gets the setter's bounds.
  SetMaxPageCount(page_count);
  // The counter restarts at 1. Pages kept (the page size did not change) are renumbered below
  // it, so they stay older than the pages used from now on.
  FLastAccessNo = 1;
  if (FOldest != nullptr) Renumber();
}

// ---- Order of use ----

void TCachedPageReader::LinkNewest(TCachedPage* page) {
  page->FOlder = FNewest;
  page->FNewer = nullptr;
  (FNewest != nullptr ? FNewest->FNewer : FOldest) = page;
  FNewest = page;
}

void TCachedPageReader::Unlink(TCachedPage* page) {
  (page->FOlder != nullptr ? page->FOlder->FNewer : FOldest) = page->FNewer;
  (page->FNewer != nullptr ? page->FNewer->FOlder : FNewest) = page->FOlder;
  page->FOlder = nullptr;
  page->FNewer = nullptr;
}

void TCachedPageReader::Touch(TCachedPage* page) {
  page->SetLastAccess(FLastAccessNo);
  if (page == FNewest) return;
  Unlink(page);
  LinkNewest(page);
}

void TCachedPageReader::InsertPage(std::unique_ptr<TCachedPage> page) {
  FPageList.Add(page.get());
  LinkNewest(page.release());
}

std::unique_ptr<TCachedPage> TCachedPageReader::TakePage(TCachedPage* page) {
  if (page == FCurrentPage) FCurrentPage = nullptr;
  Unlink(page);
  return std::unique_ptr<TCachedPage>(FPageList.Extract(page->Offset()));
}

void TCachedPageReader::NextAccess() {
  if (FLastAccessNo < kLastAccessBeforeRenumber) {
    ++FLastAccessNo;
    return;
  }
  Renumber();
}

void TCachedPageReader::Renumber() {
  // Stamps never decrease along the order of use, so the oldest page holds the smallest. The
  // counter ends above every stamp, so the page used next is younger than all others.
  FLastAccessNo = 0;
  if (FOldest == nullptr) return;
  const int32_t smallest = FOldest->LastAccess();
  for (TCachedPage* page = FOldest; page != nullptr; page = page->FNewer) {
    page->SetLastAccess(page->LastAccess() - smallest);
  }
  FLastAccessNo = FNewest->LastAccess() + 1;
}

TCachedPage* TCachedPageReader::OldestPage() const {
  if (FPageList.Count() < FMaxPageCount) return nullptr;
  // The smallest stamp; of pages used in the same read, the lowest offset.
  TCachedPage* oldest = FOldest;
  if (oldest == nullptr) return nullptr;
  for (TCachedPage* page = oldest->FNewer;
       page != nullptr && page->LastAccess() == oldest->LastAccess(); page = page->FNewer) {
    if (page->Offset() < oldest->Offset()) oldest = page;
  }
  return oldest;
}

int32_t TCachedPageReader::SourceRead(uint8_t* buffer, int32_t count, int64_t pos) {
  if (!FOnSourceRead || count <= 0) return 0;
  // The bytes placed, within what was asked.
  return std::clamp(FOnSourceRead(buffer, count, pos), 0, count);
}

int32_t TCachedPageReader::Read(void* buffer, int32_t count, int64_t position) {
  NextAccess();
  if (position < 0 || position >= FSize || count <= 0) return 0;
  if (count >= FSize - position) count = static_cast<int32_t>(FSize - position);
  auto* out = static_cast<uint8_t*>(buffer);
  const int32_t page_size = FMaxPageSize;
  int32_t result = 0;
  while (count > 0) {
    const int64_t p = position + result;
    const int64_t page_offset = p - p % page_size;
    const auto diff = static_cast<int32_t>(p - page_offset);
    uint8_t* dest = out + result;
    int32_t f = 0;

    TCachedPage* page = FCurrentPage;
    if (page == nullptr || page->Offset() != page_offset) {
      page = nullptr;
      if (FPageList.TryGetValue(page_offset, page)) FCurrentPage = page;
    }

    if (page != nullptr) {
      // Hit: top the page up when the bytes wanted lie beyond its valid ones.
      Touch(page);
      const int32_t valid = page->SizeActuallyRead();
      if (diff >= valid) {
        const int32_t got =
            SourceRead(page->Data() + valid, page_size - valid, page_offset + valid);
        page->SetSizeActuallyRead(valid + got);
      }
      f = std::min(page->SizeActuallyRead() - diff, count);
      if (f > 0) std::memcpy(dest, page->Data() + diff, static_cast<size_t>(f));
    } else if (int64_t{diff} + count > page_size) {
      // Miss, and the bytes wanted run past this page: one source call into the caller's
      // buffer, then the whole pages of it into the cache.
      f = SourceRead(dest, count, p);
      if (f > 0) CacheData(dest, f, p);
    } else {
      // Miss within one page: read the page through a page buffer.
      TCachedPage* oldest = OldestPage();
      std::unique_ptr<TCachedPage> taken =
          oldest != nullptr ? TakePage(oldest)
                            : std::make_unique<TCachedPage>(page_offset, page_size, FLastAccessNo);
      page = taken.get();
      const int64_t length = std::min<int64_t>(page_size, FSize - page_offset);
      try {
        if (length >= 1) f = SourceRead(page->Data(), static_cast<int32_t>(length), page_offset);
      } catch (...) {
        // The page stays in the cache, keyed to its new offset with nothing valid.
        page->SetData(page_offset, 0, FLastAccessNo);
        InsertPage(std::move(taken));
        throw;
      }
      page->SetData(page_offset, f, FLastAccessNo);
      InsertPage(std::move(taken));
      FCurrentPage = page;
      if (f > 0) {
        f = std::min(f - diff, count);
        if (f > 0) std::memcpy(dest, page->Data() + diff, static_cast<size_t>(f));
      }
    }

    if (f < 1) break;
    count -= f;
    result += f;
  }
  return result;
}

void TCachedPageReader::CacheData(const uint8_t* data, int32_t count, int64_t position) {
  const int32_t page_size = FMaxPageSize;
  const int32_t need = std::min(count / page_size, FMaxPageCount);
  if (need <= 0) return;  // no whole page fits in count bytes

  // Candidates: empty places (new pages) first, then the pages cached before this walk, the
  // least recently used first. At most `need` pages are placed, so at most `reusable` cached
  // pages are taken; they are the oldest, since every page placed here becomes the newest.
  const int32_t cached = FPageList.Count();
  int32_t empty_places = std::max(0, std::min(cached + need, FMaxPageCount) - cached);
  int32_t reusable = std::max(0, std::min(need - empty_places, cached));

  int64_t done = 0;
  int64_t left = count;
  while (left >= page_size && (empty_places > 0 || reusable > 0)) {
    const int64_t p = position + done;
    const int64_t page_offset = p - p % page_size;
    if (p != page_offset) {  // move on to the next page boundary
      const int64_t step = page_offset + page_size - p;
      done += step;
      left -= step;
      continue;
    }
    if (!FPageList.ContainsKey(page_offset)) {
      std::unique_ptr<TCachedPage> page;
      if (empty_places > 0) {
        --empty_places;
        page = std::make_unique<TCachedPage>(page_offset, page_size, FLastAccessNo);
      } else {
        --reusable;
        page = TakePage(FOldest);
      }
      page->SetData(page_offset, page_size, FLastAccessNo);
      std::memcpy(page->Data(), data + done, static_cast<size_t>(page_size));
      InsertPage(std::move(page));
    }
    done += page_size;
    left -= page_size;
  }
}

// ---- TAbstractPageStream ----

const DataStreamClassInfo& TAbstractPageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TAbstractPageStream>(
      "PageStream.TAbstractPageStream", "TAbstractPageStream",
      &TWrapErrorDataStream::StaticClass());
  return info;
}

TAbstractPageStream::TAbstractPageStream(TDataStream* a_stream, bool owns_stream,
                                         int32_t number_pages, int32_t page_size)
    : TWrapErrorDataStream(a_stream, owns_stream),
      FCache(std::make_unique<TCachedPageReader>(number_pages, page_size)) {
  FCache->SetSize(FSize);
  FCache->SetOnSourceRead([this](uint8_t* buffer, int32_t count, int64_t pos) {
    return SourceRead(buffer, count, pos);
  });
}

TAbstractPageStream::~TAbstractPageStream() { FCache.reset(); }

int32_t TAbstractPageStream::Read(void* buffer, int32_t count) {
  const int32_t n = FCache->Read(buffer, count, FPosition);
  if (n > 0) Seek(n, SeekOrigin::kCurrent);
  return n;
}

int64_t TAbstractPageStream::Seek(int64_t offset, SeekOrigin origin) {
  FPosition = SeekTarget(FPosition, FSize, offset, origin);
  if (FPosition > FSize) FPosition = FSize;
  return FPosition;
}

void TAbstractPageStream::SetSize(int64_t new_size) {
  TWrapErrorDataStream::SetSize(new_size);
  FCache->SetSize(new_size);
}

void TAbstractPageStream::LoadFromStream(TStream& stm_data) {
  RequireStreamRecord(stm_data, kPageStreamRecordBytes, "page stream");
  TWrapErrorDataStream::LoadFromStream(stm_data);
  FCache->LoadFromStream(stm_data);
  FCache->SetSize(FSize);  // the cache reads within the loaded size
}

void TAbstractPageStream::SaveToStream(TStream& stm_data) {
  TWrapErrorDataStream::SaveToStream(stm_data);
  FCache->SaveToStream(stm_data);
}

// ---- TPageStream ----

const DataStreamClassInfo& TPageStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TPageStream>(
      "PageStream.TPageStream", "TPageStream", &TAbstractPageStream::StaticClass());
  return info;
}

int32_t TPageStream::SourceRead(uint8_t* buffer, int32_t count, int64_t pos) {
  if (count <= 0) return 0;
  int32_t n = 0;
  if (FBaseStream != nullptr) {
    FBaseStream->Seek(pos, SeekOrigin::kBeginning);
    n = std::clamp(FBaseStream->Read(buffer, count), 0, count);
  }
  // The page holds zeros where the wrapped stream delivered nothing; the count stays real.
  std::memset(buffer + n, 0, static_cast<size_t>(count - n));
  return n;
}

void TPageStream::Assign(TDataStream* a_source) {
  TDataStream::Assign(a_source);
  FCache->SetSize(FSize);
  SetInfo();
}

}  // namespace ds
