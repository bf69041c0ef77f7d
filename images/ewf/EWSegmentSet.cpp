#include "images/ewf/EWSegmentSet.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>

#include "foundation/streams/ByteReader.h"
#include "foundation/streams/StreamStrings.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/text/Text.h"
#include "images/core/SegmentFiles.h"
#include "images/ewf/EWFormat.h"
#include "images/ewf/EWSegmentFile.h"
#include "images/ewf/EWTexts.h"
#include "platform/Files.h"
#include "platform/WinError.h"

namespace ds {

namespace texts = ew_texts;

namespace {

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// FNV-1a over a record's bytes: a change of any one byte always gives another digest, as each
// step maps the running value one to one.
uint64_t RecordDigest(const TMemoryStream& record) {
  uint64_t digest = 0xcbf29ce484222325ULL;
  for (const uint8_t b : record.Bytes()) {
    digest ^= b;
    digest *= 0x100000001b3ULL;
  }
  return digest;
}

// The path a segment's file is read from: its name, matched without regard to case.
std::string FilePathOf(const TFileImageSegment& segment) {
  return FindFileNoCase(segment.FileName()).value_or(segment.FileName());
}

}  // namespace

const ClassInfo& TEWCache::StaticClass() {
  static const ClassInfo info{"EWImageStream.TEWCache", "TEWCache", &TObject::StaticClass(),
                              nullptr};
  return info;
}

void TEWCache::Forget() {
  FMaster.reset();
  FMasterDigest = 0;
  for (auto& record : FSegments) record.reset();
  FSegmentDigests.assign(FSegments.size(), 0);
  FFiles.assign(FSegments.size(), std::nullopt);
}

TEWCache* EWSegmentSet::Cache() {
  if (!FCacheHost) return nullptr;
  std::scoped_lock lock(FCacheHost->CacheLock());
  TObject* data = FCacheHost->CacheData();
  if (data == nullptr || !data->ClassType().InheritsFrom(TEWCache::StaticClass())) return nullptr;
  auto* cache = static_cast<TEWCache*>(data);
  return cache->FFormat == FFormat ? cache : nullptr;
}

std::vector<uint8_t> EWSegmentSet::FileHead(const std::string& path, size_t count, int64_t* size) {
  // Regular files and block devices only, opened without blocking (a FIFO would hang it).
  std::vector<uint8_t> head;
  if (size != nullptr) *size = -1;
  int error = 0;
  File file = File::OpenReadOnly(path, &error);
  if (!file.valid()) return head;
  const std::optional<FileStatus> status = file.Status(&error);
  if (!status || (status->kind != FileKind::kRegular && status->kind != FileKind::kBlockDevice)) {
    return head;
  }
  if (size != nullptr) *size = file.DataSize();
  head.resize(count);
  const int64_t got = file.ReadAt(head.data(), count, 0);
  head.resize(static_cast<size_t>(std::max<int64_t>(got, 0)));
  return head;
}

std::optional<TEWCache::FileFacts> EWSegmentSet::FactsOf(const std::string& path) {
  TEWCache::FileFacts facts;
  facts.head = FileHead(path, kEWXFileHeaderSize, &facts.size);
  if (facts.size < 0) return std::nullopt;
  return facts;
}

int64_t EWSegmentSet::DiscoverSegments(uint32_t& result) {
  result = 0;
  const std::string& base = FStream.BaseFileName();
  const std::string ext = ExtensionOfPath(base);
  const std::map<std::string, int64_t> files =
      FStream.SegmentFilenameList().empty()
          ? FindFileSizeMap(base.substr(0, base.size() - ext.size()) + ".*")
          : GetFileSizeMap(FStream.SegmentFilenameList());
  auto name_of = [&](int32_t number) {
    std::string name = FStream.GetFileNameIndex(number);
    return name.empty() ? FReader.SetSegmentName(number) : name;
  };
  const TOnProcError& on_error = FStream.OnError();
  const bool test_mode = FStream.TestMode();
  int64_t total = 0;
  // The files the set's names find, each with the number its name gives and the one its
  // header states (its name's where the header gives none).
  struct Candidate {
    int32_t named = 0;
    int32_t stated = 0;
    std::string file;  // as the segment found it (case, search paths)
    std::optional<std::array<uint8_t, 16>> identifier;  // the set identifier its header states
  };
  std::vector<Candidate> candidates;
  for (const EWDiscoveredSegment& found : ds::DiscoverSegments([&](int32_t number) {
         return files.count(LowerAscii(NameOfPath(name_of(number)))) != 0;
       })) {
    if (!found.present) continue;
    const std::string name = name_of(found.number);
    const int64_t size = files.at(LowerAscii(NameOfPath(name)));
    if (size > 0) total = SaturatingAdd(total, size);
    candidates.push_back({found.number, found.number,
                          FStream.GetSegmentClass()(&FStream, found.number, name)->FileName(),
                          std::nullopt});
  }
  // A segment's chunks follow those of the segments before it, so a file read in another's
  // place would give the bytes of another part of the disk: each file takes the place its
  // header states (files renamed into each other's names are read where they belong).
  std::map<int32_t, std::vector<const Candidate*>> claims;
  for (Candidate& c : candidates) {
    if (candidates.size() > 1) {
      const std::vector<uint8_t> head = FileHead(c.file, kEWXFileHeaderSize);
      const std::optional<int32_t> stated = FReader.SegmentNumberInHead(head);
      if (stated && *stated >= 1 && *stated <= kEWMaxSegmentNumber) c.stated = *stated;
      c.identifier = FReader.SetIdentifierInHead(head);
    }
    claims[c.stated].push_back(&c);
  }
  FUnplacedFiles.clear();
  FFoundAgain = false;
  // The segment of the lowest number that states a set identifier: the set's. Zeros are
  // compared as any other identifier: every file of a set states the same.
  const Candidate* identified = nullptr;
  for (const EWDiscoveredSegment& found :
       ds::DiscoverSegments([&](int32_t number) { return claims.count(number) != 0; })) {
    if (!found.present) {
      const std::string name = name_of(found.number);
      auto made = FStream.GetSegmentClass()(&FStream, found.number, name);
      auto* segment = static_cast<TEWSegmentFile*>(made.get());
      // The file of its name, when there is one, holds another segment.
      std::string reason;
      for (const Candidate& c : candidates) {
        if (c.named == found.number) {
          reason = fmt::format("\"{}\" says it is segment {}", c.file, c.stated);
        }
      }
      FFoundAgain = FFoundAgain || !reason.empty();
      segment->MarkMissing(std::move(reason));
      if (test_mode && on_error) {
        const std::string line(45, '+');
        on_error(line, std::string(), 1);
        on_error(texts::kMissingSegment, name, 2);
        on_error(line, std::string(), 1);
      }
      FReader.AdoptSegment(std::move(made));
      continue;
    }
    // Two files stating one number: the one its name places here is read, else the first
    // found; the other is refused (it is never read).
    const std::vector<const Candidate*>& claimants = claims.at(found.number);
    const Candidate* chosen = claimants.front();
    for (const Candidate* c : claimants) {
      if (c->named == found.number) chosen = c;
    }
    for (const Candidate* c : claimants) {
      if (c == chosen) continue;
      FFoundAgain = true;
      FUnplacedFiles.push_back(
          fmt::format("segment file \"{}\" says it is segment {}, as \"{}\" does: it is not read",
                      c->file, found.number, chosen->file));
    }
    auto made = FStream.GetSegmentClass()(&FStream, found.number, chosen->file);
    // A file written for another image in this set's place (the same geometry, even the same
    // disk acquired again) would give that image's bytes: its identifier tells it apart.
    if (chosen->identifier && identified == nullptr) identified = chosen;
    if (chosen->identifier && *chosen->identifier != *identified->identifier) {
      FFoundAgain = true;
      static_cast<TEWSegmentFile*>(made.get())
          ->MarkForeign(fmt::format(
              "segment file \"{}\" belongs to another set: its set identifier is {}, that of "
              "segment {} (\"{}\") {}",
              chosen->file, BytesToHex(*chosen->identifier), identified->stated, identified->file,
              BytesToHex(*identified->identifier)));
    }
    FReader.AdoptSegment(std::move(made));
  }
  if (FStream.Segments().Count() == 0) result = texts::kNoSegments;
  return total;
}

uint32_t EWSegmentSet::OpenSet(int64_t& sizes_total) {
  std::unique_lock<Monitor> lock;
  if (FCacheHost) lock = std::unique_lock<Monitor>(FCacheHost->CacheLock());
  uint32_t result = 0;
  if (!LoadMaster()) sizes_total = DiscoverSegments(result);
  const TSegmentList& segments = FStream.Segments();
  if (segments.Count() == 0) {
    return FReader.SetOpenFailed(
        texts::kNoSegments,
        fmt::format("no segment file of \"{}\" was found", FStream.BaseFileName()));
  }
  FStream.SetPosition(0);
  auto* first = static_cast<TEWSegmentFile*>(segments.First());
  result = first->Open();
  if (result == 0 && first->Status().Contains(ssCorrupt)) result = texts::kBadSignature;
  if (result != 0) {
    return FReader.SetOpenFailed(
        result, !first->Refusal().empty()
                    ? first->Refusal()
                    : fmt::format("segment file \"{}\" cannot be opened", first->FileName()));
  }
  // The last segment holds the digests (and a logical set's tree).
  if (segments.Count() > 1) segments.Last()->Open();
  return 0;
}

uint32_t EWSegmentSet::CheckChunkSize(uint32_t status, uint32_t sectors_per_chunk,
                                      uint32_t bytes_per_sector) {
  const int64_t c = SaturatingMul(sectors_per_chunk, bytes_per_sector);
  if (status != 0 || !FStream.ReadOnly() || (c > 0 && c <= kEWMaxChunkSize)) return status;
  std::string reason = fmt::format(
      "chunk size {} ({} sectors per chunk x {} bytes per sector) is outside 1 to {} bytes", c,
      sectors_per_chunk, bytes_per_sector, kEWMaxChunkSize);
  if (FStream.Segments().Count() > 0) {
    const auto* first = static_cast<const TEWSegmentFile*>(FStream.Segments().First());
    if (!first->Refusal().empty()) reason += "; " + first->Refusal();
  }
  return FReader.SetOpenFailed(texts::kBadSignature, std::move(reason));
}

uint32_t EWSegmentSet::TestOpen(const std::string& name, const TestTexts& lines,
                                const std::function<void()>& after_discovery,
                                const std::function<int64_t()>& after_first,
                                uint32_t& init_status) {
  const TOnProcError report = FStream.OnError();
  if (!report) return 1;
  const bool saved_test_mode = FStream.TestMode();
  FStream.SetTestMode(true);
  try {
    if (!FStream.TSegmentedFileImageStream::Open2(name, nullptr, true, true, false, nullptr)) {
      report(texts::kInheritedOpenBAD, name, 2);
      FStream.SetTestMode(saved_test_mode);
      return kErrorInvalidFunction;
    }
    report(texts::kInheritedOpenOK, name, 0);
    report(texts::kStartingInit, name, 0);
    uint32_t result = 0;
    const int64_t total = DiscoverSegments(result);
    if (after_discovery) after_discovery();
    const TSegmentList& segments = FStream.Segments();
    report(lines.number + std::to_string(segments.Count()), name, 1);
    report(lines.total + std::to_string(total), name, 1);
    FStream.SetSegmentFileSizesTotal(total);
    if (segments.Count() == 0) {
      FStream.SetTestMode(saved_test_mode);
      return texts::kNoSegments;
    }
    TFileImageSegment* first = segments.First();
    if (lines.attempting != nullptr) report(lines.attempting, name, 0);
    if (first->Open() != 0 || first->Status().Contains(ssCorrupt)) {
      report(texts::kFirstSegmentUnopened, name, 2);
      init_status = first->Status().Contains(ssCorrupt) ? texts::kBadSignature : kErrorFileNotFound;
    } else {
      const int64_t c = after_first();
      if (c <= 0 || c > kEWMaxChunkSize) init_status = texts::kBadSignature;
    }
  } catch (...) {
    report(lines.exception, name, 2);
  }
  const uint32_t status = init_status;
  if (status != 0) {
    report(texts::kBadInit + std::to_string(status), name, 2);
  } else {
    report(texts::kInitOK, name, 0);
  }
  FStream.SetTestMode(saved_test_mode);
  return status;
}

bool EWSegmentSet::LoadSegmentRecord(const TFileImageSegment& segment,
                                     const std::function<void(TStream&)>& load) {
  if (FStream.TestMode() || !FCacheHost) return false;
  std::scoped_lock lock(FCacheHost->CacheLock());
  TEWCache* cache = Cache();
  if (cache == nullptr) return false;
  const auto slot = static_cast<size_t>(segment.SegmentNumber() - 1);
  if (segment.SegmentNumber() < 1 || slot >= cache->FSegments.size() || !cache->FSegments[slot])
    return false;
  TMemoryStream& record = *cache->FSegments[slot];
  // The record stands for the file's sections only while its bytes are those written and the
  // file is what it was then; otherwise it is dropped and the sections are read.
  const bool stands = slot < cache->FSegmentDigests.size() &&
                      RecordDigest(record) == cache->FSegmentDigests[slot] &&
                      slot < cache->FFiles.size() && cache->FFiles[slot] &&
                      FactsOf(FilePathOf(segment)) == cache->FFiles[slot];
  if (!stands) {
    cache->FSegments[slot].reset();
    return false;
  }
  try {
    record.SetPosition(0);
    load(record);
    return true;
  } catch (const std::exception&) {
    cache->FSegments[slot].reset();
    return false;
  }
}

void EWSegmentSet::StoreSegmentRecord(const TFileImageSegment& segment,
                                      const std::function<void(TStream&)>& save) {
  // A set found again at each open keeps no record at all: without the master record, which
  // holds what the sections told the set (an Ex01 set's geometry), a segment's record would
  // stand for sections that are not read again.
  if (!FCacheHost || FStream.TestMode() || segment.SegmentNumber() < 1 || FFoundAgain) return;
  std::scoped_lock lock(FCacheHost->CacheLock());
  TEWCache* cache = Cache();
  if (cache == nullptr) {
    auto made = std::make_unique<TEWCache>(FFormat, FStream.Segments().Count());
    cache = made.get();
    FCacheHost->SetCacheData(std::move(made));
  }
  const auto slot = static_cast<size_t>(segment.SegmentNumber() - 1);
  if (slot >= cache->FSegments.size()) cache->FSegments.resize(slot + 1);
  cache->FSegmentDigests.resize(cache->FSegments.size());
  cache->FFiles.resize(cache->FSegments.size());
  auto record = std::make_unique<TMemoryStream>();
  save(*record);
  cache->FSegmentDigests[slot] = RecordDigest(*record);
  cache->FFiles[slot] = FactsOf(FilePathOf(segment));
  cache->FSegments[slot] = std::move(record);
  // A set with a file that states another's number, or belongs to another set, is found
  // again at each open: a master record keeps names, not why a file was left out.
  if (segment.SegmentNumber() == 1 || &segment == FStream.Segments().Last()) {
    auto master = std::make_unique<TMemoryStream>();
    SaveMaster(*master);
    cache->FMasterDigest = RecordDigest(*master);
    cache->FMaster = std::move(master);
  }
}

void EWSegmentSet::SaveMaster(TStream& stream) {
  FStream.TSegmentedFileImageStream::SaveToStream(stream);
  FReader.SaveMasterFields(stream);
  stream.WriteValue<uint32_t>(static_cast<uint32_t>(FStream.Segments().Count()));
  for (TFileImageSegment* segment : FStream.Segments())
    WriteStringToStream(stream, segment->FileName(), true);
}

bool EWSegmentSet::ParseMaster(TMemoryStream& stream, std::vector<std::string>& names) {
  try {
    stream.SetPosition(0);
    FStream.TSegmentedFileImageStream::LoadFromStream(stream);
    FReader.LoadMasterFields(stream);
    const auto count = stream.ReadValue<uint32_t>();
    if (count == 0 || count > static_cast<uint32_t>(kEWMaxSegmentNumber)) return false;
    for (uint32_t i = 0; i < count; ++i) names.push_back(ReadStoredStringFromStream(stream, true));
    return stream.Position() == stream.Size();
  } catch (const std::exception&) {
    return false;
  }
}

bool EWSegmentSet::LoadMaster() {
  TEWCache* cache = Cache();
  if (cache == nullptr || !cache->FMaster) return false;
  // The stream as it stands before the record is read: a refused record leaves it so, as
  // discovery then builds on it (the base file name, the geometry the sections fill in).
  TMemoryStream before;
  FStream.TSegmentedFileImageStream::SaveToStream(before);
  FReader.SaveMasterFields(before);
  std::vector<std::string> names;
  std::vector<std::unique_ptr<TFileImageSegment>> made;
  bool stands =
      RecordDigest(*cache->FMaster) == cache->FMasterDigest && ParseMaster(*cache->FMaster, names);
  for (size_t i = 0; stands && i < names.size(); ++i) {
    auto segment = FStream.GetSegmentClass()(&FStream, static_cast<int32_t>(i + 1), names[i]);
    const std::optional<TEWCache::FileFacts>& then =
        i < cache->FFiles.size() ? cache->FFiles[i] : std::nullopt;
    if (const std::optional<std::string> found = FindFileNoCase(segment->FileName())) {
      // A file must be what it was when the records were written: one missing then, or of
      // another size or other first bytes now, makes the set another than the one recorded.
      stands = then && FactsOf(*found) == then;
    } else {
      // A file found missing then, or gone since, is a missing segment now as at discovery.
      segment->SetErrorCodeSeg(static_cast<int32_t>(kErrorFileNotFound));
      segment->SetStatus(segment->Status().With(ssMissing));
    }
    made.push_back(std::move(segment));
  }
  if (!stands) {
    // Refused: no record of the set stands for its files any more, the segments' included.
    cache->Forget();
    before.SetPosition(0);
    FStream.TSegmentedFileImageStream::LoadFromStream(before);
    FReader.LoadMasterFields(before);
    return false;
  }
  FStream.Clear();
  for (auto& segment : made) FReader.AdoptSegment(std::move(segment));
  return true;
}

}  // namespace ds
