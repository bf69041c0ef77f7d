// The Nuix file-safe library of the NuixSafe fuzz target: every answer is taken from a script
// of bytes the target sets (FuzzNuixSetScript), so counts, ids, name lengths, texts, sizes
// and read counts are whatever the input says. It keeps to the library's side of the
// contract only where breaking it would be its own fault: texts and contents are written
// within the capacity the caller gives. An exhausted script answers 0.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

const uint8_t* g_script = nullptr;
size_t g_size = 0;
size_t g_at = 0;

uint8_t Next8() { return g_at < g_size ? g_script[g_at++] : 0; }
uint32_t Next32() {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t{Next8()} << (8 * i);
  return value;
}
// Mostly small values, sometimes any 32-bit value.
int32_t Count() {
  const auto small = static_cast<int8_t>(Next8());
  return small == 127 ? static_cast<int32_t>(Next32()) : small;
}

uint8_t Text(char16_t* buffer, int32_t capacity) {
  const uint8_t length = Next8();
  if (buffer != nullptr && capacity > 0) {
    // A length beyond the capacity fills the buffer without a terminating zero.
    const int32_t n = std::min<int32_t>(length, capacity);
    for (int32_t i = 0; i < n; ++i) buffer[i] = static_cast<char16_t>(Next8() | Next8() << 8);
    if (n < capacity) buffer[n] = u'\0';
  }
  return Next8() & 1;
}

// Fills arrays of count items (the count this library reported for the folder).
int32_t List(int32_t* ids, int32_t* lengths, int32_t count) {
  for (int32_t i = 0; i < count && ids != nullptr && lengths != nullptr; ++i) {
    ids[i] = Next8() % 16;
    lengths[i] = Count();
  }
  return Next8() == 0xFF ? 1 : 0;
}

// The counts last reported: the sizes of the arrays the caller then passes.
int32_t g_folders = 0;
int32_t g_files = 0;

}  // namespace

extern "C" {

void FuzzNuixSetScript(const uint8_t* script, size_t size) {
  g_script = script;
  g_size = size;
  g_at = 0;
  g_folders = 0;
  g_files = 0;
}

int32_t OpenFileSafe(const char16_t*) { return Next8() == 0xFF ? -1 : 3; }
void CloseFileSafe(int32_t) {}
void CloseAllSafes() {}
int32_t GetNumFilesInSafe(int32_t) { return 0; }
int64_t GetSizeOfFile(int32_t, int32_t) {
  return Next8() == 0xFF ? static_cast<int64_t>(uint64_t{Next32()} << 32 | Next32())
                         : static_cast<int64_t>(Next32() & 0xFFFFF);
}
int32_t ReadContent(int32_t, int32_t, int64_t, int64_t offset, void* buffer, int64_t buffer_size) {
  const auto reported = static_cast<int32_t>(Next32());
  const int64_t written = std::min<int64_t>(buffer_size, std::max<int32_t>(reported, 0));
  if (buffer != nullptr && written > 0) {
    std::memset(buffer, static_cast<int>(offset & 0xFF), static_cast<size_t>(written));
  }
  return reported;
}
int32_t GetFullPathLength(int32_t, int32_t) { return 0; }
int32_t GetFileNameLength(int32_t, int32_t) { return Count(); }
int32_t GetFileOwnerLength(int32_t, int32_t) { return 0; }
int32_t GetOwnerDomainLength(int32_t, int32_t) { return 0; }
int32_t GetOwnerSIDLength(int32_t, int32_t) { return 0; }
int32_t GetFileHashLength(int32_t, int32_t) { return 0; }
uint8_t GetFullPath(int32_t, int32_t, char16_t* b, int32_t c) { return Text(b, c); }
uint8_t GetFileName(int32_t, int32_t, char16_t* b, int32_t c) { return Text(b, c); }
uint8_t GetFileOwner(int32_t, int32_t, char16_t* b, int32_t c) { return Text(b, c); }
uint8_t GetOwnerDomain(int32_t, int32_t, char16_t* b, int32_t c) { return Text(b, c); }
uint8_t GetOwnerSID(int32_t, int32_t, char16_t* b, int32_t c) { return Text(b, c); }
uint8_t GetFileHash(int32_t, int32_t, char16_t* b, int32_t c) { return Text(b, c); }
uint8_t GetFolderName(int32_t, int32_t, char16_t* b, int32_t c) { return Text(b, c); }
int64_t GetCreationTime(int32_t, int32_t) { return static_cast<int32_t>(Next32()); }
int64_t GetModificationTime(int32_t, int32_t) {
  return static_cast<int64_t>(uint64_t{Next32()} << 32 | Next32());
}
int64_t GetAccessTime(int32_t, int32_t) { return static_cast<int32_t>(Next32()); }
int32_t GetNumFolders(int32_t, int32_t) {
  g_folders = Count();
  return g_folders;
}
int32_t GetNumFiles(int32_t, int32_t) {
  g_files = Count();
  return g_files;
}
int32_t GetFoldersInfo(int32_t, int32_t, int32_t* ids, int32_t* lengths) {
  return List(ids, lengths, g_folders);
}
int32_t GetFilesInfo(int32_t, int32_t, int32_t* ids, int32_t* lengths) {
  return List(ids, lengths, g_files);
}
int32_t GetErrorStringLength(int32_t) { return 0; }
uint8_t GetErrorString(int32_t, char16_t*, int32_t) { return 0; }

}  // extern "C"
