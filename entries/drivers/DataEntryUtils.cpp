/*
 * Provides TEntryReader, a stream over one entry's data built from a chain of data readers.
 * OpenData picks the data info and calls OpenReaderChain, which builds, reuses or partly replaces
 * FChain through CreateReaderChain and MakeReader, outermost reader first. Read and Seek run
 * CheckReadAllowed and then forward to the top reader, the last element of FChain. The typed
 * readers sit on Read through ReadFixed and Remaining. The password given to the top reader comes
 * from an encrypted parent info, from a process-wide reader guarded by a mutex, or from the
 * "Password" metadata field, and CloseData clears it again.
 */
#include "entries/drivers/DataEntryUtils.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "entries/data/DataEntry.h"
#include "entries/fields/MetaDataFields.h"
#include "foundation/datastreams/ByteStream.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/system/ExtendedFloat.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

// Function-local statics: the lock and the installed password reader are made on first use and
// shared by every thread. SetEntryPasswordFieldReader writes the reader under this lock, and
// OpenData copies it under the same lock.
std::mutex& PasswordReaderLock() {
  static std::mutex lock;
  return lock;
}
EntryPasswordFieldReader& PasswordReader() {
  static EntryPasswordFieldReader reader;
  return reader;
}

// The entry's "Password" metadata value, read in the clear; empty without the built-in table.
std::string PasswordFromMetaData(TDataEntry& entry) {
  // MetaFieldPassword may be null; the result is then empty, and OpenData sets no password.
  TMetaDataField* field = MetaFieldPassword;
  return field != nullptr ? field->ValueAsString(&entry) : std::string();
}

}  // namespace

// Moves the reader into the shared slot. An empty function brings back the metadata-field path,
// because OpenData tests its copy for emptiness.
void SetEntryPasswordFieldReader(EntryPasswordFieldReader reader) {
  std::scoped_lock lock(PasswordReaderLock());
  PasswordReader() = std::move(reader);
}

const ClassInfo& TEntryReader::StaticClass() {
  static const ClassInfo info{"DataEntryUtils.TEntryReader", "TEntryReader",
                              &TStream::StaticClass(), nullptr};
  return info;
}

// CloseData(true) frees the chain, so Top() is null afterwards and no rewind runs on a freed
// reader.
TEntryReader::~TEntryReader() {
  FCurrentEntry = nullptr;
  FCheckforTermination = false;
  FRaiseErrorOnZeroRead = false;
  FRaiseErrorOnReadError = false;
  FRaiseErrorOnSeekError = 0;
  FRaiseErrorOnStackOverflow = false;
  CloseData(true);
}

// Managed means the top reader's class descends from TManagedDataReader. SetSize and
// OpenReaderChain then take the size from the top reader instead of from the entry.
bool TEntryReader::IsManaged() const {
  TDataReader* top = Top();
  return top != nullptr && top->ClassType().InheritsFrom(TManagedDataReader::StaticClass());
}

// The main thread never counts as stopped; a worker thread counts as stopped once its
// TSafeQueueThread reports Terminated.
bool TEntryReader::StopRequested() const {
  if (IsMainThread()) return false;
  TSafeQueueThread* thread = TSafeQueueThread::Current();
  return thread != nullptr && thread->Terminated();
}

// A set FReadError refuses first. The termination check and the stack check both set FReadError,
// so every later Read or Seek fails until OpenData or CloseData clears it.
void TEntryReader::CheckReadAllowed() {
  if (FReadError) throw ExceptionEntryReader("Read/Seek previous error protection.");
  if (FCheckforTermination && StopRequested()) {
    FReadError = true;
    throw ExceptionEntryReader("Read/Seek after thread termination protection.");
  }
  if (FRaiseErrorOnStackOverflow && GetCommittedStackSize() > kEntryReaderStackLimit) {
    FReadError = true;
    throw ExceptionEntryReader("Read/Seek StackOverflow protection.");
  }
}

// ---------------------------------------------------------------------------------------
// Opening and closing

std::unique_ptr<TDataReader> TEntryReader::MakeReader(TDataInfo* info, TStream* parent) const {
  // drcRAW gives the plain data reader; any other value asks the info for a display reader of that
  // kind.
  std::unique_ptr<TDataReader> reader = FUseDisplayReader != drcRAW
                                            ? info->CreateDisplayReader(parent, FUseDisplayReader)
                                            : info->CreateDataReader(parent);
  if (reader) {
    reader->SetOptions(FOptions);
    reader->SetupReader();
  }
  return reader;
}

bool TEntryReader::CreateReaderChain(TDataInfo* info) {
  if (info == nullptr) return false;
  // The ancestors, outermost first (walked without recursion: a chain comes from a file).
  std::vector<TDataInfo*> infos;
  // Walks ParentInfo upward, and a repeated info ends the walk, so a cyclic parent chain still
  // gives a finite list. Example: C with parent B with parent A gives [C,B,A]; in reverse, A reads
  // over nullptr, B over A's reader and C over B's.
  for (TDataInfo* i = info; i != nullptr; i = i->ParentInfo()) {
    if (std::find(infos.begin(), infos.end(), i) != infos.end()) break;  // a loop of parents
    infos.push_back(i);
  }
  for (auto it = infos.rbegin(); it != infos.rend(); ++it) {
    // Top() is the reader pushed last, so each new reader reads from the one built just before it;
    // the first reader gets nullptr.
    std::unique_ptr<TDataReader> reader = MakeReader(*it, Top());
    if (!reader) {
      // Without this reader the next one would read its offsets in the wrong stream.
      FreeReaderChain();
      return false;
    }
    FChain.push_back(std::move(reader));
  }
  return true;
}

void TEntryReader::FreeReaderChain() {
  // Top first: each reader goes before the one it reads from.
  while (!FChain.empty()) {
    try {
      // Popping destroys the reader; an exception is swallowed so that the remaining readers are
      // still freed.
      FChain.pop_back();
    } catch (...) {
    }
  }
}

bool TEntryReader::OpenReaderChain(TDataEntry* an_entry, TDataInfo* a_data_info) {
  TDataInfo* info =
      a_data_info != nullptr ? a_data_info : (an_entry != nullptr ? an_entry->DataInfo() : nullptr);
  if (info == nullptr) {
    CloseData(false);
    return false;
  }
  if (!FChain.empty()) {
    // The same entry again, with no explicit info: the chain is kept and only rewound.
    if (an_entry != nullptr && an_entry == FCurrentEntry && a_data_info == nullptr) {
      Top()->Seek(0, SeekOrigin::kBeginning);
      return true;
    }
    // A sibling whose info has the same parent info as the last one built: the lower readers stay,
    // and only the top is rebuilt over the old top's parent stream.
    if (FLastParentInfo != nullptr && FLastParentInfo == info->ParentInfo()) {
      TStream* parent = Top()->Parent();
      FChain.pop_back();
      std::unique_ptr<TDataReader> reader = MakeReader(info, parent);
      // Without it the parent's reader must not stand in for the entry's own.
      if (reader) {
        FChain.push_back(std::move(reader));
      } else {
        FreeReaderChain();
      }
    } else {
      CloseData(true);
      CreateReaderChain(info);
      // Recorded so that the next OpenData can recognise a sibling.
      FLastParentInfo = info->ParentInfo();
    }
  } else {
    CreateReaderChain(info);
    FLastParentInfo = info->ParentInfo();
  }
  // Each failed build leaves Top() null; the sibling memory and the entry are dropped.
  if (Top() == nullptr) {
    FLastParentInfo = nullptr;
    FCurrentEntry = nullptr;
    return false;
  }
  Top()->Seek(0, SeekOrigin::kBeginning);
  FCurrentEntry = an_entry;
  // Unmanaged readers take the entry's PhysicalSize, which SetSize passes down to the top reader.
  // Managed readers keep their own size.
  if (!IsManaged() && an_entry != nullptr) {
    SetSize(an_entry->PhysicalSize());
  } else {
    SetSize(Top()->GetSize());
  }
  return true;
}

bool TEntryReader::OpenData(TDataEntry* an_entry, TDataInfo* a_data_info) {
  FReadError = false;
  FNumberOfInvalidSeeks = 0;
  FNumberOfZeroReads = 0;
  // Nothing to open: the previous chain and state are left as they were, apart from the cleared
  // counters.
  if (a_data_info == nullptr && (an_entry == nullptr || an_entry->DataInfo() == nullptr)) {
    return false;
  }
  const bool ok = OpenReaderChain(an_entry, a_data_info);
  TDataInfo* entry_info = an_entry != nullptr ? an_entry->DataInfo() : nullptr;
  if (ok && entry_info != nullptr && Top() != nullptr) {
    // An encrypted parent's password takes precedence and skips the metadata lookup entirely.
    if (auto* encrypted = dynamic_cast<TInjectedEncryptedParentInfo*>(entry_info->ParentInfo())) {
      Top()->SetPassword(encrypted->GetPasswordAsString());
      return true;
    }
  }
  if (Top() == nullptr) return ok;
  // Clears a password left from an earlier entry before a new one may be set.
  Top()->SetPassword(std::string());
  if (ok && an_entry != nullptr) {
    EntryPasswordFieldReader reader;
    {
      std::scoped_lock lock(PasswordReaderLock());
      // Copied under the lock and called outside it, so a slow reader does not hold the lock and a
      // concurrent install does not affect this call.
      reader = PasswordReader();
    }
    {
      std::string password = reader ? reader(*an_entry) : PasswordFromMetaData(*an_entry);
      if (!password.empty()) Top()->SetPassword(std::move(password));
    }
  }
  return ok;
}

void TEntryReader::CloseData(bool force) {
  bool close = force;
  // Without force, the chain is freed only when the outermost info is a TNeedsCloseDataInfo, such
  // as TRealFileInfo with its open file. Otherwise the chain stays for reuse by the next OpenData.
  if (!close && !FChain.empty()) {
    try {
      TDataInfo* outer = FChain.front()->DataInfo();
      close =
          outer != nullptr && outer->ClassType().InheritsFrom(TNeedsCloseDataInfo::StaticClass());
    } catch (...) {
      close = false;
    }
  }
  if (close) {
    FreeReaderChain();
    FLastParentInfo = nullptr;
  }
  FReadError = false;
  FCurrentEntry = nullptr;
  // Put back directly: the protections must not stop a clean-up.
  if (Top() != nullptr) {
    Top()->SetPassword(std::string());
    // Calls the top reader directly rather than this->Seek, which would run CheckReadAllowed.
    Top()->Seek(0, SeekOrigin::kBeginning);
  }
  FSize = 0;
}

// ---------------------------------------------------------------------------------------
// The stream

int32_t TEntryReader::Read(void* buffer, int32_t count) {
  CheckReadAllowed();
  TDataReader* top = Top();
  if (top == nullptr) return 0;
  // Example: size 100, position 90, count 16 gives n = 10. At position 100, n = 0 takes the
  // out-of-bounds branch.
  const int64_t p = top->Position();
  const int64_t r = top->GetSize() - p;
  const int64_t n = std::min<int64_t>(count, r);
  if (n <= 0 || p < 0) {
    if (FRaiseErrorOnSeekError > 0 && count > 0) {
      // With the default limit of 100, the 101st such read raises, and the counter restarts at 0.
      if (++FNumberOfInvalidSeeks > FRaiseErrorOnSeekError) {
        FNumberOfInvalidSeeks = 0;
        throw ExceptionEntryReader("EntryReader Error - Read outside stream bounds.");
      }
    }
    if (FRaiseErrorOnZeroRead && count > 0) {
      if (++FNumberOfZeroReads > FRaiseErrorOnSeekError) {
        FNumberOfZeroReads = 0;
        throw ExceptionEntryReader("EntryReader Error - Read zero bytes.");
      }
    }
    return 0;
  }
  const int32_t d = top->Read(buffer, static_cast<int32_t>(n));
  if (FRaiseErrorOnZeroRead && d == 0) {
    throw ExceptionEntryReader("EntryReader Error - Read zero bytes.");
  }
  if (FRaiseErrorOnReadError && d != count && count > 0 && top->Position() != top->GetSize()) {
    throw ExceptionEntryReader("EntryReader Error - Read incomplete.");
  }
  // After a short read, the top reader is put at p + d, so its position matches the bytes
  // delivered.
  if (d > 0 && d < n) top->Seek(p + d, SeekOrigin::kBeginning);
  return d;
}

int32_t TEntryReader::Read2(void* buffer, int32_t count) {
  // Zeroing first means any part the read does not fill stays zero.
  if (buffer != nullptr && count > 0) std::memset(buffer, 0, static_cast<size_t>(count));
  return Read(buffer, count);
}

int32_t TEntryReader::Write(const void* buffer, int32_t count) {
  TDataReader* top = Top();
  if (top == nullptr) return 0;
  if (FCheckforTermination && StopRequested()) {
    throw Exception("Write after thread termination.");
  }
  return top->Write(buffer, count);
}

int64_t TEntryReader::Seek(int64_t offset, SeekOrigin origin) {
  CheckReadAllowed();
  TDataReader* top = Top();
  return top != nullptr ? top->Seek(offset, origin) : 0;
}

int64_t TEntryReader::GetSize() {
  TDataReader* top = Top();
  return top != nullptr ? top->GetSize() : 0;
}

// For a managed reader new_size is ignored and FSize mirrors the top reader.
void TEntryReader::SetSize(int64_t new_size) {
  TDataReader* top = Top();
  if (IsManaged()) {
    FSize = top->GetSize();
    return;
  }
  FSize = new_size;
  if (top != nullptr) top->SetSize(new_size);
}

void TEntryReader::SaveToFile(const std::string& file_name) {
  Seek(0, SeekOrigin::kBeginning);
  // kCreate makes a new file or replaces an existing one; copied counts the bytes actually
  // written.
  TFileStream file(file_name, TFileStream::kCreate);
  std::vector<uint8_t> chunk(kEntryReaderCopyChunk, 0);
  const int64_t size = GetSize();
  int64_t copied = 0;
  while (copied < size) {
    const int32_t want =
        static_cast<int32_t>(std::min<int64_t>(kEntryReaderCopyChunk, size - copied));
    const int32_t got = Read(chunk.data(), want);
    if (got <= 0) break;
    const int32_t written = file.Write(chunk.data(), got);
    copied += written;
    if (got < want || written < got) break;
  }
}

// ---------------------------------------------------------------------------------------
// Typed readers

int64_t TEntryReader::Remaining() {
  TDataReader* top = Top();
  return top != nullptr ? top->GetSize() - top->Position() : 0;
}

bool TEntryReader::ReadFixed(void* out, int32_t width) {
  // A failure leaves out all zero. With fewer than width bytes remaining, nothing is read and the
  // position does not move.
  std::memset(out, 0, static_cast<size_t>(width));
  if (Remaining() < width) return false;
  // The scratch buffer keeps out zero when Read delivers short; the position has still moved by
  // what was delivered.
  std::vector<uint8_t> bytes(static_cast<size_t>(width));
  if (Read(bytes.data(), width) != width) return false;
  std::memcpy(out, bytes.data(), static_cast<size_t>(width));
  return true;
}

namespace {
template <typename T>
T LittleEndian(const uint8_t* b) {
  std::make_unsigned_t<T> v = 0;
  // Builds the value from the highest byte down: bytes 01 02 03 04 read as uint32 give 0x04030201.
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<decltype(v)>((v << 8) | b[i]);
  return static_cast<T>(v);
}
}  // namespace

uint8_t TEntryReader::AsByte() {
  uint8_t b[1];
  return ReadFixed(b, 1) ? b[0] : 0;
}
uint16_t TEntryReader::AsWord() {
  uint8_t b[2];
  return ReadFixed(b, 2) ? LittleEndian<uint16_t>(b) : 0;
}
uint32_t TEntryReader::AsDWord() {
  uint8_t b[4];
  return ReadFixed(b, 4) ? LittleEndian<uint32_t>(b) : 0;
}
// Reads little-endian and then swaps, so bytes 01 02 03 04 give 0x01020304.
uint32_t TEntryReader::AsDWordBE() { return SwapEndian32(AsDWord()); }
int32_t TEntryReader::AsInteger() { return static_cast<int32_t>(AsDWord()); }
int64_t TEntryReader::AsInt64() { return static_cast<int64_t>(AsUint64()); }
uint64_t TEntryReader::AsUint64() {
  uint8_t b[8];
  return ReadFixed(b, 8) ? LittleEndian<uint64_t>(b) : 0;
}

TEntryFileTime TEntryReader::AsFileTime() {
  uint8_t b[8];
  if (!ReadFixed(b, 8)) return {};
  return TEntryFileTime{LittleEndian<uint32_t>(b), LittleEndian<uint32_t>(b + 4)};
}

SYSTEMTIME TEntryReader::AsSystemTime() {
  uint8_t b[16];
  if (!ReadFixed(b, 16)) return {};
  SYSTEMTIME t;
  uint16_t* fields[] = {&t.wYear, &t.wMonth,  &t.wDayOfWeek, &t.wDay,
                        &t.wHour, &t.wMinute, &t.wSecond,    &t.wMilliseconds};
  // The eight 16-bit SYSTEMTIME fields lie in the stream in the order listed, each little-endian.
  for (size_t i = 0; i < 8; ++i) *fields[i] = LittleEndian<uint16_t>(b + 2 * i);
  return t;
}

long double TEntryReader::AsReal() {
  std::array<uint8_t, 10> b{};
  if (!ReadFixed(b.data(), 10)) return 0;
  // The 10 bytes are an 80-bit extended value, turned into long double by UnpackExtended.
  return UnpackExtended(std::span<const uint8_t, 10>(b));
}

std::vector<uint8_t> TEntryReader::AsBytes(int32_t a_size) {
  // a_size is cut to what remains; zero or negative gives an empty vector.
  const int64_t size = std::min<int64_t>(a_size, Remaining());
  if (size <= 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
  Read(bytes.data(), static_cast<int32_t>(size));  // a short read leaves the tail zero
  return bytes;
}

std::string TEntryReader::AsString(int32_t a_size) {
  int64_t size = a_size;
  if (size > Remaining()) size = Remaining();
  std::u16string units;
  // Reads size / 2 units, so a_size 7 reads at most 3 units. A zero unit ends the text and is
  // consumed.
  for (int64_t i = 0; i < size / 2; ++i) {
    uint8_t b[2] = {0, 0};
    if (Read(b, 2) != 2) break;
    const char16_t unit = static_cast<char16_t>(b[0] | (b[1] << 8));
    if (unit == 0) break;
    units += unit;
  }
  return Utf16ToUtf8(units);
}

std::string TEntryReader::AsUTF8String(int32_t a_size) {
  uint8_t len_bytes[2] = {0, 0};
  if (Read(len_bytes, 2) != 2) return {};
  if ((len_bytes[0] == 0 && len_bytes[1] == 0) || (len_bytes[0] == 0xFF && len_bytes[1] == 0xFF)) {
    return {};
  }
  // The length is big-endian: bytes 01 02 give 258. The text is read byte by byte and ends early
  // at a short read.
  const int32_t length = (len_bytes[0] << 8) | len_bytes[1];
  std::string text;
  for (int32_t i = 0; i < length; ++i) {
    uint8_t b = 0;
    if (Read(&b, 1) != 1) break;
    text += static_cast<char>(b);
  }
  return text;
}

std::string TEntryReader::AsHexString(int32_t a_size) {
  TDataReader* top = Top();
  // Refuses unless all a_size bytes lie before the end, so nothing is read on refusal.
  if (top == nullptr || a_size <= 0 || top->Position() + a_size > top->GetSize()) return {};
  std::string text;
  for (int32_t i = 0; i < a_size; ++i) {
    uint8_t b = 0;
    if (Read(&b, 1) != 1) break;
    text += fmt::format(" {:02X}", b);
  }
  return text;
}

std::string TEntryReader::AsPrintableChar(int32_t a_size) {
  int64_t size = std::min(a_size, kEntryReaderMaxChars);
  // Capped at kEntryReaderMaxChars, then cut to what remains.
  if (size >= Remaining()) size = Remaining();
  if (size <= 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(size), 0);
  const int32_t got = Read(bytes.data(), static_cast<int32_t>(size));
  std::string text;
  for (int32_t i = 0; i < got; ++i) {
    const uint8_t b = bytes[static_cast<size_t>(i)];
    // Bytes 192..255 become their code points in UTF-8, two bytes each, so the result can be
    // longer than the bytes read.
    if (b < 32 || (b >= 127 && b <= 191)) {
      text += '.';
    } else {
      AppendUtf8(text, static_cast<char32_t>(b));  // 192..255: the Latin-1 letters
    }
  }
  return text;
}

std::string TEntryReader::AsNullWideString() {
  std::u16string units;
  // At most kEntryReaderMaxChars units; the terminating zero unit is consumed.
  while (units.size() < static_cast<size_t>(kEntryReaderMaxChars)) {
    uint8_t b[2] = {0, 0};
    if (Read(b, 2) != 2) break;
    const char16_t unit = static_cast<char16_t>(b[0] | (b[1] << 8));
    if (unit == 0) break;
    units += unit;
  }
  return Utf16ToUtf8(units);
}

std::vector<std::unique_ptr<TEntryReader>>& GlobalEntryReaders() {
  // Function-local static, created on first call.
  static std::vector<std::unique_ptr<TEntryReader>> readers;
  return readers;
}

}  // namespace ds
