// The reconciliation of a conversion run (see Reconciliation.h).
#include "Reconciliation.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>

#include "qv/text.h"
#include "qv/variant.h"

namespace valtrane {
namespace {

using qv::db::Backend;
using Int = Int128;

constexpr size_t kKeysPerQuery = 1000;     // keys listed in one statement
constexpr size_t kListedKeysMax = 200000;  // beyond this the table is read whole

bool IsIdentifier(const std::string& s) {
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

bool IsWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// What a rounding UPDATE does: its table, its WHERE clause (without the keyword)
// and the columns it divides, each with its factor's text.
struct Update {
  std::string table;
  std::string where;
  std::vector<std::pair<std::string, std::string>> columns;
  bool rate = false;  // ROUND(<column>*<factor>,4): a rate restated relative to the new home currency
};

// The first WHERE keyword outside parentheses and quotes, from `from` on.
size_t TopLevelWhere(const std::string& upper, size_t from) {
  int depth = 0;
  bool quoted = false;
  for (size_t i = from; i < upper.size(); ++i) {
    const char c = upper[i];
    if (quoted) {
      if (c == '\'') quoted = false;
      continue;
    }
    if (c == '\'') quoted = true;
    else if (c == '(') ++depth;
    else if (c == ')') --depth;
    else if (depth == 0 && upper.compare(i, 5, "WHERE") == 0 && (i == 0 || !IsWordChar(upper[i - 1])) &&
             (i + 5 >= upper.size() || !IsWordChar(upper[i + 5])))
      return i;
  }
  return std::string::npos;
}

// With `rates`, an UPDATE that restates rates (ROUND(<column>*<factor>,4)) is
// read too when it restates no amount.
std::optional<Update> ParseUpdate(const std::string& sql, bool rates = false) {
  const std::string text(qv::text::Trim(sql));
  const std::string upper = qv::text::AsciiUpper(text);
  if (upper.rfind("UPDATE ", 0) != 0) return std::nullopt;
  Update u;
  size_t p = 7;
  while (p < upper.size() && upper[p] == ' ') ++p;
  size_t e = p;
  while (e < upper.size() && IsWordChar(upper[e])) ++e;
  u.table = upper.substr(p, e - p);
  if (!IsIdentifier(u.table)) return std::nullopt;
  const size_t where = TopLevelWhere(upper, e);
  const std::string set = upper.substr(e, where == std::string::npos ? std::string::npos : where - e);
  if (where != std::string::npos) u.where = text.substr(where + 5);
  // ROUND(<column>/<factor>,2), blanks allowed between the parts (with `rates`
  // and no amount, ROUND(<column>*<factor>,4)).
  for (int pass = 0; pass < (rates ? 2 : 1) && u.columns.empty(); ++pass) {
  const char op = pass == 0 ? '/' : '*';
  const char places = pass == 0 ? '2' : '4';
  u.rate = pass == 1;
  for (size_t r = set.find("ROUND("); r != std::string::npos; r = set.find("ROUND(", r + 6)) {
    size_t i = r + 6;
    auto skip = [&] {
      while (i < set.size() && set[i] == ' ') ++i;
    };
    skip();
    const size_t c0 = i;
    while (i < set.size() && IsWordChar(set[i])) ++i;
    const std::string column = set.substr(c0, i - c0);
    skip();
    if (i >= set.size() || set[i] != op) continue;
    ++i;
    skip();
    const size_t f0 = i;
    while (i < set.size() && (std::isdigit(static_cast<unsigned char>(set[i])) || set[i] == '.')) ++i;
    const std::string factor = set.substr(f0, i - f0);
    skip();
    if (set.compare(i, 1, ",") != 0) continue;
    ++i;
    skip();
    if (i >= set.size() || set[i] != places) continue;
    ++i;
    skip();
    if (set.compare(i, 1, ")") != 0 || !IsIdentifier(column) || factor.empty()) continue;
    u.columns.emplace_back(column, factor);
  }
  }
  if (u.columns.empty()) return std::nullopt;
  return u;
}

// The old currency of the rows a WHERE clause picks: its CURRENCYCODE='XXX' term.
std::string CurrencyOf(const std::string& where) {
  const std::string upper = qv::text::AsciiUpper(where);
  for (size_t p = upper.find("CURRENCYCODE"); p != std::string::npos; p = upper.find("CURRENCYCODE", p + 1)) {
    size_t i = p + 12;
    while (i < upper.size() && upper[i] == ' ') ++i;
    if (i >= upper.size() || upper[i] != '=') continue;
    ++i;
    while (i < upper.size() && upper[i] == ' ') ++i;
    if (i >= upper.size() || upper[i] != '\'') continue;
    const size_t end = where.find('\'', i + 1);
    if (end != std::string::npos) return where.substr(i + 1, end - i - 1);
  }
  return {};
}

// A factor's text as digits and decimals: "1.95583" -> (195583, 5).
bool ParseFactor(const std::string& text, Int& digits, int& decimals) {
  digits = 0;
  decimals = -1;
  for (char c : text) {
    if (c == '.') {
      if (decimals >= 0) return false;
      decimals = 0;
      continue;
    }
    digits = digits * 10 + (c - '0');
    if (decimals >= 0) ++decimals;
    if (digits > static_cast<Int>(1) << 90) return false;
  }
  if (decimals < 0) decimals = 0;
  return digits > 0;
}

Int Pow10(int n) {
  Int r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// a / b rounded half away from zero (b > 0).
Int DivRound(Int a, Int b) {
  const Int q = a / b, r = a % b;
  if (2 * (r < 0 ? -r : r) >= b) return q + (a < 0 ? -1 : 1);
  return q;
}

// An amount in ten-thousandths: exact from a decimal text (PostgreSQL's numeric
// read as text), the nearest from a double (an amount SQLite stores).
std::optional<Int> TenThousandths(const qv::Variant& v) {
  if (v.isNull() || v.isEmpty()) return std::nullopt;
  const auto& st = v.storage();
  if (auto p = std::get_if<std::string>(&st)) {
    const std::string_view s = qv::text::Trim(*p);
    size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    Int whole = 0;
    int decimals = -1;
    Int fraction = 0;
    int roundDigit = -1;
    bool any = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '.' && decimals < 0) {
        decimals = 0;
        continue;
      }
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      any = true;
      if (decimals < 0) {
        whole = whole * 10 + (c - '0');
      } else if (decimals < 4) {
        fraction = fraction * 10 + (c - '0');
        ++decimals;
      } else if (roundDigit < 0) {
        roundDigit = c - '0';
      }
    }
    if (!any) return std::nullopt;
    while (decimals < 4) {
      fraction *= 10;
      decimals = decimals < 0 ? 1 : decimals + 1;
    }
    Int value = whole * 10000 + fraction + (roundDigit >= 5 ? 1 : 0);
    return negative ? -value : value;
  }
  if (auto c = std::get_if<qv::Currency>(&st)) return static_cast<Int>(c->scaled);
  const double d = v.toDouble();
  if (!std::isfinite(d) || std::fabs(d) > 9.0e14) return std::nullopt;
  return static_cast<Int>(std::llround(d * 10000.0));
}

// A scaled value as text with `decimals` places (value = v / 10^scale).
std::string Decimal(Int v, int scale, int decimals) {
  if (decimals < scale) v = DivRound(v, Pow10(scale - decimals));
  else v *= Pow10(decimals - scale);
  const bool negative = v < 0;
  if (negative) v = -v;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v > 0);
  if (decimals > 0) {
    if (digits.size() <= static_cast<size_t>(decimals))
      digits.insert(0, static_cast<size_t>(decimals) + 1 - digits.size(), '0');
    digits.insert(digits.size() - static_cast<size_t>(decimals), ".");
  }
  return (negative ? "-" : "") + digits;
}

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}


// How the rows of a table are told apart inside a run: SQLite's rowid, or the
// primary key's columns on PostgreSQL.
// The primary key's columns of a table, in key order (`table` is an identifier).
std::vector<std::string> KeyColumns(const std::string& table, Backend backend,
                                    const qv::db::StatementWatcher::Query& query) {
  std::vector<std::string> columns;
  const auto rs =
      backend == Backend::SQLite
          ? query("SELECT name AS attname FROM pragma_table_info(" + Quoted(table) + ") WHERE pk > 0 ORDER BY pk")
          : query("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = "
                  "ANY(i.indkey) WHERE i.indisprimary AND i.indrelid = to_regclass(" +
                  Quoted(qv::text::AsciiLower(table)) + ") ORDER BY a.attnum");
  for (; !rs->IsEOF(); rs->MoveNext()) {
    const std::string name = rs->Value("attname").toString();
    if (!IsIdentifier(name)) return {};
    columns.push_back(name);
  }
  return columns;
}

std::string KeyExpression(const std::string& table, Backend backend, const qv::db::StatementWatcher::Query& query) {
  if (backend == Backend::SQLite) return "rowid";
  const auto rs = query(
      "SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid AND a.attnum = ANY(i.indkey) "
      "WHERE i.indisprimary AND i.indrelid = to_regclass(" +
      Quoted(qv::text::AsciiLower(table)) + ") ORDER BY a.attnum");
  std::vector<std::string> columns;
  for (; !rs->IsEOF(); rs->MoveNext()) {
    const std::string name = rs->Value("attname").toString();
    if (!IsIdentifier(name)) return {};
    columns.push_back(name);
  }
  if (columns.empty()) return {};
  if (columns.size() == 1) return "CAST(" + columns[0] + " AS TEXT)";
  std::string e = "CONCAT_WS('|'";
  for (const auto& c : columns) e += "," + c;
  return e + ")";
}

std::string SelectList(const std::string& keyExpr, const std::vector<std::pair<std::string, std::string>>& columns,
                       Backend backend, const std::vector<std::string>& keyColumns = {}) {
  std::string s = "SELECT " + keyExpr + " AS QV_KEY";
  for (const auto& [column, factor] : columns)
    s += backend == Backend::PostgreSQL ? ", CAST(" + column + " AS TEXT) AS " + column : ", " + column;
  for (size_t i = 0; i < keyColumns.size(); ++i)
    s += (backend == Backend::PostgreSQL ? ", CAST(" + keyColumns[i] + " AS TEXT)" : ", " + keyColumns[i]) +
         " AS QV_K" + std::to_string(i);
  return s;
}

}  // namespace

bool Reconciliation::Line::ok() const {
  const Int difference = after * 10000 - exact;  // both in 10^-8
  const Int allowed = static_cast<Int>(rows) * halfUnit * 10000;
  return outside == 0 && (difference < 0 ? -difference : difference) <= allowed;
}

Reconciliation::Line& Reconciliation::lineFor(const std::string& table, const std::string& column,
                                              const std::string& currency) {
  const auto key = std::make_tuple(table, column, currency);
  auto it = index_.find(key);
  if (it != index_.end()) return lines_[it->second];
  index_.emplace(key, lines_.size());
  lines_.push_back(Line{table, column, currency});
  return lines_.back();
}

void Reconciliation::LearnHomeCurrency(const Query& query) {
  if (!home_.empty()) return;
  try {
    const auto rs = query("SELECT CURRENCYCODE FROM CURRENCY WHERE HOMECURRENCY=1");
    if (!rs->IsEOF()) home_ = std::string(qv::text::Trim(rs->Value("CURRENCYCODE").toString()));
  } catch (...) {
    // Not the database of the currencies: another statement will tell.
  }
}

// "UPDATE BUSINESSPARTNER SET CURRENCYCODE='EUR' WHERE ...": the partners of
// the WHERE clause that hold another currency now.
void Reconciliation::CountPartnersSwitched(const std::string& sql, const Query& query) {
  const std::string text(qv::text::Trim(sql));
  const std::string upper = qv::text::AsciiUpper(text);
  if (upper == "UPDATE CURRENCY SET HOMECURRENCY=1 WHERE EURO=1") {
    if (!home_.empty()) homeSwitchedFrom_ = home_;
    return;
  }
  std::string table;
  for (const char* t : {"BUSINESSPARTNER", "OFFICE"})
    if (upper.rfind(std::string("UPDATE ") + t + " SET CURRENCYCODE='", 0) == 0) table = t;
  if (table.empty()) return;
  const std::string head = "UPDATE " + table + " SET CURRENCYCODE='";
  const size_t end = upper.find('\'', head.size());
  const size_t where = TopLevelWhere(upper, head.size());
  if (end == std::string::npos || where == std::string::npos || where < end) return;
  const std::string euro = text.substr(head.size(), end - head.size());
  const auto rs = query("SELECT COUNT(*) AS N FROM " + table + " WHERE (" + text.substr(where + 5) +
                        ") AND (CURRENCYCODE IS NULL OR CURRENCYCODE <> " + Quoted(euro) + ")");
  if (!rs->IsEOF()) (table == "OFFICE" ? officesSwitched_ : partnersSwitched_) += rs->Value("N").toLong();
}

void Reconciliation::before(const std::string& sql, Backend backend, const Query& query) {
  pending_ = Pending{};
  LearnHomeCurrency(query);
  CountPartnersSwitched(sql, query);
  const std::optional<Update> u = ParseUpdate(sql, true);
  if (!u) return;
  pending_.table = u->table;
  pending_.columns = u->columns;
  pending_.rate = u->rate;
  // The old currency: the statement's CURRENCYCODE term; for a whole table (no
  // WHERE) the home currency; else the currency seen before with the same factor.
  const std::string currency(qv::text::Trim(CurrencyOf(u->where)));
  const std::string& factor = u->columns.front().second;
  if (u->rate) {
    // Rates were relative to the old home currency.
    pending_.currency = home_.empty() ? "(home)" : home_;
  } else if (!currency.empty()) {
    std::string& known = factorCurrency_[factor];
    if (known.empty()) known = currency;
    else if (("/" + known + "/").find("/" + currency + "/") == std::string::npos) known += "/" + currency;
    pending_.currency = currency;
  } else if (u->where.empty()) {
    pending_.currency = home_.empty() ? "(home)" : home_;
  } else {
    auto it = factorCurrency_.find(factor);
    pending_.currency = it != factorCurrency_.end() ? it->second : "rate " + factor;
  }
  try {
    pending_.keyExpr = KeyExpression(u->table, backend, query);
    if (pending_.keyExpr.empty()) {
      problems_.push_back(u->table + ": no primary key to tell its rows apart");
      return;
    }
    // Rates are counted always but listed only in a trail.
    if (u->rate && !trail_ && !summarizing_) return;
    if (trail_) {
      pending_.keyColumns = KeyColumns(u->table, backend, query);
      if (pending_.keyColumns.empty() && backend == Backend::SQLite) pending_.keyColumns = {"rowid"};
    }
    std::string select = SelectList(pending_.keyExpr, u->columns, backend, pending_.keyColumns) + " FROM " + u->table;
    if (!u->where.empty()) select += " WHERE " + u->where;
    const auto rs = query(select);
    for (; !rs->IsEOF(); rs->MoveNext()) {
      const std::string key = rs->Value("QV_KEY").toString();
      if (trail_) {
        std::string text;
        for (size_t k = 0; k < pending_.keyColumns.size(); ++k) {
          const qv::Variant v = rs->Value("QV_K" + std::to_string(k));
          text += (k ? " " : "") + qv::text::AsciiUpper(pending_.keyColumns[k]) + "=" +
                  std::string(v.isNull() ? "NULL" : qv::text::Trim(v.toString()));
        }
        pending_.keyText[key] = std::move(text);
      }
      auto& values = pending_.rows[key];
      for (const auto& column : u->columns) {
        const auto v = TenThousandths(rs->Value(column.first));
        values.emplace_back(v.has_value(), v.value_or(0));
      }
    }
    pending_.active = true;
  } catch (const std::exception& e) {
    problems_.push_back(u->table + ": " + e.what());
  }
}

void Reconciliation::after(const std::string&, Backend backend, const Query& query) {
  if (!pending_.active) return;
  Pending p = std::move(pending_);
  pending_ = Pending{};
  // What the rows became, read by their keys (or the whole table for many rows).
  std::map<std::string, std::vector<std::optional<Int>>> now;
  auto read = [&](const std::string& sql) {
    const auto rs = query(sql);
    for (; !rs->IsEOF(); rs->MoveNext()) {
      const std::string key = rs->Value("QV_KEY").toString();
      if (!p.rows.count(key)) continue;
      auto& values = now[key];
      for (const auto& column : p.columns) values.push_back(TenThousandths(rs->Value(column.first)));
    }
  };
  try {
    const std::string select = SelectList(p.keyExpr, p.columns, backend) + " FROM " + p.table;
    if (p.rows.size() > kListedKeysMax) {
      read(select);
    } else {
      std::string list;
      size_t n = 0;
      // A key of one column is looked up through that column itself, so that
      // its index serves; as numbers when every key is one.
      std::string lookup = p.keyExpr;
      bool numbers = backend == Backend::SQLite;
      const std::string single = p.keyExpr.rfind("CAST(", 0) == 0 && p.keyExpr.size() > 13
                                     ? p.keyExpr.substr(5, p.keyExpr.size() - 5 - 9)
                                     : std::string();
      if (backend == Backend::PostgreSQL && IsIdentifier(single) && p.keyExpr == "CAST(" + single + " AS TEXT)") {
        lookup = single;
        numbers = true;
        for (const auto& row : p.rows)
          if (row.first.empty() || row.first.find_first_not_of("0123456789") != std::string::npos) numbers = false;
        if (!numbers) lookup = p.keyExpr;
      }
      for (auto it = p.rows.begin(); it != p.rows.end(); ++it) {
        list += (list.empty() ? "" : ",") + (numbers ? it->first : Quoted(it->first));
        if (++n % kKeysPerQuery == 0 || std::next(it) == p.rows.end()) {
          read(select + " WHERE " + lookup + " IN (" + list + ")");
          list.clear();
        }
      }
    }
  } catch (const std::exception& e) {
    problems_.push_back(p.table + ": " + e.what());
    return;
  }
  // The trail row by row, each row's restated columns together.
  if (trail_) {
    for (const auto& [key, values] : p.rows) {
      const auto found = now.find(key);
      for (size_t c = 0; c < p.columns.size(); ++c) {
        if (!values[c].first) continue;
        const std::optional<Int> n = found == now.end() ? std::nullopt : found->second[c];
        trail_->Add(p.table, p.keyText[key], p.columns[c].first, p.currency, Decimal(values[c].second, 4, 4),
                    n ? Decimal(*n, 4, p.rate ? 4 : 2) : std::string());
      }
    }
  }
  if (p.rate) {
    for (const auto& [key, values] : p.rows)
      for (const auto& v : values) ratesRestated_ += v.first ? 1 : 0;
    return;
  }
  for (size_t c = 0; c < p.columns.size(); ++c) {
    Int F = 0;
    int k = 0;
    if (!ParseFactor(p.columns[c].second, F, k)) {
      problems_.push_back(p.table + "." + p.columns[c].first + ": factor " + p.columns[c].second + " not read");
      continue;
    }
    const Int scale = Pow10(k);
    Line& line = lineFor(p.table, p.columns[c].first, p.currency);
    Int sumBefore = 0;
    for (const auto& [key, values] : p.rows) {
      if (!values[c].first) continue;
      const Int a = values[c].second;
      const auto found = now.find(key);
      const std::optional<Int> n = found == now.end() ? std::nullopt : found->second[c];
      ++line.rows;
      sumBefore += a;
      line.before += a;
      if (!n) {
        ++line.outside;  // an amount that vanished was not restated
        continue;
      }
      const Int after = *n;
      line.after += after;
      // |n/10^4 - (a/10^4)/(F/10^k)| <= 1/200, in integers.
      const Int deviation = after * F - a * scale;
      if ((deviation < 0 ? -deviation : deviation) > 50 * F) ++line.outside;
    }
    line.exact += DivRound(sumBefore * scale * 10000, F);
  }
}

void Reconciliation::addSpendLimits(const std::string& figures) {
  std::istringstream in(figures);
  for (std::string row; std::getline(in, row);) {
    std::vector<std::string> f;
    size_t start = 0;
    for (size_t tab; (tab = row.find('\t', start)) != std::string::npos; start = tab + 1)
      f.push_back(row.substr(start, tab - start));
    f.push_back(row.substr(start));
    Int F = 0;
    int k = 0;
    const std::optional<Int> old = f.size() == 4 ? TenThousandths(qv::Variant(f[2])) : std::nullopt;
    const std::optional<Int> now = f.size() == 4 ? TenThousandths(qv::Variant(f[3])) : std::nullopt;
    if (!old || !now || !ParseFactor(f[1], F, k)) {
      problems_.push_back("spend limits: a member's figures could not be read");
      continue;
    }
    auto known = factorCurrency_.find(f[1]);
    Line& line = lineFor("SPENDLIMIT", f[0], known != factorCurrency_.end() ? known->second : "rate " + f[1]);
    ++membersConverted_;
    line.halfUnit = 5000;
    const Int scale = Pow10(k);
    ++line.rows;
    line.before += *old;
    line.after += *now;
    line.exact += DivRound(*old * scale * 10000, F);
    const Int deviation = *now * F - *old * scale;
    if ((deviation < 0 ? -deviation : deviation) > line.halfUnit * F) ++line.outside;
  }
}

std::vector<Reconciliation::Line> Reconciliation::lines() const { return lines_; }

bool Reconciliation::ok() const {
  if (runFailed_ || !problems_.empty()) return false;
  for (const Line& l : lines_)
    if (!l.ok()) return false;
  return true;
}

void Reconciliation::WriteCsv(std::ostream& out) const {
  out << "table,column,old currency,rows restated,sum before,sum after (EUR),exact sum (EUR),difference,"
         "allowed by rounding,rows off by more than half a cent,verdict\r\n";
  if (runFailed_) {
    // What the run had restated was rolled back with it.
    out << ",,,,,,,,,,RUN FAILED: nothing was restated\r\n";
    out << "TOTAL,,,0,,,,,,0,RUN FAILED\r\n";
    return;
  }
  int64_t rows = 0, outside = 0;
  for (const Line& l : lines_) {
    if (l.rows == 0) continue;  // a currency without such rows
    const Int difference = l.after * 10000 - l.exact;
    out << CsvText(l.table) << ',' << CsvText(l.column) << ',' << CsvText(l.currency) << ',' << l.rows << ','
        << Decimal(l.before, 4, 4) << ',' << Decimal(l.after, 4, 2) << ',' << Decimal(l.exact, 8, 8) << ','
        << Decimal(difference, 8, 8) << ',' << Decimal(static_cast<Int>(l.rows) * l.halfUnit, 4, 3) << ',' << l.outside
        << ',' << (l.ok() ? "OK" : "FAILED") << "\r\n";
    rows += l.rows;
    outside += l.outside;
  }
  for (const std::string& problem : problems_)
    out << ",,,,,,,,,," << CsvText("NOT RECONCILED: " + problem) << "\r\n";
  out << "TOTAL,,," << rows << ",,,,,," << outside << ',' << (ok() ? "OK" : "FAILED") << "\r\n";
}

void Reconciliation::WriteSummary(std::ostream& out) const {
  out << "Reconciliation\n";
  if (runFailed_) {
    out << "  the run failed and was rolled back: nothing was restated\n";
    out << "  overall: RUN FAILED\n";
    return;
  }
  if (lines_.empty() && problems_.empty()) {
    out << "  no amount was restated\n";
    return;
  }
  out << "  " << std::left << std::setw(36) << "table.column" << std::setw(5) << "cur" << std::right << std::setw(9)
      << "rows" << std::setw(20) << "sum after (EUR)" << std::setw(14) << "difference" << "  verdict\n";
  for (const Line& l : lines_) {
    if (l.rows == 0) continue;
    const Int difference = l.after * 10000 - l.exact;
    out << "  " << std::left << std::setw(36) << (l.table + "." + l.column) << std::setw(5) << l.currency
        << std::right << std::setw(9) << l.rows << std::setw(20) << Decimal(l.after, 4, 2) << std::setw(14)
        << Decimal(difference, 8, 4) << "  " << (l.ok() ? "OK" : "FAILED") << "\n";
  }
  for (const std::string& problem : problems_) out << "  not reconciled: " << problem << "\n";
  out << "  overall: " << (ok() ? "OK" : "FAILED") << "\n";
}

std::string CsvText(const std::string& text) {
  std::string s = text;
  if (!s.empty() && (s[0] == '=' || s[0] == '+' || s[0] == '-' || s[0] == '@' || s[0] == '\t' || s[0] == '\r'))
    s.insert(0, 1, '\'');
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

const char* AuditTrail::Header() {
  return "data source,table,key,column,old currency,before,after\r\n";
}

AuditTrail::AuditTrail(std::string file, std::map<std::string, std::string> dataSourceOfTable)
    : file_(std::move(file)), temp_(file_ + ".tmp"), dataSourceOfTable_(std::move(dataSourceOfTable)) {
  out_.open(temp_, std::ios::binary | std::ios::trunc);
  if (!out_) openError_ = errno ? errno : EIO;
  out_ << Header();
}

AuditTrail::~AuditTrail() {
  if (!finished_) {
    out_.close();
    std::remove(temp_.c_str());
  }
}

void AuditTrail::Add(const std::string& table, const std::string& key, const std::string& column,
                     const std::string& currency, const std::string& before, const std::string& after) {
  const auto ds = dataSourceOfTable_.find(table);
  out_ << CsvText(ds == dataSourceOfTable_.end() ? std::string() : ds->second) << ',' << CsvText(table) << ','
       << CsvText(key) << ',' << CsvText(column) << ',' << CsvText(currency) << ',' << before << ',' << after
       << "\r\n";
  ++lines_;
}

bool AuditTrail::Finish(bool runWentThrough, std::string& why) {
  finished_ = true;
  if (!runWentThrough) {
    out_.close();
    out_.open(temp_, std::ios::binary | std::ios::trunc);
    out_ << Header();
    lines_ = 0;
  }
  out_.flush();
  const bool written = static_cast<bool>(out_) && openError_ == 0;
  const int e = openError_ ? openError_ : errno ? errno : EIO;
  out_.close();
  if (!written || std::rename(temp_.c_str(), file_.c_str()) != 0) {
    why = std::strerror(written ? errno : e);
    std::remove(temp_.c_str());
    return false;
  }
  return true;
}

}  // namespace valtrane
