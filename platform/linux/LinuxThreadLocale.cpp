/*
 * Switches the calling thread to a UTF-8 character-type locale for a scope and back afterwards,
 * using one locale made once for the whole process.
 */
#include "platform/ThreadLocale.h"

#include <locale.h>

namespace ds {
namespace {

// One UTF-8 character-type locale for the process, made on first use and kept.
locale_t Utf8Locale() {
  // The static is made once, even with several threads. When both locales are missing it stays
  // null for good.
  static const locale_t locale = [] {
    locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (made == static_cast<locale_t>(nullptr)) {
      made = ::newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(nullptr));
    }
    return made;
  }();
  return locale;
}

}  // namespace

ScopedUtf8Locale::ScopedUtf8Locale() {
  const locale_t utf8 = Utf8Locale();
  if (utf8 == static_cast<locale_t>(nullptr)) return;
  const locale_t previous = ::uselocale(utf8);
  // The previous locale is kept only when uselocale succeeded, so the destructor restores nothing
  // otherwise.
  if (previous != static_cast<locale_t>(nullptr)) FPrevious = previous;
}

ScopedUtf8Locale::~ScopedUtf8Locale() {
  if (FPrevious != nullptr) ::uselocale(static_cast<locale_t>(FPrevious));
}

}  // namespace ds
