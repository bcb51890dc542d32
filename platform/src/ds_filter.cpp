// Search filters as RFC 4515 writes them: the check that a text a caller wrote is
// one whole filter, so that it can stand as one term inside an "(&...)" group.
#include <string>
#include <string_view>

#include "qv/ds.h"

namespace qv::ds {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsKeyChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; }

// A recursive-descent reader of
//   filter     = "(" filtercomp ")"
//   filtercomp = "&" *filter / "|" *filter / "!" filter / item
//   item       = attr ("=" / "~=" / ">=" / "<=") value, with "*" only after "="
//                (presence "attr=*", substrings "attr=a*b*c")
//              / [attr] [":dn"] [":" rule] ":=" value          (extensible)
//   attr       = (keystring / numericoid) *(";" option)
//   value      = *(any byte but NUL "(" ")" "*" "\" / "\" HEX HEX)
// "(&)" and "(|)" (RFC 4526's absolute true and false) are accepted.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::string problem() {
    if (!filter()) return why_;
    if (i_ != s_.size()) {
      fail("text follows the end of the filter" + where());
      return why_;
    }
    return {};
  }

 private:
  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool fail(std::string why) {
    if (why_.empty()) why_ = std::move(why);
    return false;
  }
  std::string where() const { return " at position " + std::to_string(i_ + 1); }

  bool filter() {
    if (!at('(')) return fail("a filter must begin with \"(\"" + where());
    ++i_;
    if (at('&') || at('|')) {
      ++i_;
      while (at('('))
        if (!filter()) return false;
    } else if (at('!')) {
      ++i_;
      if (!filter()) return false;
    } else if (!item()) {
      return false;
    }
    if (!at(')')) return fail("\")\" expected" + where());
    ++i_;
    return true;
  }

  // keystring / numericoid
  bool oid() {
    if (i_ < s_.size() && IsAlpha(s_[i_])) {
      while (i_ < s_.size() && IsKeyChar(s_[i_])) ++i_;
      return true;
    }
    if (i_ < s_.size() && IsDigit(s_[i_])) {
      for (;;) {
        if (!(i_ < s_.size() && IsDigit(s_[i_]))) return fail("a number expected in an object identifier" + where());
        while (i_ < s_.size() && IsDigit(s_[i_])) ++i_;
        if (!at('.')) return true;
        ++i_;
      }
    }
    return fail("an attribute name expected" + where());
  }

  bool attribute() {
    if (!oid()) return false;
    while (at(';')) {
      ++i_;
      if (!(i_ < s_.size() && IsKeyChar(s_[i_]))) return fail("an attribute option expected" + where());
      while (i_ < s_.size() && IsKeyChar(s_[i_])) ++i_;
    }
    return true;
  }

  // Value bytes up to the next "*" or ")"; false on a byte a value may not hold.
  bool valueRun(size_t& length) {
    length = 0;
    while (i_ < s_.size() && s_[i_] != '*' && s_[i_] != ')') {
      const char c = s_[i_];
      if (c == '(') return fail("\"(\" inside a value (written \\28)" + where());
      if (c == '\0') return fail("a NUL inside a value (written \\00)" + where());
      if (c == '\\') {
        if (!(i_ + 2 < s_.size() && IsHex(s_[i_ + 1]) && IsHex(s_[i_ + 2])))
          return fail("\"\\\" not followed by two hexadecimal digits" + where());
        i_ += 3;
        ++length;
        continue;
      }
      ++i_;
      ++length;
    }
    return true;
  }

  bool item() {
    if (!at(':')) {
      if (!attribute()) return false;
    }
    if (at(':')) return extensible();
    // '=' for equality (and presence, substrings), else the first character of
    // "~=", ">=" or "<=".
    char op = '=';
    if (at('=')) {
      ++i_;
    } else if ((at('~') || at('>') || at('<')) && i_ + 1 < s_.size() && s_[i_ + 1] == '=') {
      op = s_[i_];
      i_ += 2;
    } else {
      return fail("\"=\", \"~=\", \">=\" or \"<=\" expected" + where());
    }
    size_t length = 0;
    if (!valueRun(length)) return false;
    if (!at('*')) return true;  // a plain value (possibly empty)
    if (op != '=') return fail(std::string("\"*\" in a value compared with \"") + op + "=\"" + where());
    // Presence ("*" alone) or substrings: no two "*" side by side.
    while (at('*')) {
      ++i_;
      if (!valueRun(length)) return false;
      if (length == 0 && at('*')) return fail("\"**\" in a value" + where());
    }
    return true;
  }

  bool extensible() {
    // [":dn"] [":" rule] ":="
    if (s_.compare(i_, 3, ":dn") == 0 && i_ + 3 < s_.size() && (s_[i_ + 3] == ':')) i_ += 3;
    if (at(':') && !(i_ + 1 < s_.size() && s_[i_ + 1] == '=')) {
      ++i_;
      if (!oid()) return false;
    }
    if (!(at(':') && i_ + 1 < s_.size() && s_[i_ + 1] == '=')) return fail("\":=\" expected" + where());
    i_ += 2;
    size_t length = 0;
    if (!valueRun(length)) return false;
    if (at('*')) return fail("\"*\" in the value of an extensible match" + where());
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string why_;
};

}  // namespace

std::string FilterProblem(std::string_view filter) { return Reader(filter).problem(); }

}  // namespace qv::ds
