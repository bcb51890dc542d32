// Text for line-oriented output: what is escaped and what stays.
#include <gtest/gtest.h>

#include "qv/printable.h"

namespace {

// Each row pairs raw text with its expected output: line breaks and tabs become backslash letters
// and a backslash is doubled. Other control bytes, C1 controls in two-byte UTF-8 and bytes that
// are not valid UTF-8 (overlong and surrogate forms included) become \x with two lowercase hex
// digits, while valid printable UTF-8 stays.
TEST(PrintableText, EscapesWhatCouldBreakALineOrDriveATerminal) {
  struct Case {
    const char* name;
    std::string text;
    std::string printable;
  } cases[] = {
      {"plain", "Alpha GmbH (DEM)", "Alpha GmbH (DEM)"},
      {"line breaks and tabs", "a\nb\tc\r\nd", "a\\nb\\tc\\r\\nd"},
      {"backslash", "C:\\Q-Velora\\n", "C:\\\\Q-Velora\\\\n"},
      {"escape sequence and bell", "\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
      {"UTF-8 letters stay", "B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x92\xb6", "B\xc3\xbcro \xe2\x82\xac \xf0\x9f\x92\xb6"},
      {"C1 controls as UTF-8", "a\xc2\x9b" "2Jb\xc2\x85", "a\\xc2\\x9b2Jb\\xc2\\x85"},
      {"no-break space stays", "a\xc2\xa0" "b", "a\xc2\xa0" "b"},
      {"bytes that are no UTF-8", "\x9b" "2J \xc3 \xe2\x82 \xff", "\\x9b2J \\xc3 \\xe2\\x82 \\xff"},
      {"overlong and surrogate forms", "\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
  };
  // The row name goes into the failure message to tell rows apart.
  for (const Case& c : cases) EXPECT_EQ(qv::PrintableText(c.text), c.printable) << c.name;
}

}  // namespace
