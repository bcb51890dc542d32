// A numeric locale for the calling thread only, while the object lives
// (uselocale), so that a test can read and write amounts under a decimal-comma
// locale without changing the process's.
#pragma once

#include <locale.h>

namespace qv::test {

class ThreadNumericLocale {
 public:
  explicit ThreadNumericLocale(const char* name) {
    locale_ = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
    if (locale_ != static_cast<locale_t>(0)) previous_ = uselocale(locale_);
  }
  ~ThreadNumericLocale() {
    if (locale_ != static_cast<locale_t>(0)) {
      uselocale(previous_);
      freelocale(locale_);
    }
  }
  ThreadNumericLocale(const ThreadNumericLocale&) = delete;
  ThreadNumericLocale& operator=(const ThreadNumericLocale&) = delete;
  // False when the system lacks the locale (scripts/setup makes de_DE.UTF-8).
  bool ok() const { return locale_ != static_cast<locale_t>(0); }

 private:
  locale_t locale_ = static_cast<locale_t>(0);
  locale_t previous_ = static_cast<locale_t>(0);
};

}  // namespace qv::test
