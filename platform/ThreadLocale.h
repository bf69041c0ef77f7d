#pragma once
// ThreadLocale: lets the calling thread see character text as UTF-8 for a while, whatever the
// process's locale is, so libraries that convert names through the locale (libarchive) lose
// nothing. Without a UTF-8 locale on the system the thread's stays as it is (active() false).
//   {
//     ScopedUtf8Locale utf8;      // this thread only
//   }                             // the thread's previous locale is back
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
