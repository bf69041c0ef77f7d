#pragma once
// ThreadLocale: lets the calling thread see character text as UTF-8 for a while, whatever the
// process's locale is. Libraries that convert names through the current locale (libarchive
// turns the UTF-16 names of 7z archives into the locale's character set) then give UTF-8 and
// lose nothing, without touching the locale of the rest of the process.
//
//   {
//     ScopedUtf8Locale utf8;      // this thread only
//     ... archive_read_next_header(...) ...
//   }                             // the thread's previous locale is back
//
// When the system has no UTF-8 locale the thread's locale stays as it is (active() false).
namespace ds {

class ScopedUtf8Locale {
 public:
  ScopedUtf8Locale();
  ~ScopedUtf8Locale();
  ScopedUtf8Locale(const ScopedUtf8Locale&) = delete;
  ScopedUtf8Locale& operator=(const ScopedUtf8Locale&) = delete;

  bool active() const { return FPrevious != nullptr; }

 private:
  void* FPrevious = nullptr;  // the thread's locale before, to put back
};

}  // namespace ds
