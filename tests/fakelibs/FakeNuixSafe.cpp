// A stand-in for the Nuix file-safe library: the 28 entry points over the small safe
// described in FakeNuixSafe.h. DS_FAKE_WITHOUT_GET_FOLDER_NAME leaves one entry point out.
#include "FakeNuixSafe.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// One file or folder of the fake safe. Find matches on both id and kind, so a file and a folder
// could share an id.
struct Item {
  int32_t id;
  int32_t folder;  // the folder holding it
  bool is_folder;
  std::u16string_view name;
  int64_t size;
};

// OpenFileSafe gives this handle for an accepted name, and every entry point that checks its safe
// argument compares it with this value.
constexpr int32_t kHandle = 7;

// Folder 0 is the root and has no item of its own. File 2 has an empty name and 3 bytes of
// content.
constexpr Item kItems[] = {
    {1, 0, false, u"a.txt", 1010}, {2, 0, false, u"", 3},       {3, 0, false, u"big.bin", 40000},
    {10, 0, true, u"docs", 0},     {11, 0, true, u"zeta", 0},   {4, 10, false, u"b.doc", 5},
    {12, 10, true, u"deep", 0},    {5, 12, false, u"c.txt", 0}, {6, 11, false, u"d", 1},
};
// Listed under folder 12 only while cycle is set, so a tree walk that follows it comes back to the
// root.
constexpr Item kLoop = {0, 12, true, u"loop", 0};

// Zero-initialized state that the tests read and change through FakeNuixLogOf. Nothing in this
// file resets it.
FakeNuixLog g_log{};

// Entry points the tests never expect to be called land here; each call is counted and reports 0.
int32_t Unexpected() {
  ++g_log.unexpected_calls;
  return 0;
}

// A linear scan. The root and the loop folder are not in kItems, so Find never returns them.
const Item* Find(int32_t id, bool is_folder) {
  for (const Item& item : kItems) {
    if (item.id == id && item.is_folder == is_folder) return &item;
  }
  return nullptr;
}

// Serves both the count calls (null arrays) and the fill calls. The caller must size the arrays
// from a count taken with the same cycle setting, because the loop entry is added last. For
// example, the folders of folder 10 give ids [12] and lengths [4].
int32_t List(int32_t folder, bool folders, int32_t* ids, int32_t* lengths) {
  int32_t n = 0;
  for (const Item& item : kItems) {
    if (item.folder != folder || item.is_folder != folders) continue;
    if (ids != nullptr) ids[n] = item.id;
    if (lengths != nullptr) lengths[n] = static_cast<int32_t>(item.name.size());
    ++n;
  }
  if (folders && folder == 12 && g_log.cycle != 0) {
    if (ids != nullptr) ids[n] = kLoop.id;
    if (lengths != nullptr) lengths[n] = static_cast<int32_t>(kLoop.name.size());
    ++n;
  }
  return n;
}

uint8_t Text(std::u16string_view text, char16_t* buffer, int32_t capacity) {
  // The capacity must leave room for the terminator: "docs" needs at least 5 units. On failure the
  // buffer is left untouched.
  if (buffer == nullptr || capacity <= static_cast<int32_t>(text.size())) return 0;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = u'\0';
  return 1;
}

// Appends the decimal digits of the id as UTF-16 units, so the prefix u"owner" with id 4 gives
// u"owner4".
std::u16string Numbered(std::u16string_view prefix, int32_t id) {
  std::u16string text(prefix);
  for (const char c : std::to_string(id)) text.push_back(static_cast<char16_t>(c));
  return text;
}

}  // namespace

extern "C" {

FakeNuixLog* FakeNuixLogOf() { return &g_log; }

int32_t OpenFileSafe(const char16_t* file_name) {
  ++g_log.open_calls;
  std::u16string_view name(file_name);
  // Copies at most 511 units so the terminator still fits in the 512-unit log array.
  const size_t n = std::min<size_t>(name.size(), 511);
  std::copy_n(name.begin(), n, g_log.last_opened);
  g_log.last_opened[n] = u'\0';
  return name.ends_with(u"good.mfs01") ? kHandle : -1;
}

void CloseFileSafe(int32_t safe) {
  // The first call seeds both bounds, because close_calls is still 0 at that point.
  if (g_log.close_calls == 0 || safe < g_log.close_lowest) g_log.close_lowest = safe;
  if (g_log.close_calls == 0 || safe > g_log.close_highest) g_log.close_highest = safe;
  ++g_log.close_calls;
}

void CloseAllSafes() { Unexpected(); }
int32_t GetNumFilesInSafe(int32_t) { return Unexpected(); }

int64_t GetSizeOfFile(int32_t safe, int32_t id) {
  const Item* item = Find(id, false);
  return safe == kHandle && item != nullptr ? item->size : 0;
}

int32_t ReadContent(int32_t safe, int32_t id, int64_t file_size, int64_t offset, void* buffer,
                    int64_t buffer_size) {
  // Only the first 64 calls are recorded, to stay inside the log's array, but every call is
  // counted. The file_size argument is only recorded; the item's own size decides how many bytes
  // are placed.
  if (g_log.read_calls < 64)
    g_log.reads[g_log.read_calls] = {safe, id, file_size, offset, buffer_size};
  ++g_log.read_calls;
  const Item* item = Find(id, false);
  if (safe != kHandle || item == nullptr || offset < 0 || offset >= item->size) return 0;
  // Clipped to the end of the file, and then to short_reads when that is set. For example, file 4
  // (5 bytes) read at offset 3 with a 10-byte buffer places 2 bytes.
  int64_t n = std::min(buffer_size, item->size - offset);
  if (g_log.short_reads > 0) n = std::min<int64_t>(n, g_log.short_reads);
  auto* out = static_cast<uint8_t*>(buffer);
  for (int64_t i = 0; i < n; ++i) out[i] = FakeNuixByte(id, offset + i);
  return static_cast<int32_t>(n);
}

int32_t GetFullPathLength(int32_t, int32_t) { return Unexpected(); }
int32_t GetFileOwnerLength(int32_t, int32_t) { return Unexpected(); }
int32_t GetOwnerDomainLength(int32_t, int32_t) { return Unexpected(); }
int32_t GetOwnerSIDLength(int32_t, int32_t) { return Unexpected(); }
int32_t GetFileHashLength(int32_t, int32_t) { return Unexpected(); }

int32_t GetFileNameLength(int32_t safe, int32_t id) {
  const Item* item = Find(id, false);
  // The length is in UTF-16 units, without the terminator. The unnamed file 2 gives 0, the same as
  // an unknown file.
  return safe == kHandle && item != nullptr ? static_cast<int32_t>(item->name.size()) : 0;
}

uint8_t GetFileName(int32_t safe, int32_t id, char16_t* buffer, int32_t capacity) {
  // Recorded before any check, so the tests see the capacity a caller passed even when the call
  // fails.
  g_log.name_capacity = capacity;
  const Item* item = Find(id, false);
  return safe == kHandle && item != nullptr ? Text(item->name, buffer, capacity) : 0;
}

uint8_t GetFullPath(int32_t safe, int32_t id, char16_t* buffer, int32_t capacity) {
  const Item* item = Find(id, false);
  if (safe != kHandle || item == nullptr) return 0;
  // The path is a backslash followed by the file name, whatever folder holds the file, so "a.txt"
  // needs a capacity of 7.
  return Text(u"\\" + std::u16string(item->name), buffer, capacity);
}

// File 3 has no owner.
uint8_t GetFileOwner(int32_t safe, int32_t id, char16_t* buffer, int32_t capacity) {
  // Unlike the name calls, this does not check that the file exists; any id other than 3 gets an
  // owner.
  return safe == kHandle && id != 3 ? Text(Numbered(u"owner", id), buffer, capacity) : 0;
}
uint8_t GetOwnerDomain(int32_t safe, int32_t, char16_t* buffer, int32_t capacity) {
  return safe == kHandle ? Text(u"CORP", buffer, capacity) : 0;
}
uint8_t GetOwnerSID(int32_t safe, int32_t id, char16_t* buffer, int32_t capacity) {
  // The SID ends in the id's decimal digits, so it differs for each file.
  return safe == kHandle ? Text(Numbered(u"S-1-5-21-", id), buffer, capacity) : 0;
}
uint8_t GetFileHash(int32_t safe, int32_t, char16_t* buffer, int32_t capacity) {
  // The fixed 32-character hash needs a capacity of at least 33.
  return safe == kHandle ? Text(u"0123456789abcdef0123456789abcdef", buffer, capacity) : 0;
}

#ifndef DS_FAKE_WITHOUT_GET_FOLDER_NAME
uint8_t GetFolderName(int32_t safe, int32_t id, char16_t* buffer, int32_t capacity) {
  if (safe != kHandle) return 0;
  // The root has a name only while cycle is set; without it, id 0 is not found and the call fails.
  if (id == 0 && g_log.cycle != 0) return Text(kLoop.name, buffer, capacity);
  const Item* item = Find(id, true);
  return item != nullptr ? Text(item->name, buffer, capacity) : 0;
}
#endif

// These three time calls ignore the handle and the file's existence.
int64_t GetCreationTime(int32_t, int32_t id) { return 1000000000 + id; }
int64_t GetModificationTime(int32_t, int32_t id) { return 1100000000 + id; }
int64_t GetAccessTime(int32_t, int32_t id) { return 1200000000 + id; }

int32_t GetNumFolders(int32_t safe, int32_t folder) {
  return safe == kHandle ? List(folder, true, nullptr, nullptr) : 0;
}
int32_t GetNumFiles(int32_t safe, int32_t folder) {
  return safe == kHandle ? List(folder, false, nullptr, nullptr) : 0;
}
int32_t GetFoldersInfo(int32_t safe, int32_t folder, int32_t* ids, int32_t* lengths) {
  // Here 1 means failure and 0 success, the reverse of the uint8_t text calls.
  if (safe != kHandle) return 1;
  List(folder, true, ids, lengths);
  return 0;
}
int32_t GetFilesInfo(int32_t safe, int32_t folder, int32_t* ids, int32_t* lengths) {
  if (safe != kHandle) return 1;
  List(folder, false, ids, lengths);
  return 0;
}

int32_t GetErrorStringLength(int32_t) { return Unexpected(); }
uint8_t GetErrorString(int32_t, char16_t*, int32_t) { return static_cast<uint8_t>(Unexpected()); }

}  // extern "C"
