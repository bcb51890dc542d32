// The reconciliation of a conversion run (see Reconciliation.h).
#include "Reconciliation.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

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
  // The statements of a row-by-row step come one per row, all to the same line.
  if (lastLine_ < lines_.size()) {
    const Line& last = lines_[lastLine_];
    if (last.table == table && last.column == column && last.currency == currency) return lines_[lastLine_];
  }
  const auto key = std::make_tuple(table, column, currency);
  auto it = index_.find(key);
  if (it != index_.end()) {
    lastLine_ = it->second;
    return lines_[it->second];
  }
  index_.emplace(key, lines_.size());
  lastLine_ = lines_.size();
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
  // Only an UPDATE of the currencies, partners or offices: others are passed at a glance.
  const std::string_view trimmed = qv::text::Trim(sql);
  bool candidate = false;
  for (const char* head : {"UPDATE CURRENCY ", "UPDATE BUSINESSPARTNER ", "UPDATE OFFICE "}) {
    const std::string_view h(head);
    candidate = candidate || (trimmed.size() >= h.size() && qv::text::EqualsNoCase(trimmed.substr(0, h.size()), h));
  }
  if (!candidate) return;
  const std::string text(trimmed);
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

namespace {

// An amount in ten-thousandths from a cell as the database gives it, as
// TenThousandths reads the same value from a result set: an integer or a real
// (SQLite) by the shortest decimal form of its double, a text (PostgreSQL's
// numeric) exactly.
std::optional<Int> CellAmount(const qv::db::ScanRow& row, size_t i) {
  switch (row.kind(i)) {
    case qv::db::ScanRow::Kind::Null:
      return std::nullopt;
    case qv::db::ScanRow::Kind::Integer: {
      const int64_t n = row.integer(i);
      if (n > 900000000000000 || n < -900000000000000) return std::nullopt;
      return static_cast<Int>(n) * 10000;
    }
    case qv::db::ScanRow::Kind::Real: {
      const double x = row.real(i);
      if (!std::isfinite(x) || std::fabs(x) > 9.0e14) return std::nullopt;
      // Below 10^11 two amounts a ten-thousandth apart are different doubles:
      // when n / 10^4 reads back as x, n is the shortest form's value (the
      // division of two exact doubles rounds once, as reading a text does).
      if (std::fabs(x) < 1.0e11) {
        const int64_t n = std::llround(x * 10000.0);
        if (static_cast<double>(n) / 10000.0 == x) return static_cast<Int>(n);
      }
      const auto d = qv::decimal::FromDouble(x);
      if (!d) return std::nullopt;
      return qv::decimal::Scaled(*d, 4);
    }
    case qv::db::ScanRow::Kind::Text: {
      const auto d = qv::decimal::FromText(row.text(i));
      if (!d) return std::nullopt;
      return qv::decimal::Scaled(*d, 4);
    }
  }
  return std::nullopt;
}

// A cell's text, as a result set's value reads as text.
void AppendCell(std::string& out, const qv::db::ScanRow& row, size_t i) {
  switch (row.kind(i)) {
    case qv::db::ScanRow::Kind::Null:
      out += "NULL";
      return;
    case qv::db::ScanRow::Kind::Integer: {
      char digits[24];
      const auto r = std::to_chars(digits, digits + sizeof digits, row.integer(i));
      out.append(digits, r.ptr);
      return;
    }
    case qv::db::ScanRow::Kind::Real:
      out += qv::Variant(row.real(i)).toString();
      return;
    case qv::db::ScanRow::Kind::Text:
      out += qv::text::Trim(row.text(i));
      return;
  }
}

size_t HashOf(std::string_view key) { return std::hash<std::string_view>()(key); }

}  // namespace

std::string_view Reconciliation::RowSet::key(size_t row) const {
  const size_t begin = row ? keyEnd_[row - 1] : 0;
  return std::string_view(keys_).substr(begin, keyEnd_[row] - begin);
}

std::string_view Reconciliation::RowSet::keyText(size_t row) const {
  if (keyTextEnd_.empty()) return {};
  const size_t begin = row ? keyTextEnd_[row - 1] : 0;
  return std::string_view(keyTexts_).substr(begin, keyTextEnd_[row] - begin);
}

// The slot of `key`: where it stands, or the free slot where it would go.
size_t Reconciliation::RowSet::slot(std::string_view key, size_t hash) const {
  const size_t mask = index_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask)
    if (index_[i] == 0 || this->key(index_[i] - 1) == key) return i;
}

size_t Reconciliation::RowSet::find(std::string_view key) const {
  if (index_.empty()) return npos;
  const uint32_t at = index_[slot(key, HashOf(key))];
  return at ? at - 1 : npos;
}

void Reconciliation::RowSet::grow() {
  std::vector<uint32_t> old = std::move(index_);
  index_.assign(old.empty() ? 64 : old.size() * 2, 0);
  for (uint32_t at : old)
    if (at) {
      const std::string_view k = key(at - 1);
      index_[slot(k, HashOf(k))] = at;
    }
}

bool Reconciliation::RowSet::add(std::string_view key, std::string_view keyText,
                                 const std::optional<Int128>* values) {
  if ((size() + 1) * 2 > index_.size()) grow();
  const size_t at = slot(key, HashOf(key));
  if (index_[at]) return false;
  if (size() >= UINT32_MAX - 1) throw std::runtime_error("too many rows to read");
  keys_.append(key);
  keyEnd_.push_back(keys_.size());
  if (!keyText.empty() || !keyTextEnd_.empty()) {
    keyTextEnd_.resize(keyEnd_.size() - 1, 0);  // rows before without a text
    keyTexts_.append(keyText);
    keyTextEnd_.push_back(keyTexts_.size());
  }
  values_.insert(values_.end(), values, values + width_);
  index_[at] = static_cast<uint32_t>(size());
  return true;
}

Reconciliation::RowSet Reconciliation::RowSet::widened(const RowSet& more) const {
  RowSet out(width_ + more.width_);
  std::vector<std::optional<Int128>> values(out.width_);
  for (size_t r = 0; r < size(); ++r) {
    std::copy(this->values(r), this->values(r) + width_, values.begin());
    const size_t found = more.find(key(r));
    for (size_t m = 0; m < more.width_; ++m)
      values[width_ + m] = found == npos ? std::nullopt : more.values(found)[m];
    out.add(key(r), keyText(r), values.data());
  }
  return out;
}

size_t Reconciliation::RowidIndex::slot(int64_t rowid) const {
  const size_t mask = slots_.size() - 1;
  // Rowids come in runs, mostly rising: by their own low bits they take
  // neighbouring slots.
  for (size_t i = static_cast<size_t>(rowid) & mask;; i = (i + 1) & mask)
    if (slots_[i].second == kFree || slots_[i].first == rowid) return i;
}

bool Reconciliation::RowidIndex::insert(int64_t rowid, uint64_t value) {
  if ((count_ + 1) * 2 > slots_.size()) {
    std::vector<std::pair<int64_t, uint64_t>> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, {0, kFree});
    for (const auto& entry : old)
      if (entry.second != kFree) slots_[slot(entry.first)] = entry;
  }
  auto& entry = slots_[slot(rowid)];
  if (entry.second != kFree) return false;
  entry = {rowid, value};
  ++count_;
  return true;
}

void Reconciliation::RowidIndex::clear() {
  std::fill(slots_.begin(), slots_.end(), std::pair<int64_t, uint64_t>{0, kFree});
  count_ = 0;
}

const uint64_t* Reconciliation::RowidIndex::find(int64_t rowid) const {
  if (slots_.empty()) return nullptr;
  const auto& entry = slots_[slot(rowid)];
  return entry.second == kFree ? nullptr : &entry.second;
}

void Reconciliation::Read(const Query& query, const std::string& sql, const std::vector<std::string>& keyColumns,
                          RowSet& into, const std::function<bool(std::string_view key)>& keep) {
  std::vector<std::string> keyLabels;
  if (trail_)
    for (size_t k = 0; k < keyColumns.size(); ++k)
      keyLabels.push_back((k ? " " : "") + qv::text::AsciiUpper(keyColumns[k]) + "=");
  const size_t width = into.width();
  std::vector<std::optional<Int>> values(width);
  std::string key, keyText;
  query.scan(sql, [&](const qv::db::ScanRow& row) {
    if (row.size() < 1 + width + keyColumns.size()) throw std::runtime_error("a read gave too few columns");
    key.clear();
    AppendCell(key, row, 0);
    if (keep && !keep(key)) return;
    keyText.clear();
    for (size_t k = 0; k < keyLabels.size(); ++k) {
      keyText += keyLabels[k];
      AppendCell(keyText, row, 1 + width + k);
    }
    for (size_t c = 0; c < width; ++c) values[c] = CellAmount(row, 1 + c);
    // A row kept already (by an earlier read of the same rows) stays as it was read first.
    if (!into.add(key, keyText, values.data()) && !keep) throw std::runtime_error("two rows with the key " + key);
  });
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

// A statement whose after() never came failed; SQLite undid what it changed.
// What it had told of restated rows is then not what they are.
void Reconciliation::EndFailedStatement() {
  if (statementOpen_ && changedInStatement_ && batch_ && batch_->isTold && batch_->lost.empty())
    batch_->lost = "a statement that changed restated rows failed: what they became is not known";
  statementOpen_ = false;
  changedInStatement_ = false;
}

void Reconciliation::before(const std::string& sql, Backend backend, const Query& query) {
  EndFailedStatement();
  statementOpen_ = true;
  running_ = static_cast<size_t>(-1);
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

void Reconciliation::after(const std::string&, Backend, const Query&) {
  running_ = static_cast<size_t>(-1);
  statementOpen_ = false;
  changedInStatement_ = false;
}

const std::vector<std::string>& Reconciliation::ColumnsOf(const std::string& table, const Query& query) {
  auto found = tableColumns_.find(table);
  if (found != tableColumns_.end()) return found->second;
  std::vector<std::string> columns;
  const auto rs = query("SELECT name AS N FROM pragma_table_info(" + Quoted(table) + ") ORDER BY cid");
  for (; !rs->IsEOF(); rs->MoveNext()) columns.push_back(qv::text::AsciiUpper(rs->Value("N").toString()));
  return tableColumns_[table] = std::move(columns);
}

// A row a statement of a told batch changed: the running statement's own
// change restates it (its values before and after); any later change of a
// restated row (a trigger, a later statement of the step) is what it became.
void Reconciliation::changed(const qv::db::RowChange& change) {
  if (!batch_ || !batch_->isTold) return;
  Batch& b = *batch_;
  // A table is named by the same text every time: it is compared without case once.
  const std::string_view table = change.table();
  if (table != b.changedTable) {
    b.changedTable = table;
    b.changedTableIsOurs = qv::text::EqualsNoCase(table, b.table);
  }
  if (!b.changedTableIsOurs) return;
  try {
    using Op = qv::db::RowChange::Op;
    const Op op = change.op();
    if (op == Op::Update && change.depth() == 0 && running_ < b.told.size()) {
      changedInStatement_ = true;
      Batch::Told& t = b.told[running_];
      const size_t row = b.rowids.size();
      if (!b.restated.insert(change.rowid(), row)) {
        b.twice = true;
        return;
      }
      b.rowids.push_back(change.rowid());
      b.statementOf.push_back(running_);
      b.valuesAt.push_back(b.was.size());
      ++t.rows;
      for (size_t n : t.numbers) b.was.push_back(CellAmount(change.before(), n));
      const bool stays = change.newRowid() == change.rowid();
      for (size_t n : t.numbers) b.now.push_back(stays ? CellAmount(change.after(), n) : std::nullopt);
      if (trail_) {
        for (size_t k = 0; k < b.keyNumbers.size(); ++k) {
          b.keyTexts += b.keyLabels[k];
          if (b.keyNumbers[k] != RowSet::npos) {
            AppendCell(b.keyTexts, change.before(), b.keyNumbers[k]);
          } else {
            char digits[24];
            b.keyTexts.append(digits, std::to_chars(digits, digits + sizeof digits, change.rowid()).ptr);
          }
        }
        b.keyTextEnd.push_back(b.keyTexts.size());
      }
      return;
    }
    const uint64_t* at = b.restated.find(change.rowid());
    if (!at) return;
    changedInStatement_ = true;
    const std::vector<size_t>& numbers = b.told[b.statementOf[*at]].numbers;
    std::optional<Int>* now = b.now.data() + b.valuesAt[*at];
    // A row deleted, or moved to another rowid, is not where it was.
    const bool gone = op == Op::Delete || (op == Op::Update && change.newRowid() != change.rowid());
    for (size_t c = 0; c < numbers.size(); ++c) now[c] = gone ? std::nullopt : CellAmount(change.after(), numbers[c]);
  } catch (const std::exception& e) {
    if (b.lost.empty()) b.lost = e.what();
  }
}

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
  if (query.tellsChanges()) {
    // The session tells what the statement changes: nothing is read.
    if (batch_ && (batch_->table != s.table || !batch_->isTold)) settle();
    const std::vector<std::string>& tableColumns = ColumnsOf(s.table, query);
    auto numberOf = [&](const std::string& column) {
      const size_t n = IndexOf(tableColumns, qv::text::AsciiUpper(column));
      if (n == tableColumns.size()) throw std::runtime_error("no column " + column);
      return n;
    };
    if (!batch_) {
      Batch b;
      ReuseToldArrays(b);
      b.table = s.table;
      b.isTold = true;
      b.backend = backend;
      b.query = query;
      b.key = *KeyOf(s.table, {}, backend, query);
      for (size_t k = 0; k < b.key.columns.size(); ++k) {
        const std::string& c = b.key.columns[k];
        b.keyNumbers.push_back(qv::text::EqualsNoCase(c, "rowid") ? RowSet::npos : numberOf(c));
        b.keyLabels.push_back((k ? " " : "") + qv::text::AsciiUpper(c) + "=");
      }
      batch_.emplace(std::move(b));
    }
    Batch::Told t;
    for (const std::string& c : columns) t.numbers.push_back(numberOf(c));
    t.columns = columns;
    t.firstRow = batch_->rowids.size();
    running_ = batch_->statements.size();
    batch_->told.push_back(std::move(t));
    batch_->statements.push_back(std::move(s));
    return;
  }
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
    RowSet rows(b.columns.size());
    Read(query, select, b.key.columns, rows);
    b.rows.push_back(std::move(rows));
    b.statements.push_back(std::move(s));
    return;
  }
  std::vector<std::string> missing;
  for (const std::string& c : columns)
    if (IndexOf(b.columns, c) == b.columns.size()) missing.push_back(c);
  if (!missing.empty()) {
    const bool first = b.columns.empty();
    const std::vector<std::string> keyColumns = first ? b.key.columns : std::vector<std::string>();
    RowSet read(missing.size());
    Read(query, SelectList(b.key.expression, missing, backend, keyColumns) + " FROM " + b.table, keyColumns, read);
    b.snapshot = first ? std::move(read) : b.snapshot.widened(read);
    b.columns.insert(b.columns.end(), missing.begin(), missing.end());
  }
  b.statements.push_back(std::move(s));
}

void Reconciliation::ReuseToldArrays(Batch& into) {
  if (!settledTold_) return;
  Batch& from = *settledTold_;
  auto take = [](auto& source, auto& target) {
    target.swap(source);
    target.clear();
  };
  take(from.rowids, into.rowids);
  take(from.statementOf, into.statementOf);
  take(from.valuesAt, into.valuesAt);
  take(from.keyTextEnd, into.keyTextEnd);
  take(from.was, into.was);
  take(from.now, into.now);
  take(from.keyTexts, into.keyTexts);
  into.restated = std::move(from.restated);
  into.restated.clear();
  settledTold_.reset();
}

namespace {

// Row numbers of `rows` in the order of their keys' texts.
template <class RowsOf>
void SortByKey(std::vector<size_t>& order, const RowsOf& rows) {
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return rows.key(a) < rows.key(b); });
}

// Row numbers in the order of their rowids' texts ("10" before "9"), as
// SortByKey orders keys that are rowids.
void SortByRowidText(std::vector<size_t>& order, const std::vector<int64_t>& rowids) {
  if (order.size() < 2) return;
  // A number of d digits compares as text as its digits left-aligned in 19
  // places, the shorter first where those are equal ("1" before "10"); a
  // negative one by its text.
  struct Key {
    uint64_t aligned;
    int digits;
    size_t row;
  };
  std::vector<Key> keys;
  keys.reserve(order.size());
  bool negative = false;
  for (size_t r : order) {
    negative = negative || rowids[r] < 0;
    uint64_t v = static_cast<uint64_t>(rowids[r]);
    int digits = 1;
    for (uint64_t x = v; x >= 10; x /= 10) ++digits;
    for (int d = digits; d < 19; ++d) v *= 10;
    keys.push_back({v, digits, r});
  }
  if (negative) {
    std::sort(order.begin(), order.end(),
              [&](size_t a, size_t b) { return std::to_string(rowids[a]) < std::to_string(rowids[b]); });
    return;
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    return a.aligned != b.aligned ? a.aligned < b.aligned : a.digits < b.digits;
  });
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].row;
}

// A condition "<column> = <literal>": the column (upper case) and the
// literal's value, a whole number or a text in single quotes (doubled quotes
// undone). None for any other condition.
struct ColumnEquals {
  std::string column, value;
  bool quoted = false;
};

std::optional<ColumnEquals> ParseColumnEquals(const std::string& where) {
  const size_t n = where.size();
  size_t i = 0;
  auto blank = [&] {
    while (i < n && std::isspace(static_cast<unsigned char>(where[i]))) ++i;
  };
  blank();
  const size_t start = i;
  while (i < n && IsWordChar(where[i])) ++i;
  ColumnEquals c;
  c.column = qv::text::AsciiUpper(where.substr(start, i - start));
  if (!IsIdentifier(c.column)) return std::nullopt;
  blank();
  if (i >= n || where[i] != '=') return std::nullopt;
  ++i;
  blank();
  if (i < n && where[i] == '\'') {
    c.quoted = true;
    for (++i;; ++i) {
      if (i >= n || where[i] == '\\') return std::nullopt;  // open, or an escape the server may read
      if (where[i] != '\'') {
        c.value += where[i];
      } else if (i + 1 < n && where[i + 1] == '\'') {
        c.value += '\'';
        ++i;
      } else {
        ++i;
        break;
      }
    }
  } else {
    const size_t from = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(where[i]))) ++i;
    if (i == from || (i < n && (IsWordChar(where[i]) || where[i] == '.'))) return std::nullopt;
    c.value = where.substr(from, i - from);
  }
  blank();
  if (i != n) return std::nullopt;
  return c;
}

// How a PostgreSQL column's values equal a literal, as their texts
// (CAST(<column> AS TEXT)) compare: 'i' a whole number (smallint, integer,
// bigint): the number's text; 't' a text or varchar of a deterministic
// collation: byte for byte; 'c' a character(n): without trailing blanks.
// 0 for any other type, or a column the table lacks.
char ColumnMatch(std::map<std::string, char>& known, const std::string& table, const std::string& column,
                 const qv::db::StatementWatcher::Query& query) {
  const std::string name = table + "." + column;
  if (auto found = known.find(name); found != known.end()) return found->second;
  char match = 0;
  const auto rs = query(
      "SELECT t.typname AS T, CASE WHEN c.collisdeterministic IS FALSE THEN 'N' ELSE 'Y' END AS D "
      "FROM pg_attribute a JOIN pg_type t ON t.oid = a.atttypid LEFT JOIN pg_collation c ON c.oid = a.attcollation "
      "WHERE a.attrelid = to_regclass(" + Quoted(qv::text::AsciiLower(table)) + ") AND a.attname = " +
      Quoted(qv::text::AsciiLower(column)) + " AND a.attnum > 0 AND NOT a.attisdropped");
  if (!rs->IsEOF()) {
    const std::string type = rs->Value("T").toString();
    const bool deterministic = rs->Value("D").toString() == "Y";
    if (type == "int2" || type == "int4" || type == "int8") match = 'i';
    else if ((type == "text" || type == "varchar") && deterministic) match = 't';
    else if (type == "bpchar" && deterministic) match = 'c';
  }
  return known[name] = match;
}

// The text of the column's value in the rows that "<column> = <literal>"
// picks, by how the column compares (ColumnMatch); none where that is not
// certain, and the condition is then read as it stands.
std::optional<std::string> MatchedText(const ColumnEquals& c, char match) {
  if (match == 'i') {
    std::string_view digits = c.value;
    const bool negative = c.quoted && !digits.empty() && digits[0] == '-';
    if (negative) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    return (negative && digits != "0" ? "-" : "") + std::string(digits);
  }
  if (!c.quoted) return std::nullopt;
  if (match == 't') return c.value;
  if (match == 'c') return c.value.substr(0, c.value.find_last_not_of(' ') + 1);
  return std::nullopt;
}

}  // namespace

// The statements of a row-by-row step pick their rows by a column that they
// do not write ("BUDGETCODE='..'", "INVOICELINEID = n"): the rows of all of
// them are read together, by the list of those values (or the whole table
// when they are many against its rows), and each row goes to the statements
// whose value its column holds. One query where a condition each would be
// planned by the server, a compound SELECT per 250 statements.
void Reconciliation::ReadByColumnValue(const Batch& b, std::vector<RowSet>& now, std::vector<size_t>& rest) {
  struct Picked {
    char match = 0;
    std::unordered_map<std::string, std::vector<size_t>> statementsOf;  // the column's text -> statements
  };
  std::map<std::string, Picked> byColumn;
  for (size_t i = 0; i < b.statements.size(); ++i) {
    const std::optional<ColumnEquals> c = ParseColumnEquals(b.statements[i].where);
    const char match = c ? ColumnMatch(columnMatches_, b.table, c->column, b.query) : 0;
    const std::optional<std::string> text = c ? MatchedText(*c, match) : std::nullopt;
    if (!text) {
      rest.push_back(i);
      continue;
    }
    Picked& p = byColumn[c->column];
    p.match = match;
    p.statementsOf[*text].push_back(i);
  }
  const std::string list = SelectList(b.key.expression, b.columns, b.backend, {}).substr(7);
  std::vector<std::optional<Int>> values(b.columns.size());
  std::string key, value;
  for (const auto& [column, p] : byColumn) {
    const std::string select = "SELECT CAST(" + column + " AS TEXT) AS QV_VALUE, " + list + " FROM " + b.table;
    auto take = [&](const qv::db::ScanRow& row) {
      if (row.size() < 2 + values.size()) throw std::runtime_error("a read gave too few columns");
      if (row.kind(0) != qv::db::ScanRow::Kind::Text) return;
      value.assign(row.text(0));
      const auto found = p.statementsOf.find(value);
      if (found == p.statementsOf.end()) return;
      key.clear();
      AppendCell(key, row, 1);
      for (size_t c = 0; c < values.size(); ++c) values[c] = CellAmount(row, 2 + c);
      for (size_t i : found->second) now[i].add(key, {}, values.data());
    };
    if (p.statementsOf.size() * 8 >= b.snapshot.size()) {
      b.query.scan(select, take);
      continue;
    }
    std::string in;
    size_t listed = 0;
    for (const auto& entry : p.statementsOf) {
      if (!in.empty()) in += ',';
      in += p.match == 'i' ? entry.first : Quoted(entry.first);
      if (++listed % kKeysPerQuery == 0 || listed == p.statementsOf.size()) {
        b.query.scan(select + " WHERE " + column + " IN (" + in + ")", take);
        in.clear();
      }
    }
  }
}

void Reconciliation::settle() {
  EndFailedStatement();
  if (!batch_) return;
  Batch b = std::move(*batch_);
  batch_.reset();
  if (b.statements.empty()) return;  // its first statement's rows could not be read
  const Backend backend = b.backend;
  if (b.isTold) {
    if (!b.lost.empty()) {
      problems_.push_back(b.table + ": " + b.lost);
    } else if (b.twice) {
      problems_.push_back(b.table + ": a row was restated by more than one statement");
    } else {
      std::vector<size_t> order;
      std::vector<const std::optional<Int>*> was, now;
      std::vector<std::string_view> keyTexts;
      for (size_t i = 0; i < b.statements.size(); ++i) {
        const Batch::Told& t = b.told[i];
        order.resize(t.rows);
        for (size_t r = 0; r < t.rows; ++r) order[r] = t.firstRow + r;
        SortByRowidText(order, b.rowids);
        was.clear();
        now.clear();
        keyTexts.clear();
        for (size_t r : order) {
          was.push_back(b.was.data() + b.valuesAt[r]);
          now.push_back(b.now.data() + b.valuesAt[r]);
          if (!b.keyTextEnd.empty()) {
            const size_t begin = r ? b.keyTextEnd[r - 1] : 0;
            keyTexts.push_back(std::string_view(b.keyTexts).substr(begin, b.keyTextEnd[r] - begin));
          } else {
            keyTexts.emplace_back();
          }
        }
        Restated(b.statements[i], t.columns, was, now, keyTexts);
      }
    }
    settledTold_ = std::move(b);
    return;
  }
  std::vector<RowSet> now;
  try {
    if (b.bySelf) {
      // What the statements' rows became: the rows their currency switched to
      // the euro picks, then by their keys those it did not pick (or the whole
      // table for many).
      size_t restatedRows = 0;
      for (const RowSet& rows : b.rows) restatedRows += rows.size();
      RowSet restated(0);
      for (const RowSet& rows : b.rows)
        for (size_t r = 0; r < rows.size(); ++r)
          if (!restated.add(rows.key(r), {}, nullptr))
            throw std::runtime_error("a row was restated by more than one statement");
      RowSet after(b.columns.size());
      const std::string select = SelectList(b.key.expression, b.columns, backend, {}) + " FROM " + b.table;
      auto keep = [&](std::string_view key) { return restated.find(key) != RowSet::npos; };
      auto read = [&](const std::string& sql) { Read(b.query, sql, {}, after, keep); };
      const std::string& switched = b.statements.front().switched;
      bool bySwitch = !switched.empty();
      for (const Statement& st : b.statements) bySwitch = bySwitch && st.switched == switched;
      if (bySwitch) read(select + " WHERE " + switched);
      std::vector<size_t> missing;
      if (after.size() < restatedRows) {
        for (size_t r = 0; r < restated.size(); ++r)
          if (after.find(restated.key(r)) == RowSet::npos) missing.push_back(r);
      }
      SortByKey(missing, restated);
      if (missing.size() > kListedKeysMax) {
        read(select);
      } else if (!missing.empty()) {
        // A key of one column is looked up through that column itself, so that
        // its index serves; as numbers when every key is one.
        std::string lookup = b.key.expression;
        bool numbers = backend == Backend::SQLite;
        if (backend == Backend::PostgreSQL && b.key.columns.size() == 1 &&
            lookup == "CAST(" + b.key.columns[0] + " AS TEXT)") {
          lookup = b.key.columns[0];
          numbers = true;
          for (size_t r : missing) {
            const std::string_view key = restated.key(r);
            if (key.empty() || key.find_first_not_of("0123456789") != std::string_view::npos) numbers = false;
          }
          if (!numbers) lookup = b.key.expression;
        }
        std::string list;
        for (size_t n = 0; n < missing.size(); ++n) {
          if (!list.empty()) list += ',';
          if (numbers) list += restated.key(missing[n]);
          else list += Quoted(std::string(restated.key(missing[n])));
          if ((n + 1) % kKeysPerQuery == 0 || n + 1 == missing.size()) {
            read(select + " WHERE " + lookup + " IN (" + list + ")");
            list.clear();
          }
        }
      }
      for (size_t i = 0; i < b.statements.size(); ++i) {
        std::vector<size_t> order(b.rows[i].size());
        for (size_t r = 0; r < order.size(); ++r) order[r] = r;
        SortByKey(order, b.rows[i]);
        Restated(b.statements[i], b.columns, b.rows[i], order, after);
      }
      return;
    }
    // Each statement's rows as they are now, by the statement's own condition:
    // the columns of its rows' keys are none that it writes.
    constexpr size_t kStatementsPerQuery = 250;  // SQLite takes at most 500 in one compound SELECT
    const std::string list = SelectList(b.key.expression, b.columns, backend, {}).substr(7);
    now.assign(b.statements.size(), RowSet(b.columns.size()));
    std::vector<size_t> byCondition;  // the statements read by their own conditions
    if (backend == Backend::PostgreSQL) {
      ReadByColumnValue(b, now, byCondition);
    } else {
      for (size_t i = 0; i < b.statements.size(); ++i) byCondition.push_back(i);
    }
    std::vector<std::optional<Int>> values(b.columns.size());
    std::string key;
    for (size_t first = 0; first < byCondition.size(); first += kStatementsPerQuery) {
      std::string sql;
      const size_t last = std::min(first + kStatementsPerQuery, byCondition.size());
      for (size_t k = first; k < last; ++k)
        sql += (k == first ? "SELECT " : " UNION ALL SELECT ") + std::to_string(byCondition[k]) + " AS QV_STATEMENT, " +
               list + " FROM " + b.table + " WHERE (" + b.statements[byCondition[k]].where + ")";
      b.query.scan(sql, [&](const qv::db::ScanRow& row) {
        if (row.size() < 2 + values.size()) throw std::runtime_error("a read gave too few columns");
        if (row.kind(0) != qv::db::ScanRow::Kind::Integer) return;
        const int64_t i = row.integer(0);
        if (i < 0 || static_cast<size_t>(i) >= now.size()) return;
        key.clear();
        AppendCell(key, row, 1);
        for (size_t c = 0; c < values.size(); ++c) values[c] = CellAmount(row, 2 + c);
        now[static_cast<size_t>(i)].add(key, {}, values.data());
      });
    }
  } catch (const std::exception& e) {
    problems_.push_back(b.table + ": " + e.what());
    return;
  }
  // A row that two statements restated: what it was between them is not known.
  RowSet restatedBy(0);
  for (const RowSet& rows : now) {
    for (size_t r = 0; r < rows.size(); ++r) {
      if (!restatedBy.add(rows.key(r), {}, nullptr)) {
        problems_.push_back(b.table + ": a row was restated by more than one statement");
        return;
      }
    }
  }
  for (size_t i = 0; i < b.statements.size(); ++i) {
    std::vector<size_t> order;
    for (size_t r = 0; r < now[i].size(); ++r) {
      const size_t at = b.snapshot.find(now[i].key(r));
      if (at != RowSet::npos) order.push_back(at);  // else a row that was not there before
    }
    SortByKey(order, b.snapshot);
    Restated(b.statements[i], b.columns, b.snapshot, order, now[i]);
  }
}

void Reconciliation::SetRunFailed() {
  runFailed_ = true;
  batch_.reset();
  settledTold_.reset();
}

void Reconciliation::Finish() {
  if (batch_)
    problems_.push_back(batch_->table + ": what " + std::to_string(batch_->statements.size()) +
                        " statements changed was not read before the run ended");
  batch_.reset();
  settledTold_.reset();
}

// The trail row by row (in the order of their keys' texts), each row's restated
// columns together; then the reconciliation's lines.
void Reconciliation::Restated(const Statement& s, const std::vector<std::string>& columns, const RowSet& before,
                              const std::vector<size_t>& order, const RowSet& after) {
  std::vector<const std::optional<Int>*> rows, now;
  std::vector<std::string_view> keyTexts;
  rows.reserve(order.size());
  now.reserve(order.size());
  keyTexts.reserve(order.size());
  for (size_t r : order) {
    rows.push_back(before.values(r));
    const size_t found = after.find(before.key(r));
    now.push_back(found == RowSet::npos ? nullptr : after.values(found));
    keyTexts.push_back(before.keyText(r));
  }
  Restated(s, columns, rows, now, keyTexts);
}

void Reconciliation::Restated(const Statement& s, const std::vector<std::string>& columns,
                              const std::vector<const std::optional<Int>*>& rows,
                              const std::vector<const std::optional<Int>*>& now,
                              const std::vector<std::string_view>& keyTexts) {
  struct Place {
    size_t column, source;
  };
  std::vector<Place> places;
  for (const Amount& a : s.amounts) places.push_back({IndexOf(columns, a.column), IndexOf(columns, a.source)});
  if (trail_) {
    std::vector<std::string> amountColumns;
    for (const Amount& a : s.amounts) amountColumns.push_back(a.column);
    trail_->Start(s.table, amountColumns, s.currency);
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < s.amounts.size(); ++c) {
        if (!rows[r][places[c].source]) continue;
        trail_->Add(c, keyTexts[r], rows[r][places[c].column],
                    now[r] ? now[r][places[c].column] : std::nullopt, s.rate ? 4 : 2);
      }
    }
  }
  if (s.rate) {
    for (const std::optional<Int>* row : rows)
      for (const Place& p : places) ratesRestated_ += row[p.source] ? 1 : 0;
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
      const std::optional<Int>& was = rows[r][places[c].source];
      if (!was) continue;
      const Int a = *was;
      const std::optional<Int> n = now[r] ? now[r][places[c].column] : std::nullopt;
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
  std::string out;
  AppendCsvText(out, text);
  return out;
}

void AppendCsvText(std::string& out, std::string_view text) {
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                                         text[0] == '\t' || text[0] == '\r');
  const bool quoted = text.find_first_of(",\"\r\n") != std::string_view::npos;
  if (!quoted) {
    if (formula) out += '\'';
    out += text;
    return;
  }
  out += '"';
  if (formula) out += '\'';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

const char* AuditTrail::Header() {
  return "data source,table,key,column,old currency,before,after\r\n";
}

namespace {
constexpr size_t kTrailBlock = 1u << 22;  // the trail goes to its file in blocks of 4 MiB
}

AuditTrail::AuditTrail(const qv::Env& env, std::string file, std::map<std::string, std::string> dataSourceOfTable)
    : env_(env), file_(std::move(file)), temp_(file_ + ".tmp"), dataSourceOfTable_(std::move(dataSourceOfTable)) {
  error_ = env_.OpenFile(temp_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, out_);
  buffer_.reserve(kTrailBlock + 4096);
  buffer_ = Header();
}

AuditTrail::~AuditTrail() {
  if (!finished_) {
    out_.reset();
    env_.RemoveFile(temp_);
  }
}

void AuditTrail::Flush() {
  if (error_ == 0 && !buffer_.empty()) error_ = env_.Write(out_, buffer_);
  buffer_.clear();
}

void AuditTrail::Start(const std::string& table, const std::vector<std::string>& columns,
                       const std::string& currency) {
  // A row-by-row step starts one statement per row, each with the same cells.
  if (started_ && table == startedTable_ && currency == startedCurrency_ && columns == startedColumns_) return;
  started_ = true;
  startedTable_ = table;
  startedCurrency_ = currency;
  startedColumns_ = columns;
  const auto ds = dataSourceOfTable_.find(table);
  tableCells_ = CsvText(ds == dataSourceOfTable_.end() ? std::string() : ds->second) + ',' + CsvText(table) + ',';
  columnCells_.clear();
  for (const std::string& column : columns) columnCells_.push_back(',' + CsvText(column) + ',' + CsvText(currency) + ',');
}

void AuditTrail::Add(size_t column, std::string_view key, const std::optional<Int128>& before,
                     const std::optional<Int128>& after, int afterDecimals) {
  // A row's key serves the lines of all its columns.
  if (keyCell_.empty() || key != key_) {
    key_ = key;
    keyCell_.clear();
    AppendCsvText(keyCell_, key);
  }
  // The line is written in place: its cells, two numbers and the line's end.
  const std::string& columnCells = columnCells_.at(column);
  const size_t at = buffer_.size();
  buffer_.resize(at + tableCells_.size() + keyCell_.size() + columnCells.size() + 2 * qv::decimal::kTextMax + 3);
  char* p = buffer_.data() + at;
  for (const std::string* cell : std::initializer_list<const std::string*>{&tableCells_, &keyCell_, &columnCells}) {
    std::memcpy(p, cell->data(), cell->size());
    p += cell->size();
  }
  if (before) p = qv::decimal::WriteText(p, *before, 4, 4);
  *p++ = ',';
  if (after) p = qv::decimal::WriteText(p, *after, 4, afterDecimals);
  *p++ = '\r';
  *p++ = '\n';
  buffer_.resize(static_cast<size_t>(p - buffer_.data()));
  if (buffer_.size() >= kTrailBlock) Flush();
  ++lines_;
}

bool AuditTrail::Finish(bool runWentThrough, std::string& why) {
  finished_ = true;
  if (!runWentThrough) {
    // Nothing was restated: the header alone, from the file's start.
    buffer_ = Header();
    lines_ = 0;
    if (error_ == 0) {
      out_.reset();
      error_ = env_.OpenFile(temp_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666, out_);
    }
  }
  Flush();
  if (error_ == 0) error_ = env_.Sync(out_);
  if (error_ == 0) error_ = out_.reset();
  if (error_ == 0) error_ = env_.Rename(temp_, file_);
  if (error_ == 0) {
    const std::string folder = std::filesystem::path(file_).parent_path().string();
    error_ = env_.SyncFolder(folder.empty() ? "." : folder);
    if (error_ == 0) return true;
    why = std::strerror(error_);  // the trail is in place; a crash may still undo that
    return false;
  }
  why = std::strerror(error_);
  out_.reset();
  env_.RemoveFile(temp_);
  return false;
}

}  // namespace valtrane
