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

void Raise(int32_t number, const std::string& description) {
  throw ComError(number, kSource, description);
}

namespace {
bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '@' || c == '#';
}

// Where a quoted name or literal ('...', "...", [...], `...`, the closing quote
// doubled inside) or a comment (-- to the end of the line, /* ... */) that starts
// at `i` ends; `i` itself when none starts there. The statement scanners of the
// dialect step over them with this.
size_t SkipQuotedOrComment(const std::string& sql, size_t i) {
  const size_t n = sql.size();
  const char c = sql[i];
  if (c == '\'' || c == '"' || c == '[' || c == '`') {
    const char close = c == '[' ? ']' : c;
    ++i;
    while (i < n) {
      if (sql[i] == close) {
        if (i + 1 < n && sql[i + 1] == close && close != ']') {
          i += 2;
          continue;
        }
        break;
      }
      ++i;
    }
    return i + 1;
  }
  if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
    while (i < n && sql[i] != '\n') ++i;
    return i;
  }
  if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
    const size_t end = sql.find("*/", i + 2);
    return end == std::string::npos ? n : end + 2;
  }
  return i;
}
}  // namespace

bool HasEmptyInList(const std::string& sql) {
  const size_t n = sql.size();
  size_t i = 0;
  auto skipBlank = [&](size_t j) {
    while (j < n && std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
    return j;
  };
  while (i < n) {
    if (const size_t after = SkipQuotedOrComment(sql, i); after != i) {
      i = after;
    } else if (IsWordChar(sql[i])) {
      size_t start = i;
      while (i < n && IsWordChar(sql[i])) ++i;
      if (i - start == 2 && IEquals(sql.substr(start, 2), "in")) {
        size_t j = skipBlank(i);
        if (j < n && sql[j] == '(') {
          j = skipBlank(j + 1);
          if (j < n && sql[j] == ')') return true;
        }
      }
    } else {
      ++i;
    }
  }
  return false;
}

std::optional<ParameterizedStatement> Parameterize(const std::string& sql, bool numbered) {
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  size_t w = i;
  while (w < n && IsWordChar(sql[w])) ++w;
  const std::string verb = sql.substr(i, w - i);
  const bool isSelect = IEquals(verb, "select");
  if (!isSelect && !IEquals(verb, "update") && !IEquals(verb, "delete")) return std::nullopt;

  ParameterizedStatement out;
  size_t copied = 0;
  int depth = 0;
  bool afterWhere = !isSelect;  // a SELECT: only after its own WHERE
  char previous = 0;            // the last character outside blanks, literals and comments
  for (i = w; i < n;) {
    const char c = sql[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    }
    if (c == '\'') {
      const size_t end = SkipQuotedOrComment(sql, i);
      if (end > n) return std::nullopt;  // an open literal: left to the parser's own error
      if (previous == '=' && afterWhere) {
        ParameterizedStatement::Value v;
        for (size_t k = i + 1; k + 1 < end; ++k) {
          v.text += sql[k];
          if (sql[k] == '\'') ++k;  // a doubled quote is one
        }
        out.text.append(sql, copied, i - copied);
        out.values.push_back(std::move(v));
        out.text += numbered ? "$" + std::to_string(out.values.size()) : "?";
        if (end < n && IsWordChar(sql[end])) out.text += ' ';  // "='x'and" keeps its words apart
        copied = end;
      }
      previous = '\'';
      i = end;
      continue;
    }
    if (const size_t after = SkipQuotedOrComment(sql, i); after != i) {
      if (c == '"' || c == '[' || c == '`') previous = c;  // a quoted name
      i = after;
      continue;
    }
    if (IsWordChar(c)) {
      const size_t start = i;
      while (i < n && IsWordChar(sql[i])) ++i;
      const std::string word = sql.substr(start, i - start);
      if (word[0] == '$' || word[0] == '@') return std::nullopt;  // a named parameter
      if (depth == 0 && IEquals(word, "where")) afterWhere = true;
      if (IEquals(word, "returning")) return std::nullopt;  // names result columns
      bool digits = true;
      for (char d : word) digits = digits && std::isdigit(static_cast<unsigned char>(d));
      // A whole number: not part of a decimal, an exponent or a name.
      if (digits && previous == '=' && afterWhere && word.size() <= 18 && (i >= n || sql[i] != '.') &&
          (start == 0 || sql[start - 1] != '.')) {
        ParameterizedStatement::Value v;
        v.isInteger = true;
        std::from_chars(word.data(), word.data() + word.size(), v.integer);
        out.text.append(sql, copied, start - copied);
        out.values.push_back(std::move(v));
        out.text += numbered ? "$" + std::to_string(out.values.size()) : "?";
        copied = i;
      }
      previous = 'w';
      continue;
    }
    if (c == '?' || c == ':') return std::nullopt;  // parameters of its own
    if (c == ';') {
      // One statement only (blanks and comments may follow).
      for (size_t k = i + 1; k < n;) {
        if (std::isspace(static_cast<unsigned char>(sql[k]))) {
          ++k;
        } else if (const size_t after = SkipQuotedOrComment(sql, k); after != k && sql[k] != '\'' &&
                                                                       sql[k] != '"' && sql[k] != '[' &&
                                                                       sql[k] != '`') {
          k = after;
        } else {
          return std::nullopt;
        }
      }
    }
    if (c == '(') ++depth;
    if (c == ')') --depth;
    previous = c;
    ++i;
  }
  if (out.values.empty()) return std::nullopt;
  out.text.append(sql, copied, std::string::npos);
  return out;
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
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.millisecond);
  return buf;
}

std::optional<Date> ParseDateText(const std::string& text) {
  const char* s = text.c_str();
  size_t n = text.size();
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
  if (!digits(0, 4, y) || n < 10 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d))
    return std::nullopt;
  size_t p = 10;
  if (p < n) {
    if (s[p] != ' ' && s[p] != 'T') return std::nullopt;
    if (!digits(p + 1, 2, h) || p + 3 >= n || s[p + 3] != ':' || !digits(p + 4, 2, mi))
      return std::nullopt;
    p += 6;
    if (p < n && s[p] == ':') {
      if (!digits(p + 1, 2, sec)) return std::nullopt;
      p += 3;
      if (p < n && s[p] == '.') {
        ++p;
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
  if (msOfDay >= kMsPerDay) {
    msOfDay -= kMsPerDay;
    ++days;
  }
  return DateFromMs(days, msOfDay);
}

// ---- ROUND ----

double RoundHalfAway(double x, int digits) {
  if (!std::isfinite(x) || x == 0.0) return x == 0.0 ? 0.0 : x;
  char buf[64];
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
  if (keep >= static_cast<long>(D.size())) return x;
  std::string kept;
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
  if (f.digits == 0) return std::nan("");
  if (digits > 60 || digits < -60) return std::nullopt;
  Int128 num = a.digits, den = f.digits;
  const int shift = a.exp - f.exp + digits;  // a/f * 10^digits = num/den * 10^shift
  if (!(shift >= 0 ? Scale(num, shift) : Scale(den, -shift))) return std::nullopt;
  if (num >= kScaleLimit || den >= kScaleLimit) return std::nullopt;
  Int128 units = (2 * num + den) / (2 * den);
  if (units == 0) return 0.0;
  // Both exact in a double: the division rounds their exact quotient once, as
  // reading the decimal text below would (the usual case, a few cents).
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (units < (static_cast<Int128>(1) << 53) && digits >= 0 && digits <= 22) {
    const double r = static_cast<double>(static_cast<int64_t>(units)) / kPow10[digits];
    return a.negative != f.negative ? -r : r;
  }
  std::string text;
  for (Int128 u = units; u > 0; u /= 10) text.insert(text.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
  if (a.negative != f.negative) text.insert(text.begin(), '-');
  text += "e" + std::to_string(-digits);
  double r = 0;
  std::from_chars(text.data(), text.data() + text.size(), r);
  return r;
}

size_t SkipBlank(const std::string& sql, size_t j) {
  while (j < sql.size() && std::isspace(static_cast<unsigned char>(sql[j]))) ++j;
  return j;
}

}  // namespace

std::optional<double> RoundedQuotient(double amount, const std::string& divisor, int digits) {
  auto a = decimal::FromDouble(amount);
  auto f = decimal::FromLiteral(divisor);
  if (!a || !f) return std::nullopt;
  return RoundQuotient(*a, *f, digits);
}

std::optional<double> RoundedQuotient(int64_t amount, const std::string& divisor, int digits) {
  Decimal a;
  a.negative = amount < 0;
  a.digits = a.negative ? -static_cast<Int128>(amount) : static_cast<Int128>(amount);
  auto f = decimal::FromLiteral(divisor);
  if (!f) return std::nullopt;
  return RoundQuotient(a, *f, digits);
}

std::string ExactQuotientRounding(const std::string& sql) {
  const std::vector<QuotientRounding> found = QuotientRoundings(sql);
  if (found.empty()) return sql;
  std::string out;
  size_t copied = 0;
  for (const QuotientRounding& r : found) {
    out.append(sql, copied, r.begin - copied);
    out += std::string(kRoundQuotientFunction) + "(" + r.column + ",'" + r.divisor + "'," + r.digits + ")";
    copied = r.end;
  }
  out.append(sql, copied, std::string::npos);
  return out;
}

}  // namespace detail

std::vector<QuotientRounding> QuotientRoundings(const std::string& sql) {
  using detail::IsWordChar;
  using detail::SkipBlank;
  const size_t n = sql.size();
  std::vector<QuotientRounding> found;
  size_t i = 0;
  while (i < n) {
    if (const size_t after = detail::SkipQuotedOrComment(sql, i); after != i) {
      i = after;
    } else if (IsWordChar(sql[i])) {
      const size_t start = i;
      while (i < n && IsWordChar(sql[i])) ++i;
      if (i - start != 5 || !detail::IEquals(sql.substr(start, 5), "round") || (start > 0 && sql[start - 1] == '.'))
        continue;
      // ROUND ( <column> / <decimal literal> , <digits> )
      size_t j = SkipBlank(sql, i);
      if (j >= n || sql[j] != '(') continue;
      j = SkipBlank(sql, j + 1);
      const size_t column = j;
      if (j >= n || !IsWordChar(sql[j]) || std::isdigit(static_cast<unsigned char>(sql[j]))) continue;
      while (j < n && (IsWordChar(sql[j]) || sql[j] == '.')) ++j;
      const std::string columnText = sql.substr(column, j - column);
      j = SkipBlank(sql, j);
      if (j >= n || sql[j] != '/') continue;
      j = SkipBlank(sql, j + 1);
      const size_t literal = j;
      while (j < n && (std::isdigit(static_cast<unsigned char>(sql[j])) || sql[j] == '.')) ++j;
      const std::string literalText = sql.substr(literal, j - literal);
      if (!decimal::FromLiteral(literalText) || (j < n && IsWordChar(sql[j]))) continue;
      j = SkipBlank(sql, j);
      if (j >= n || sql[j] != ',') continue;
      j = SkipBlank(sql, j + 1);
      const size_t places = j;
      if (j < n && sql[j] == '-') ++j;
      const size_t firstDigit = j;
      while (j < n && std::isdigit(static_cast<unsigned char>(sql[j]))) ++j;
      if (j == firstDigit || j - firstDigit > 2 || (j < n && IsWordChar(sql[j]))) continue;
      const std::string placesText = sql.substr(places, j - places);
      j = SkipBlank(sql, j);
      if (j >= n || sql[j] != ')') continue;
      found.push_back({start, j + 1, columnText, literalText, placesText});
      i = j + 1;
    } else {
      ++i;
    }
  }
  return found;
}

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
    if (eq == std::string::npos || (semi != std::string::npos && semi < eq)) {
      // A piece without '=': skip it.
      if (semi == std::string::npos) break;
      i = semi + 1;
      continue;
    }
    std::string key = Lower(TrimText(text.substr(i, eq - i)));
    size_t v = eq + 1;
    while (v < n && (text[v] == ' ' || text[v] == '\t')) ++v;
    std::string value;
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
      value = TrimText(text.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1));
      i = end == std::string::npos ? n : end + 1;
    }
    if (!key.empty() && !out.count(key)) out[key] = value;
  }
  return out;
}

std::optional<std::string> Pick(const std::map<std::string, std::string>& m,
                                std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    auto it = m.find(k);
    if (it != m.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace

std::string ConnectionStringValue(const std::string& value) {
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
  if (s.empty() || s == "(local)" || s == ".") return hp;
  auto digitsOnly = [](const std::string& x) {
    return !x.empty() && x.find_first_not_of("0123456789") == std::string::npos;
  };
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
  if (hp.host == "(local)" || hp.host == ".") hp.host.clear();
  return hp;
}

Target ParseConnectionString(const Env& env, const std::string& connectionString) {
  auto pairs = SplitPairs(connectionString);
  std::optional<std::string> server = Pick(pairs, {"server", "data source", "host"});
  std::optional<std::string> database = Pick(pairs, {"database", "initial catalog", "dbname"});
  std::optional<std::string> user = Pick(pairs, {"uid", "user id", "user"});
  std::optional<std::string> password = Pick(pairs, {"pwd", "password"});
  std::optional<std::string> sslMode = Pick(pairs, {"sslmode"});
  std::optional<std::string> sslRootCert = Pick(pairs, {"sslrootcert"});
  if (auto dsn = Pick(pairs, {"dsn"})) {
    const std::string key = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI\\" + *dsn;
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
  if (!database || TrimText(*database).empty())
    Raise(err::ConnectionFailed, "The connection names no database");
  t.database = TrimText(*database);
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
