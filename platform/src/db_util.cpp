// Connection strings, the clock behind GETDATE(), date texts and SQL Server's
// ROUND on doubles: the parts of the data access that no backend owns.
#include <sys/time.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include "calendar.h"
#include "db_impl.h"
#include "qv/decimal.h"
#include "qv/registry.h"
#include "qv/text.h"

namespace qv::db {

namespace detail {

// Never returns: each error is thrown as a ComError whose source is kSource, carrying the given
// number and description.
void Raise(int32_t number, const std::string& description) {
  throw ComError(number, kSource, description);
}

namespace {

// Characters by kind, from a table: the same in every locale.
struct CharKinds {
  bool word[256] = {};
  bool blank[256] = {};
  // Runs at compile time, so the tables are fixed data and, unlike the <cctype> classifiers,
  // ignore the locale; '$', '@' and '#' count as word characters, so "@id" or "$1" is read as one
  // word.
  constexpr CharKinds() {
    for (int c = 0; c < 256; ++c) {
      word[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
                c == '@' || c == '#';
      blank[c] = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
    }
  }
};
constexpr CharKinds kChars;

// The cast to unsigned char makes bytes above 127 index entries 128 to 255 instead of a negative
// index; those entries are all false.
bool IsWordChar(char c) { return kChars.word[static_cast<unsigned char>(c)]; }
bool IsBlank(char c) { return kChars.blank[static_cast<unsigned char>(c)]; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the first non-blank index at or after j, or sql.size() when only blanks remain.
size_t SkipBlank(const std::string& sql, size_t j) {
  while (j < sql.size() && IsBlank(sql[j])) ++j;
  return j;
}

// Where a quoted name or literal ('...', "...", [...], `...`, the closing quote
// doubled inside) or a comment (-- to the end of the line, /* ... */) that starts
// at `i` ends; `i` itself when none starts there. An open one ends after the
// text's end (sql.size() + 1 for a quote).
size_t SkipQuotedOrComment(const std::string& sql, size_t i) {
  const size_t n = sql.size();
  const char c = sql[i];
  if (c == '\'' || c == '"' || c == '[' || c == '`') {
    // A bracketed name closes with ']'; each quote character closes with itself.
    const char close = c == '[' ? ']' : c;
    ++i;
    while (i < n) {
      if (sql[i] == close) {
        // A doubled closing character stands for one inside the quote and does not end it; for ']'
        // there is no such escape, so the first ']' ends the name.
        if (i + 1 < n && sql[i + 1] == close && close != ']') {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    // Unclosed, the loop stops at i == n and this returns n + 1; callers test end > n for that
    // case. Example: "'ab" gives 4.
    return i + 1;
  }
  if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
    while (i < n && sql[i] != '\n') ++i;
    // The newline itself is not consumed; without one the comment ends at n.
    return i;
  }
  if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
    const size_t end = sql.find("*/", i + 2);
    return end == std::string::npos ? n : end + 2;
  }
  // Unchanged i tells the caller that nothing was skipped.
  return i;
}

bool WordIs(std::string_view word, std::string_view keyword) {
  // The length test goes first, so only words of equal length are compared without regard to case.
  return word.size() == keyword.size() && text::EqualsNoCase(word, keyword);
}

// ROUND ( <column> / <decimal literal> , <digits> ) from the word ROUND at
// [start, i): true with the term in `found`.
bool ReadQuotientRounding(const std::string& sql, size_t start, size_t i, QuotientRounding& found) {
  const size_t n = sql.size();
  // i is just past the word ROUND.
  size_t j = SkipBlank(sql, i);
  if (j >= n || sql[j] != '(') return false;
  j = SkipBlank(sql, j + 1);
  const size_t column = j;
  // The column must start with a non-digit word character, so "ROUND(2 / ...)" is not taken; dots
  // let a qualified name such as t.amount through.
  if (j >= n || !IsWordChar(sql[j]) || IsDigit(sql[j])) return false;
  while (j < n && (IsWordChar(sql[j]) || sql[j] == '.')) ++j;
  const size_t columnEnd = j;
  j = SkipBlank(sql, j);
  if (j >= n || sql[j] != '/') return false;
  j = SkipBlank(sql, j + 1);
  const size_t literal = j;
  while (j < n && (IsDigit(sql[j]) || sql[j] == '.')) ++j;
  const size_t literalEnd = j;
  // A literal running into a word, as "1e5" or "100x", is refused, so only plain decimal text is
  // taken.
  if (j < n && IsWordChar(sql[j])) return false;
  if (!decimal::FromLiteral(sql.substr(literal, literalEnd - literal))) return false;
  j = SkipBlank(sql, j);
  if (j >= n || sql[j] != ',') return false;
  j = SkipBlank(sql, j + 1);
  const size_t places = j;
  // An optional minus sign, then one or two digits: places from -99 to 99.
  if (j < n && sql[j] == '-') ++j;
  const size_t firstDigit = j;
  while (j < n && IsDigit(sql[j])) ++j;
  if (j == firstDigit || j - firstDigit > 2 || (j < n && IsWordChar(sql[j]))) return false;
  const size_t placesEnd = j;
  j = SkipBlank(sql, j);
  if (j >= n || sql[j] != ')') return false;
  // The term spans from the R of ROUND to just past ')'. Example: "ROUND(t.amt / 100.0, 2)" gives
  // column "t.amt", divisor "100.0" and digits "2".
  found.begin = start;
  found.end = j + 1;
  found.column.assign(sql, column, columnEnd - column);
  found.divisor.assign(sql, literal, literalEnd - literal);
  found.digits.assign(sql, places, placesEnd - places);
  return true;
}

// The IN list whose "(" stands at `open`, when it holds kLongListItems or more
// literals, all texts or all whole numbers, and nothing else: its items as a
// JSON array into `list`.
bool ReadLongList(const std::string& sql, size_t open, StatementScan::LongList& list) {
  const size_t n = sql.size();
  std::string json = "[";
  size_t items = 0;
  bool texts = false;
  // j starts at the first non-blank after '(' and, on each later pass, after the comma just read.
  for (size_t j = SkipBlank(sql, open + 1);; j = SkipBlank(sql, j + 1)) {
    if (j >= n) return false;
    const bool text = sql[j] == '\'';
    // A list mixing texts and numbers is left as written.
    if (items > 0 && text != texts) return false;
    texts = text;
    // Every item but the first is preceded by a comma.
    if (items++ > 0) json += ',';
    if (text) {
      const size_t end = SkipQuotedOrComment(sql, j);
      // An unclosed text literal refuses the whole list.
      if (end > n) return false;
      json += '"';
      for (size_t k = j + 1; k + 1 < end; ++k) {
        const unsigned char c = static_cast<unsigned char>(sql[k]);
        // The first quote of a pair is written and the second skipped. Example: 'it''s' becomes
        // "it's".
        if (c == '\'') ++k;  // a doubled quote is one
        if (c == '"' || c == '\\') {
          json += '\\';
          json += static_cast<char>(c);
        } else if (c < 0x20) {
          static const char kHex[] = "0123456789abcdef";
          json += "\\u00";
          json += kHex[c >> 4];
          json += kHex[c & 15];
        } else {
          json += static_cast<char>(c);
        }
      }
      json += '"';
      j = end;
    } else {
      const size_t start = j;
      while (j < n && IsDigit(sql[j])) ++j;
      // A whole number that JSON reads as SQLite does: no sign, no leading
      // zero, no decimal point or exponent, within 64 bits.
      if (j == start || j - start > 18 || (sql[start] == '0' && j - start > 1) || (j < n && (IsWordChar(sql[j]) || sql[j] == '.')))
        return false;
      json.append(sql, start, j - start);
    }
    j = SkipBlank(sql, j);
    if (j >= n) return false;
    if (sql[j] == ')') {
      // Too few items leaves the list to be run as written.
      if (items < kLongListItems) return false;
      // The span covers the list from '(' to its ')', so the whole parenthesized list is replaced.
      list.begin = open;
      list.end = j + 1;
      list.json = std::move(json);
      list.json += ']';
      return true;
    }
    if (sql[j] != ',') return false;
  }
}

}  // namespace

std::string LongListText(const std::string& sql, const StatementScan& scan) {
  // Without long lists the text is returned as it is.
  if (scan.longLists.empty()) return sql;
  std::string out;
  size_t copied = 0;
  for (const StatementScan::LongList& list : scan.longLists) {
    out.append(sql, copied, list.begin - copied);
    // Each list becomes a subquery over SQLite's json_each on the array; the lists were found left
    // to right, so copying between them keeps the text in order.
    out += "(SELECT value FROM json_each('";
    for (char c : list.json) {
      out += c;
      // The JSON sits inside a SQL text literal, so each single quote is doubled there. Example:
      // the item "it's" is written as it''s.
      if (c == '\'') out += '\'';
    }
    out += "'))";
    copied = list.end;
  }
  out.append(sql, copied, std::string::npos);
  return out;
}

StatementScan ScanStatement(const std::string& sql) {
  StatementScan out;
  const size_t n = sql.size();
  // The parameterized form: an UPDATE or DELETE, or a SELECT (there only after
  // its own WHERE), one statement, without parameters of its own.
  bool parameters = true;
  // Only the first word of the statement is examined as a verb; a leading comment or quote gives
  // an empty verb, which disables parameters.
  bool verbRead = false;
  // UPDATE and DELETE take literals from the start of the statement, a SELECT only after its own
  // top-level WHERE.
  bool afterWhere = false;
  // Parenthesis depth: a WHERE inside a subquery (depth above 0) does not start the literal part.
  int depth = 0;
  char previous = 0;  // the last character outside blanks, literals and comments
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (!verbRead) {
      verbRead = true;
      size_t w = i;
      while (w < n && IsWordChar(sql[w])) ++w;
      const std::string_view verb = std::string_view(sql).substr(i, w - i);
      if (WordIs(verb, "select") || WordIs(verb, "update") || WordIs(verb, "delete")) {
        afterWhere = !WordIs(verb, "select");
        i = w;
        continue;
      }
      parameters = false;  // and the text is read on as any other
    }
    if (c == '\'') {
      const size_t end = SkipQuotedOrComment(sql, i);
      // No literal taken so far survives: parameters=false clears them all at the end.
      if (end > n) {
        parameters = false;  // an open literal: left to the parser's own error
        break;
      }
      if (parameters && previous == '=' && afterWhere) {
        StatementScan::Literal literal;
        literal.begin = i;
        literal.end = end;
        literal.spaceAfter = end < n && IsWordChar(sql[end]);  // "='x'and" keeps its words apart
        for (size_t k = i + 1; k + 1 < end; ++k) {
          literal.value.text += sql[k];
          if (sql[k] == '\'') ++k;  // a doubled quote is one
        }
        out.literals.push_back(std::move(literal));
      }
      // A literal as previous keeps a following literal from counting as after '='.
      previous = '\'';
      i = end;
      continue;
    }
    if (const size_t after = SkipQuotedOrComment(sql, i); after != i) {
      // Comments do not change previous; quoted names do.
      if (c == '"' || c == '[' || c == '`') previous = c;  // a quoted name
      i = after;
      continue;
    }
    if (IsWordChar(c)) {
      const size_t start = i;
      while (i < n && IsWordChar(sql[i])) ++i;
      const std::string_view word = std::string_view(sql).substr(start, i - start);
      if (WordIs(word, "in")) {
        const size_t open = SkipBlank(sql, i);
        if (open < n && sql[open] == '(') {
          const size_t close = SkipBlank(sql, open + 1);
          // Records "IN ()" with only blanks between the parentheses.
          if (close < n && sql[close] == ')') out.emptyInList = true;
          StatementScan::LongList list;
          // A list of kLongListItems items needs about two characters per item, so shorter
          // remaining text is not read at all.
          if (n - open > kLongListItems * 2 && ReadLongList(sql, open, list)) {
            out.longLists.push_back(std::move(list));
            // Scanning resumes after the list, so none of its items is taken as a parameter.
            i = out.longLists.back().end;
            previous = ')';
            continue;
          }
        }
      }
      QuotientRounding rounding;
      // A ROUND preceded by '.' is a qualified name, not the function.
      if (WordIs(word, "round") && (start == 0 || sql[start - 1] != '.') &&
          ReadQuotientRounding(sql, start, i, rounding)) {
        // The names of its column are words of the statement as any other.
        for (size_t k = 0; k <= rounding.column.size();) {
          size_t dot = rounding.column.find('.', k);
          if (dot == std::string::npos) dot = rounding.column.size();
          const std::string_view name = std::string_view(rounding.column).substr(k, dot - k);
          if (!name.empty() && (name[0] == '$' || name[0] == '@')) parameters = false;
          if (WordIs(name, "returning")) parameters = false;
          k = dot + 1;
        }
        i = rounding.end;
        previous = ')';
        out.roundings.push_back(std::move(rounding));
        continue;
      }
      if (parameters) {
        if (word[0] == '$' || word[0] == '@') parameters = false;  // a named parameter
        // Only the top-level WHERE counts.
        if (depth == 0 && WordIs(word, "where")) afterWhere = true;
        if (WordIs(word, "returning")) parameters = false;  // names result columns
        bool digits = true;
        for (char d : word) digits = digits && IsDigit(d);
        // A whole number: not part of a decimal, an exponent or a name.
        if (digits && previous == '=' && afterWhere && word.size() <= 18 && (i >= n || sql[i] != '.') &&
            (start == 0 || sql[start - 1] != '.')) {
          StatementScan::Literal literal;
          literal.begin = start;
          literal.end = i;
          literal.value.isInteger = true;
          std::from_chars(word.data(), word.data() + word.size(), literal.value.integer);
          out.literals.push_back(std::move(literal));
        }
      }
      previous = 'w';
      continue;
    }
    // '?' and ':' anywhere outside literals, names and comments mark parameters the statement
    // already has.
    if (c == '?' || c == ':') parameters = false;  // parameters of its own
    if (c == ';' && parameters) {
      // One statement only (blanks and comments may follow).
      for (size_t k = i + 1; k < n && parameters;) {
        if (IsBlank(sql[k])) {
          ++k;
        } else if (const size_t after = SkipQuotedOrComment(sql, k); after != k && sql[k] != '\'' &&
                                                                       sql[k] != '"' && sql[k] != '[' &&
                                                                       sql[k] != '`') {
          k = after;
        } else {
          parameters = false;
        }
      }
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    previous = c;
    ++i;
  }
  // Roundings and long lists are kept; only the literals depend on the parameterized form.
  if (!parameters) out.literals.clear();
  return out;
}

std::string StatementText(const std::string& sql, const StatementScan& scan, bool exact, bool parameters,
                          bool numbered) {
  std::string out;
  size_t copied = 0;
  // With exact false, r starts at the end and no rounding is rewritten; likewise l for literals
  // when parameters is false.
  size_t r = exact ? 0 : scan.roundings.size();
  size_t l = parameters ? 0 : scan.literals.size();
  size_t number = 0;
  // The roundings and the literals, in the order they stand (none inside another).
  while (r < scan.roundings.size() || l < scan.literals.size()) {
    // Takes whichever of the next rounding and the next literal starts first.
    const bool rounding =
        l == scan.literals.size() || (r < scan.roundings.size() && scan.roundings[r].begin < scan.literals[l].begin);
    const size_t begin = rounding ? scan.roundings[r].begin : scan.literals[l].begin;
    out.append(sql, copied, begin - copied);
    if (rounding) {
      const QuotientRounding& q = scan.roundings[r++];
      // Written as the function with column, divisor as quoted text and places as written.
      // Example: "ROUND(amt/100.0,2)" becomes kRoundQuotientFunction(amt,'100.0',2).
      out += kRoundQuotientFunction;
      out += '(';
      out += q.column;
      out += ",'";
      out += q.divisor;
      out += "',";
      out += q.digits;
      out += ')';
      copied = q.end;
    } else {
      const StatementScan::Literal& literal = scan.literals[l++];
      ++number;
      // Placeholders are numbered from 1 in text order ($1, $2, ...) or all '?'.
      if (numbered) {
        out += '$';
        out += std::to_string(number);
      } else {
        out += '?';
      }
      // Keeps "='x'and" from becoming "=$1and".
      if (literal.spaceAfter) out += ' ';
      copied = literal.end;
    }
  }
  out.append(sql, copied, std::string::npos);
  return out;
}

std::optional<ParameterizedStatement> Parameterized(const std::string& sql, const StatementScan& scan, bool exact,
                                                    bool numbered) {
  // Without literals there is nothing to bind; nullopt tells the caller to run the text as is.
  if (scan.literals.empty()) return std::nullopt;
  ParameterizedStatement out;
  out.text = StatementText(sql, scan, exact, true, numbered);
  out.values.reserve(scan.literals.size());
  // Values go in the order of their placeholders, so the n-th value binds to $n or the n-th '?'.
  for (const StatementScan::Literal& literal : scan.literals) out.values.push_back(literal.value);
  return out;
}

std::optional<ParameterizedStatement> Parameterize(const std::string& sql, bool numbered) {
  // Roundings are left as written here (exact=false).
  return Parameterized(sql, ScanStatement(sql), false, numbered);
}

}  // namespace detail

using detail::IEquals;
using detail::Lower;
using detail::Raise;
using detail::TrimText;

// ---- dates ----

namespace {

using calendar::CivilFromDays;
using calendar::DaysFromCivil;
using calendar::kMsPerDay;
Date DateFromMs(int64_t days, int64_t msOfDay) { return calendar::FromDayAndMs(days, msOfDay); }

}  // namespace

std::string DateText(Date d) {
  const calendar::DateParts p = calendar::Split(d);
  char buf[48];
  // Always "YYYY-MM-DD hh:mm:ss.mmm" with milliseconds; the buffer has room for wider fields than
  // these widths.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.millisecond);
  return buf;
}

std::optional<Date> ParseDateText(const std::string& text) {
  const char* s = text.c_str();
  size_t n = text.size();
  // Reads exactly count digits at pos, refusing when they would run past the end or any is not a
  // digit.
  auto digits = [&](size_t pos, size_t count, int& out) {
    if (pos + count > n) return false;
    int v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0;
  int64_t ms = 0;
  // The n < 10 test comes before s[4] and s[7] are read, so a short text is refused without
  // reading past its end.
  if (!digits(0, 4, y) || n < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d))
    return std::nullopt;
  size_t p = 10;
  if (p < n) {
    if (s[p] != ' ' && s[p] != 'T') return std::nullopt;
    // Accepts "YYYY-MM-DD", optionally followed by ' ' or 'T', hh:mm, an optional :ss and an
    // optional fraction; anything more is refused.
    if (!digits(p + 1, 2, h) || p + 3 >= n || s[p + 3] != ':' || !digits(p + 4, 2, mi))
      return std::nullopt;
    p += 6;
    if (p < n && s[p] == ':') {
      if (!digits(p + 1, 2, sec)) return std::nullopt;
      p += 3;
      if (p < n && s[p] == '.') {
        ++p;
        // The first fraction digit is worth 100 ms, the second 10, the third 1; later digits add
        // nothing, as scale reaches 0. Example: ".5" gives 500, ".1234" gives 123.
        int64_t scale = 100;
        size_t start = p;
        while (p < n && std::isdigit(static_cast<unsigned char>(s[p]))) {
          ms += (s[p] - '0') * scale;
          scale /= 10;
          ++p;
        }
        if (p == start) return std::nullopt;
        // Sub-millisecond digits round to the nearest millisecond.
        if (p - start > 3 && s[start + 3] >= '5') ++ms;
      }
    }
    if (p != n) return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  int cy, cm, cd;
  CivilFromDays(days, cy, cm, cd);
  if (cd != d) return std::nullopt;  // 31 April and the like
  int64_t msOfDay = ((static_cast<int64_t>(h) * 60 + mi) * 60 + sec) * 1000 + ms;
  // Rounding can reach a full day: "23:59:59.9996" gives 999 + 1 ms, which becomes midnight of the
  // next day.
  if (msOfDay >= kMsPerDay) {
    msOfDay -= kMsPerDay;
    ++days;
  }
  return DateFromMs(days, msOfDay);
}

// ---- ROUND ----

double RoundHalfAway(double x, int digits) {
  // NaN and infinities return unchanged; zero, negative zero too, returns +0.0.
  if (!std::isfinite(x) || x == 0.0) return x == 0.0 ? 0.0 : x;
  char buf[64];
  // Shortest round-trip text, so rounding works on the decimal digits that read back as x.
  // Example: 2.675 gives D="2675", exp10=0, E=1, keep=3 with digits=2; D[3]='5' rounds up, kept
  // "268", result 268e-2 = 2.68.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string text(buf, res.ptr);
  bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  size_t e = text.find('e');
  std::string mant = text.substr(0, e);
  int exp10 = std::atoi(text.c_str() + e + 1);
  std::string D;
  for (char c : mant)
    if (c != '.') D += c;
  // value = 0.D * 10^E
  long E = exp10 + 1;
  long keep = E + digits;  // digits of D at or above 10^-digits
  // x has no digits below 10^-digits, so it is already rounded.
  if (keep >= static_cast<long>(D.size())) return x;
  std::string kept;
  // The first significant digit lies below the rounding digit, so the value is under half a unit.
  // Example: 0.004 with digits=1 gives keep=-1, so 0.
  if (keep < 0) {
    return 0.0;
  } else {
    bool up = D[static_cast<size_t>(keep)] >= '5';
    kept = D.substr(0, static_cast<size_t>(keep));
    if (up) {
      int i = static_cast<int>(kept.size()) - 1;
      while (i >= 0 && kept[static_cast<size_t>(i)] == '9') kept[static_cast<size_t>(i--)] = '0';
      if (i >= 0)
        ++kept[static_cast<size_t>(i)];
      else
        kept.insert(kept.begin(), '1');
    }
    if (kept.empty()) return 0.0;
  }
  // A result of zero is +0.0 even for negative x.
  if (kept.find_first_not_of('0') == std::string::npos) return 0.0;
  // kept is the integer count of units 10^-digits.
  std::string out = (negative ? "-" : "") + kept + "e" + std::to_string(-digits);
  double r = 0;
  std::from_chars(out.data(), out.data() + out.size(), r);
  return r;
}

// ---- ROUND of a quotient, exactly (SQLite) ----

namespace detail {

namespace {

using decimal::Decimal;
using decimal::Int128;

// Ten times this still fits an Int128, with room for the rounding's doubling.
constexpr Int128 kScaleLimit = static_cast<Int128>(1000000000000000000LL) * 1000000000000000000LL;

// Multiplies v by ten, by times, refusing before v would pass kScaleLimit times ten, so it never
// overflows.
bool Scale(Int128& v, int by) {
  for (; by > 0; --by) {
    if (v >= kScaleLimit) return false;
    v *= 10;
  }
  return true;
}

// ROUND(a / f, digits) half away from zero on the exact quotient; nullopt when
// the numbers are too long for exact arithmetic, NaN for a zero divisor.
std::optional<double> RoundQuotient(const Decimal& a, const Decimal& f, int digits) {
  // A zero divisor gives NaN.
  if (f.digits == 0) return std::nan("");
  if (digits > 60 || digits < -60) return std::nullopt;
  Int128 num = a.digits, den = f.digits;
  // Example: a=12.345 (12345, exp -3), f=100 (100, exp 0), digits=2: shift=-1, den becomes 1000,
  // units=(24690+1000)/2000=12, result 0.12.
  const int shift = a.exp - f.exp + digits;  // a/f * 10^digits = num/den * 10^shift
  if (!(shift >= 0 ? Scale(num, shift) : Scale(den, -shift))) return std::nullopt;
  // Checks both values again, since the operand that was not scaled can already be too large.
  if (num >= kScaleLimit || den >= kScaleLimit) return std::nullopt;
  // floor(num/den + 1/2) on magnitudes: halves round away from zero, and the sign is applied
  // afterwards.
  Int128 units = (2 * num + den) / (2 * den);
  // A quotient that rounds to nothing is +0.0 whatever the signs.
  if (units == 0) return 0.0;
  // Both exact in a double: the division rounds their exact quotient once, as
  // reading the decimal text below would (the usual case, a few cents).
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  // Below 2^53, units is exact in a double, as are the powers of ten up to 1e22.
  if (units < (static_cast<Int128>(1) << 53) && digits >= 0 && digits <= 22) {
    const double r = static_cast<double>(static_cast<int64_t>(units)) / kPow10[digits];
    return a.negative != f.negative ? -r : r;
  }
  // Otherwise the decimal text "units e-digits" is read back, which rounds once to the nearest
  // double.
  std::string text;
  for (Int128 u = units; u > 0; u /= 10) text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  if (a.negative != f.negative) text.insert(text.begin(), '-');
  text += "e" + std::to_string(-digits);
  double r = 0;
  std::from_chars(text.data(), text.data() + text.size(), r);
  return r;
}

}  // namespace

std::optional<double> RoundedQuotient(double amount, const std::optional<Decimal>& divisor, int digits) {
  auto a = decimal::FromDouble(amount);
  // nullopt when the amount has no Decimal form or no divisor was given.
  if (!a || !divisor) return std::nullopt;
  return RoundQuotient(*a, *divisor, digits);
}

std::optional<double> RoundedQuotient(int64_t amount, const std::optional<Decimal>& divisor, int digits) {
  Decimal a;
  a.negative = amount < 0;
  // The magnitude is taken in Int128, so the most negative int64 negates without overflow.
  a.digits = a.negative ? -static_cast<Int128>(amount) : static_cast<Int128>(amount);
  if (!divisor) return std::nullopt;
  return RoundQuotient(a, *divisor, digits);
}

}  // namespace detail

// Only the roundings of a full scan; the literals and lists found are dropped.
std::vector<QuotientRounding> QuotientRoundings(const std::string& sql) { return detail::ScanStatement(sql).roundings; }

// ---- connection strings ----

std::string Target::key() const { return ProviderOf(backend).Key(*this); }

namespace {

// "key=value;key={va;lue};" -> lower-case key -> value (the first of repeated keys).
std::map<std::string, std::string> SplitPairs(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t eq = text.find('=', i);
    size_t semi = text.find(';', i);
    // A piece with no '=' before its ';' is skipped. Example: "foo;server=x" yields server only.
    if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
      // A piece without '=': skip it.
      if (semi == std::string::npos) break;
      i = semi + 1;
      continue;
    }
    // Keys are trimmed and lower-cased, so "Server" and " SERVER " match "server".
    std::string key = Lower(TrimText(text.substr(i, eq - i)));
    size_t v = eq + 1;
    while (v < n && (text[v] == ' ' || text[v] == '\t')) ++v;
    std::string value;
    // A braced value keeps ';' and blanks; "}}" is one '}'. Text after the closing brace up to the
    // next ';' is dropped. Example: "pwd={a;b}}c};" gives "a;b}c".
    if (v < n && text[v] == '{') {
      size_t j = v + 1;
      while (j < n) {
        if (text[j] == '}') {
          if (j + 1 < n && text[j + 1] == '}') {
            value += '}';
            j += 2;
            continue;
          }
          break;
        }
        value += text[j++];
      }
      size_t next = text.find(';', j);
      i = next == std::string::npos ? n : next + 1;
    } else {
      size_t end = text.find(';', eq + 1);
      // A plain value runs to the next ';' and is trimmed.
      value = TrimText(text.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1));
      i = end == std::string::npos ? n : end + 1;
    }
    // An empty key is dropped, and a repeated key keeps its first value.
    if (!key.empty() && !out.count(key)) out[key] = value;
  }
  return out;
}

std::optional<std::string> Pick(const std::map<std::string, std::string>& m,
                                std::initializer_list<const char*> keys) {
  // Keys are tried in the order given, so "server" wins over "data source" when both appear.
  for (const char* k : keys) {
    auto it = m.find(k);
    if (it != m.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

std::string ConnectionStringValue(const std::string& value) {
  // Values with ';', CR, LF, surrounding blanks or a leading '{' would not read back from
  // SplitPairs as given, so they are braced with each '}' doubled. Example: "a;b}" gives
  // "{a;b}}}".
  const bool plain = value.find_first_of(";\r\n") == std::string::npos && TrimText(value) == value &&
                     value.find('{') != 0;
  if (plain) return value;
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}

PostgresEndpoint SplitPostgresServer(const std::string& server) {
  PostgresEndpoint hp;
  const std::string& s = server;
  // Empty, "(local)" and "." leave host and port empty.
  if (s.empty() || s == "(local)" || s == ".") return hp;
  auto digitsOnly = [](const std::string& x) {
    return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos;
  };
  // A trailing ",digits" is a port. Example: "db,5433" gives host db and port 5433.
  if (size_t comma = s.rfind(','); comma != std::string::npos && digitsOnly(s.substr(comma + 1))) {
    hp.host = s.substr(0, comma);
    hp.port = s.substr(comma + 1);
  } else if (s[0] == '[') {
    size_t close = s.find(']');
    hp.host = s.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    if (close != std::string::npos && close + 1 < s.size() && s[close + 1] == ':')
      hp.port = s.substr(close + 2);
  } else if (size_t colon = s.rfind(':'); colon != std::string::npos && digitsOnly(s.substr(colon + 1)) &&
                                          (s[0] == '/' || s.find(':') == colon)) {
    hp.host = s.substr(0, colon);
    hp.port = s.substr(colon + 1);
  } else {
    hp.host = s;
  }
  // "(local),5433" keeps the port with an empty host.
  if (hp.host == "(local)" || hp.host == ".") hp.host.clear();
  return hp;
}

Target ParseConnectionString(const Env& env, const std::string& connectionString) {
  auto pairs = SplitPairs(connectionString);
  // Each field is taken under the first of its synonyms present.
  std::optional<std::string> server = Pick(pairs, {"server", "data source", "host"});
  std::optional<std::string> database = Pick(pairs, {"database", "initial catalog", "dbname"});
  std::optional<std::string> user = Pick(pairs, {"uid", "user id", "user"});
  std::optional<std::string> password = Pick(pairs, {"pwd", "password"});
  std::optional<std::string> sslMode = Pick(pairs, {"sslmode"});
  std::optional<std::string> sslRootCert = Pick(pairs, {"sslrootcert"});
  // Fields given in the string itself win; a DSN fills only those left unset, from its registry
  // key.
  if (auto dsn = Pick(pairs, {"dsn"})) {
    const std::string key = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\" + *dsn;
    // An empty DSN name or a missing key raises ConnectionFailed.
    if (dsn->empty() || !reg::KeyExists(env, key))
      Raise(err::ConnectionFailed, "Data source name not found: \"" + *dsn + "\"");
    if (!server) server = reg::GetString(env, key, "SERVER");
    if (!database) database = reg::GetString(env, key, "Database");
    if (!user) user = reg::GetString(env, key, "UID");
    if (!password) password = reg::GetString(env, key, "PWD");
    if (!sslMode) sslMode = reg::GetString(env, key, "SSLMode");
    if (!sslRootCert) sslRootCert = reg::GetString(env, key, "SSLRootCert");
  }
  Target t;
  t.server = TrimText(server.value_or(""));
  t.user = user.value_or("");
  t.password = password.value_or("");
  t.sslMode = TrimText(sslMode.value_or(""));
  t.sslRootCert = TrimText(sslRootCert.value_or(""));
  // A missing or blank database raises ConnectionFailed; the other fields may stay empty.
  if (!database || TrimText(*database).empty())
    Raise(err::ConnectionFailed, "The connection names no database");
  t.database = TrimText(*database);
  // The provider, and with it the backend, is chosen from the server text.
  const Provider& provider = ProviderOfServer(t.server);
  t.backend = provider.backend();
  if (provider.FileDatabase()) {
    // Relative to the site's folder; links resolved, so that two spellings of
    // one file are one database of the run.
    t.database = env.resolve(t.database);
  }
  return t;
}

}  // namespace qv::db
