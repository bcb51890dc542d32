// The reconciliation of a conversion run (see Reconciliation.h).
#include "Reconciliation.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "ConversionRules.h"
#include "qv/decimal.h"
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

// A factor's text as digits and decimals: "1.95583" -> (195583, 5).
bool ParseFactor(const std::string& text, Int& digits, int& decimals) {
  const auto d = qv::decimal::FromLiteral(text);
  if (!d || d->digits == 0 || d->digits > static_cast<Int>(1) << 90) return false;
  digits = d->digits;
  decimals = -d->exp;
  return true;
}

// An amount in ten-thousandths: exact from a decimal text (PostgreSQL's numeric
// read as text), from the shortest decimal form of a double (an amount SQLite stores).
std::optional<Int> TenThousandths(const qv::Variant& v) {
  if (v.isNull() || v.isEmpty()) return std::nullopt;
  const auto& st = v.storage();
  std::optional<qv::decimal::Decimal> d;
  if (auto p = std::get_if<std::string>(&st)) {
    d = qv::decimal::FromText(*p);
  } else if (auto c = std::get_if<qv::Currency>(&st)) {
    return static_cast<Int>(c->scaled);
  } else {
    const double x = v.toDouble();
    if (!std::isfinite(x) || std::fabs(x) > 9.0e14) return std::nullopt;
    d = qv::decimal::FromDouble(x);
  }
  if (!d) return std::nullopt;
  return qv::decimal::Scaled(*d, 4);
}

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The primary key's columns of a table, in key order (`table` is an identifier).
std::vector<std::string> PrimaryKey(const std::string& table, Backend backend,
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

// The select list of a read: QV_KEY, the columns, and the key's columns as QV_K0 ...
std::string SelectList(const std::string& keyExpr, const std::vector<std::string>& columns, Backend backend,
                       const std::vector<std::string>& keyColumns) {
  std::string s = "SELECT " + keyExpr + " AS QV_KEY";
  for (const std::string& column : columns)
    s += backend == Backend::PostgreSQL ? ", CAST(" + column + " AS TEXT) AS " + column : ", " + column;
  for (size_t i = 0; i < keyColumns.size(); ++i)
    s += (backend == Backend::PostgreSQL ? ", CAST(" + keyColumns[i] + " AS TEXT)" : ", " + keyColumns[i]) +
         " AS QV_K" + std::to_string(i);
  return s;
}

size_t IndexOf(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return i;
  return names.size();
}

// The column a ROUND of a statement writes: "<column>=" before it, with at most
// a NULLIF( between ("AMOUNTHOMECURRENCY=NULLIF(ROUND(AMOUNTINVOICECURRENCY/...").
std::string AssignedColumn(const std::string& upper, size_t round) {
  size_t i = round;
  auto back = [&] {
    while (i > 0 && upper[i - 1] == ' ') --i;
  };
  back();
  if (i >= 7 && upper.compare(i - 7, 7, "NULLIF(") == 0) {
    i -= 7;
    back();
  }
  if (i == 0 || upper[i - 1] != '=') return {};
  --i;
  back();
  const size_t end = i;
  while (i > 0 && IsWordChar(upper[i - 1])) --i;
  return upper.substr(i, end - i);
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

const Reconciliation::TableKey* Reconciliation::KeyOf(const std::string& table, const std::vector<const char*>& ruleKey,
                                                      Backend backend, const Query& query) {
  auto found = keys_.find(table);
  if (found != keys_.end()) return found->second ? &*found->second : nullptr;
  std::vector<std::string> columns(ruleKey.begin(), ruleKey.end());
  if (columns.empty()) columns = PrimaryKey(table, backend, query);
  TableKey key;
  key.columns = columns;
  if (backend == Backend::SQLite) {
    key.expression = "rowid";
    if (key.columns.empty()) key.columns = {"rowid"};
  } else if (columns.size() == 1) {
    key.expression = "CAST(" + columns[0] + " AS TEXT)";
  } else if (!columns.empty()) {
    key.expression = "CONCAT_WS('|'";
    for (const auto& c : columns) key.expression += "," + c;
    key.expression += ")";
  }
  auto& slot = keys_[table];
  if (!key.expression.empty()) slot = std::move(key);
  return slot ? &*slot : nullptr;
}

Reconciliation::Rows Reconciliation::Read(const Query& query, const std::string& sql,
                                          const std::vector<std::string>& columns,
                                          const std::vector<std::string>& keyColumns) {
  Rows rows;
  const auto rs = query(sql);
  rows.reserve(static_cast<size_t>(std::max(rs->RecordCount(), 0)));
  std::vector<std::string> keyNames, keyLabels;
  for (size_t k = 0; k < keyColumns.size(); ++k) {
    keyNames.push_back("QV_K" + std::to_string(k));
    keyLabels.push_back((k ? " " : "") + qv::text::AsciiUpper(keyColumns[k]) + "=");
  }
  for (; !rs->IsEOF(); rs->MoveNext()) {
    Row row;
    if (trail_) {
      for (size_t k = 0; k < keyColumns.size(); ++k) {
        const qv::Variant v = rs->Value(keyNames[k]);
        row.keyText += keyLabels[k];
        if (v.isNull()) row.keyText += "NULL";
        else row.keyText += qv::text::Trim(v.toString());
      }
    }
    row.values.reserve(columns.size());
    for (const std::string& column : columns) row.values.push_back(TenThousandths(rs->Value(column)));
    auto [at, fresh] = rows.emplace(rs->Value("QV_KEY").toString(), std::move(row));
    if (!fresh) throw std::runtime_error("two rows with the key " + at->first);
  }
  return rows;
}

std::string Reconciliation::CurrencyOf(const std::string& factor, const std::string& code, bool wholeTable) {
  // The old currency: the rule's code; for a whole table the home currency; else
  // the currency seen before with the same factor.
  if (!code.empty()) {
    std::string& known = factorCurrency_[factor];
    if (known.empty()) known = code;
    else if (("/" + known + "/").find("/" + code + "/") == std::string::npos) known += "/" + code;
    return code;
  }
  if (wholeTable) return home_.empty() ? "(home)" : home_;
  auto it = factorCurrency_.find(factor);
  return it != factorCurrency_.end() ? it->second : "rate " + factor;
}

void Reconciliation::before(const std::string& sql, Backend backend, const Query& query) {
  LearnHomeCurrency(query);
  CountPartnersSwitched(sql, query);
  Statement s;
  std::vector<const char*> ruleKey;
  if (const std::optional<RuleMatch> m = MatchRuleStatement(sql)) {
    const ConversionRule& rule = *m->rule;
    s.table = rule.table;
    s.where = RuleCondition(rule, m->values);
    for (const RuleAmount& a : rule.amounts) {
      s.rate = s.rate || a.restate == Restate::Rate;
      s.amounts.push_back({a.column, a.column, m->values.factor});
    }
    std::string code = m->values.code;
    for (size_t q = 0; (q = code.find("''", q)) != std::string::npos; ++q) code.erase(q, 1);
    code = std::string(qv::text::Trim(code));
    // Rates were relative to the old home currency.
    s.currency = s.rate ? (home_.empty() ? "(home)" : home_) : CurrencyOf(s.amounts.front().factor, code, s.where.empty());
    ruleKey = rule.keyColumns;
    if (*rule.currencyColumn) s.switched = std::string(rule.currencyColumn) + "='" + m->values.euro + "'";
  } else {
    // A statement of a row-by-row step: UPDATE <table> SET ... ROUND(<column>/<factor>,2) ... WHERE ...
    const std::vector<qv::db::QuotientRounding> roundings = qv::db::QuotientRoundings(sql);
    if (roundings.empty()) return;
    const std::string upper = qv::text::AsciiUpper(sql);
    size_t p = upper.find_first_not_of(" \t\r\n");
    if (p == std::string::npos || upper.compare(p, 7, "UPDATE ") != 0) return;
    p = upper.find_first_not_of(' ', p + 7);
    size_t e = p;
    while (e < upper.size() && IsWordChar(upper[e])) ++e;
    s.table = upper.substr(p, e - p);
    if (!IsIdentifier(s.table)) return;
    const size_t where = TopLevelWhere(upper, e);
    if (where != std::string::npos) s.where = sql.substr(where + 5);
    for (const auto& r : roundings) {
      if (r.digits != "2" || (where != std::string::npos && r.begin > where)) continue;
      const std::string source = qv::text::AsciiUpper(r.column);
      std::string column = AssignedColumn(upper, r.begin);
      if (!IsIdentifier(source)) continue;
      if (!IsIdentifier(column)) column = source;
      s.amounts.push_back({column, source, r.divisor});
    }
    if (s.amounts.empty()) return;
    s.currency = CurrencyOf(s.amounts.front().factor, "", s.where.empty());
  }
  const std::string table = s.table;
  try {
    if (!KeyOf(table, ruleKey, backend, query)) {
      problems_.push_back(table + ": no primary key to tell its rows apart");
      return;
    }
    // Rates are counted always but listed only in a trail.
    if (s.rate && !trail_ && !summarizing_) return;
    const bool bySelf = !ruleKey.empty() || s.where.empty();
    Batched(std::move(s), bySelf, backend, query);
  } catch (const std::exception& e) {
    problems_.push_back(table + ": " + e.what());
  }
}

void Reconciliation::after(const std::string&, Backend, const Query&) {}

// Statements join the batch of their table and step; what they changed is read
// when the step settles. A statement of a rule (or of a whole table) has its
// rows read now, by its own condition. The statements of a row-by-row step have
// the table read whole when the first of them comes (and again for columns it
// had not read: no statement of the batch wrote those), and their rows picked
// by their own conditions when the step settles.
void Reconciliation::Batched(Statement s, bool bySelf, Backend backend, const Query& query) {
  std::vector<std::string> columns;
  for (const Amount& a : s.amounts)
    for (const std::string* c : {&a.column, &a.source})
      if (IndexOf(columns, *c) == columns.size()) columns.push_back(*c);
  if (batch_ && (batch_->table != s.table || batch_->bySelf != bySelf || (bySelf && batch_->columns != columns)))
    settle();
  if (!batch_) {
    batch_.emplace();
    batch_->table = s.table;
    batch_->bySelf = bySelf;
    batch_->backend = backend;
    batch_->query = query;
    batch_->key = *KeyOf(s.table, {}, backend, query);
    if (bySelf) batch_->columns = columns;
  }
  Batch& b = *batch_;
  if (bySelf) {
    std::string select = SelectList(b.key.expression, b.columns, backend, b.key.columns) + " FROM " + b.table;
    if (!s.where.empty()) select += " WHERE " + s.where;
    b.rows.push_back(Read(query, select, b.columns, b.key.columns));
    b.statements.push_back(std::move(s));
    return;
  }
  std::vector<std::string> missing;
  for (const std::string& c : columns)
    if (IndexOf(b.columns, c) == b.columns.size()) missing.push_back(c);
  if (!missing.empty()) {
    const bool first = b.columns.empty();
    const std::vector<std::string> keyColumns = first ? b.key.columns : std::vector<std::string>();
    Rows read = Read(query, SelectList(b.key.expression, missing, backend, keyColumns) + " FROM " + b.table, missing,
                     keyColumns);
    if (first) {
      b.snapshot = std::move(read);
    } else {
      for (auto& [key, row] : b.snapshot) {
        auto found = read.find(key);
        for (size_t m = 0; m < missing.size(); ++m)
          row.values.push_back(found == read.end() ? std::nullopt : found->second.values[m]);
      }
    }
    b.columns.insert(b.columns.end(), missing.begin(), missing.end());
  }
  b.statements.push_back(std::move(s));
}

void Reconciliation::settle() {
  if (!batch_) return;
  Batch b = std::move(*batch_);
  batch_.reset();
  if (b.statements.empty()) return;  // its first statement's rows could not be read
  const Backend backend = b.backend;
  std::vector<Rows> now(b.statements.size());
  try {
    if (b.bySelf) {
      // What the statements' rows became: the rows their currency switched to
      // the euro picks, then by their keys those it did not pick (or the whole
      // table for many).
      std::unordered_set<std::string> restated;
      for (const Rows& rows : b.rows)
        for (const auto& row : rows)
          if (!restated.insert(row.first).second)
            throw std::runtime_error("a row was restated by more than one statement");
      Rows after;
      const std::string select = SelectList(b.key.expression, b.columns, backend, {}) + " FROM " + b.table;
      auto read = [&](const std::string& sql) {
        for (auto& row : Read(b.query, sql, b.columns, {}))
          if (restated.count(row.first)) after.insert(std::move(row));
      };
      std::vector<std::string> keys;
      const std::string& switched = b.statements.front().switched;
      bool bySwitch = !switched.empty();
      for (const Statement& st : b.statements) bySwitch = bySwitch && st.switched == switched;
      if (bySwitch) read(select + " WHERE " + switched);
      for (const std::string& key : restated)
        if (!after.count(key)) keys.push_back(key);
      std::sort(keys.begin(), keys.end());
      if (keys.size() > kListedKeysMax) {
        read(select);
      } else if (!keys.empty()) {
        // A key of one column is looked up through that column itself, so that
        // its index serves; as numbers when every key is one.
        std::string lookup = b.key.expression;
        bool numbers = backend == Backend::SQLite;
        if (backend == Backend::PostgreSQL && b.key.columns.size() == 1 &&
            lookup == "CAST(" + b.key.columns[0] + " AS TEXT)") {
          lookup = b.key.columns[0];
          numbers = true;
          for (const std::string& key : keys)
            if (key.empty() || key.find_first_not_of("0123456789") != std::string::npos) numbers = false;
          if (!numbers) lookup = b.key.expression;
        }
        std::string list;
        for (size_t n = 0; n < keys.size(); ++n) {
          list += (list.empty() ? "" : ",") + (numbers ? keys[n] : Quoted(keys[n]));
          if ((n + 1) % kKeysPerQuery == 0 || n + 1 == keys.size()) {
            read(select + " WHERE " + lookup + " IN (" + list + ")");
            list.clear();
          }
        }
      }
      for (size_t i = 0; i < b.statements.size(); ++i) {
        std::vector<std::string> order;
        order.reserve(b.rows[i].size());
        for (const auto& row : b.rows[i]) order.push_back(row.first);
        std::sort(order.begin(), order.end());
        Restated(b.statements[i], b.columns, b.rows[i], order, after);
      }
      return;
    }
    // Each statement's rows as they are now, by the statement's own condition:
    // the columns of its rows' keys are none that it writes.
    constexpr size_t kStatementsPerQuery = 250;  // SQLite takes at most 500 in one compound SELECT
    const std::string list = SelectList(b.key.expression, b.columns, backend, {}).substr(7);
    for (size_t first = 0; first < b.statements.size(); first += kStatementsPerQuery) {
      std::string sql;
      const size_t last = std::min(first + kStatementsPerQuery, b.statements.size());
      for (size_t i = first; i < last; ++i)
        sql += (i == first ? "SELECT " : " UNION ALL SELECT ") + std::to_string(i) + " AS QV_STATEMENT, " + list +
               " FROM " + b.table + " WHERE (" + b.statements[i].where + ")";
      const auto rs = b.query(sql);
      for (; !rs->IsEOF(); rs->MoveNext()) {
        const size_t i = static_cast<size_t>(rs->Value("QV_STATEMENT").toLong());
        Row row;
        for (const std::string& column : b.columns) row.values.push_back(TenThousandths(rs->Value(column)));
        if (i < now.size()) now[i].emplace(rs->Value("QV_KEY").toString(), std::move(row));
      }
    }
  } catch (const std::exception& e) {
    problems_.push_back(b.table + ": " + e.what());
    return;
  }
  // A row that two statements restated: what it was between them is not known.
  std::unordered_map<std::string, size_t> restatedBy;
  for (size_t i = 0; i < now.size(); ++i) {
    for (const auto& row : now[i]) {
      if (!restatedBy.emplace(row.first, i).second) {
        problems_.push_back(b.table + ": a row was restated by more than one statement");
        return;
      }
    }
  }
  for (size_t i = 0; i < b.statements.size(); ++i) {
    std::vector<std::string> order;
    for (const auto& row : now[i])
      if (b.snapshot.count(row.first)) order.push_back(row.first);  // else a row that was not there before
    std::sort(order.begin(), order.end());
    Restated(b.statements[i], b.columns, b.snapshot, order, now[i]);
  }
}

void Reconciliation::SetRunFailed() {
  runFailed_ = true;
  batch_.reset();
}

void Reconciliation::Finish() {
  if (batch_)
    problems_.push_back(batch_->table + ": what " + std::to_string(batch_->statements.size()) +
                        " statements changed was not read before the run ended");
  batch_.reset();
}

// The trail row by row (in the order of their keys' texts), each row's restated
// columns together; then the reconciliation's lines.
void Reconciliation::Restated(const Statement& s, const std::vector<std::string>& columns, const Rows& before,
                              const std::vector<std::string>& order, const Rows& after) {
  struct Place {
    size_t column, source;
  };
  std::vector<Place> places;
  for (const Amount& a : s.amounts) places.push_back({IndexOf(columns, a.column), IndexOf(columns, a.source)});
  std::vector<const Row*> rows, now;
  rows.reserve(order.size());
  now.reserve(order.size());
  for (const std::string& key : order) {
    rows.push_back(&before.at(key));
    const auto found = after.find(key);
    now.push_back(found == after.end() ? nullptr : &found->second);
  }
  if (trail_) {
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < s.amounts.size(); ++c) {
        if (!rows[r]->values[places[c].source]) continue;
        const std::optional<Int>& was = rows[r]->values[places[c].column];
        const std::optional<Int> n = now[r] ? now[r]->values[places[c].column] : std::nullopt;
        trail_->Add(s.table, rows[r]->keyText, s.amounts[c].column, s.currency,
                    was ? qv::decimal::Text(*was, 4, 4) : std::string(),
                    n ? qv::decimal::Text(*n, 4, s.rate ? 4 : 2) : std::string());
      }
    }
  }
  if (s.rate) {
    for (const Row* row : rows)
      for (const Place& p : places) ratesRestated_ += row->values[p.source] ? 1 : 0;
    return;
  }
  for (size_t c = 0; c < s.amounts.size(); ++c) {
    Int F = 0;
    int k = 0;
    if (!ParseFactor(s.amounts[c].factor, F, k)) {
      problems_.push_back(s.table + "." + s.amounts[c].column + ": factor " + s.amounts[c].factor + " not read");
      continue;
    }
    const Int scale = qv::decimal::Pow10(k);
    Line& line = lineFor(s.table, s.amounts[c].column, s.currency);
    Int sumBefore = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      const std::optional<Int>& was = rows[r]->values[places[c].source];
      if (!was) continue;
      const Int a = *was;
      const std::optional<Int> n = now[r] ? now[r]->values[places[c].column] : std::nullopt;
      ++line.rows;
      sumBefore += a;
      line.before += a;
      if (!n) {
        ++line.outside;  // an amount that vanished was not restated
        continue;
      }
      line.after += *n;
      // |n/10^4 - (a/10^4)/(F/10^k)| <= 1/200, in integers.
      const Int deviation = *n * F - a * scale;
      if ((deviation < 0 ? -deviation : deviation) > 50 * F) ++line.outside;
    }
    line.exact += qv::decimal::DivRound(sumBefore * scale * 10000, F);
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
    const Int scale = qv::decimal::Pow10(k);
    ++line.rows;
    line.before += *old;
    line.after += *now;
    line.exact += qv::decimal::DivRound(*old * scale * 10000, F);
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
        << qv::decimal::Text(l.before, 4, 4) << ',' << qv::decimal::Text(l.after, 4, 2) << ',' << qv::decimal::Text(l.exact, 8, 8) << ','
        << qv::decimal::Text(difference, 8, 8) << ',' << qv::decimal::Text(static_cast<Int>(l.rows) * l.halfUnit, 4, 3) << ',' << l.outside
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
        << std::right << std::setw(9) << l.rows << std::setw(20) << qv::decimal::Text(l.after, 4, 2) << std::setw(14)
        << qv::decimal::Text(difference, 8, 4) << "  " << (l.ok() ? "OK" : "FAILED") << "\n";
  }
  for (const std::string& problem : problems_) out << "  not reconciled: " << problem << "\n";
  out << "  overall: " << (ok() ? "OK" : "FAILED") << "\n";
}

std::string CsvText(const std::string& text) {
  if (!text.empty() && text[0] != '=' && text[0] != '+' && text[0] != '-' && text[0] != '@' && text[0] != '\t' &&
      text[0] != '\r' && text.find_first_of(",\"\r\n") == std::string::npos)
    return text;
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
  // A step writes many lines of one table, column and currency: their cells are made once.
  if (tableCells_.empty() || table != table_) {
    const auto ds = dataSourceOfTable_.find(table);
    table_ = table;
    tableCells_ = CsvText(ds == dataSourceOfTable_.end() ? std::string() : ds->second) + ',' + CsvText(table) + ',';
  }
  if (columnCell_.empty() || column != column_) {
    column_ = column;
    columnCell_ = ',' + CsvText(column) + ',';
  }
  if (currencyCell_.empty() || currency != currency_) {
    currency_ = currency;
    currencyCell_ = CsvText(currency) + ',';
  }
  buffer_ += tableCells_;
  buffer_ += CsvText(key);
  buffer_ += columnCell_;
  buffer_ += currencyCell_;
  buffer_ += before;
  buffer_ += ',';
  buffer_ += after;
  buffer_ += "\r\n";
  if (buffer_.size() >= (1u << 20)) {
    out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    buffer_.clear();
  }
  ++lines_;
}

bool AuditTrail::Finish(bool runWentThrough, std::string& why) {
  finished_ = true;
  if (runWentThrough) out_.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  buffer_.clear();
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
