// The conversion rules (see ConversionRules.h).
#include "ConversionRules.h"

#include <stdexcept>

namespace valtrane {

namespace {

const std::string kValidity = kValidityWindow;
// Catalog prices have dates of their own.
const std::string kPriceValidity =
    "(PRICEEFFECTIVEDATE <= GETDATE()) AND (PRICEEXPIRYDATE > GETDATE() OR PRICEEXPIRYDATE IS NULL)";

constexpr Restate C = Restate::Cents;
constexpr Restate N = Restate::CentsKeepNull;

}  // namespace

const std::vector<ConversionRule>& ConversionRules() {
  static const std::vector<ConversionRule> rules = {
      // The rates of currencies outside the EMU, relative to the old home
      // currency, become relative to the euro: multiplied by its factor.
      {"QBasis.ConvertTableCurrencyRate", "QVCommon", "CURRENCYRATE", {{"HOMESALESRATE", Restate::Rate}}, "", "",
       "(CURRENCYCODE IN (SELECT CURRENCYCODE FROM CURRENCY WHERE EPC=0 AND EURO=0)) AND " + kValidity, "",
       {"CURRENCYRATEID"}},
      {"QBasis.ConvertTableCatalogProductPrice", "QListing", "CATALOGPRODUCTPRICE",
       {{"PRICE", C}, {"DISCOUNTAMOUNT", C}, {"FREIGHTCOST", C}}, "CURRENCYCODE", ",",
       "CURRENCYCODE='{code}' AND " + kPriceValidity, "", {"CATALOGPRODUCTPRICEID"}},
      {"QBasis.ConvertTableContractLines", "QListing", "CONTRACTLINES",
       {{"MAXIMUMVALUE", N}, {"CURRENTVALUE", N}, {"CLOSEDVALUE", N}}, "CURRENCYCODE", ", ", "CURRENCYCODE='{code}'",
       "", {"CONTRACTLINEID"}},
      // Product prices in the home currency only.
      {"QVendo.ConvertTableProductPrice", "QVendo", "PRODUCTPRICE", {{"PRICE", C}, {"DISCOUNTAMOUNT", C}},
       "CURRENCYCODE", ",", "CURRENCYCODE='{code}' AND " + kValidity, "", {"PRODUCTPRICEID"}},
      // The freight tables hold home-currency amounts in every row.
      {"QVendo.ConvertTableFreightPrice", "QVendo", "FREIGHTPRICE",
       {{"DELIVERYFREIGHTCOST", C}, {"ITEMFREIGHTCOST", C}}, "", "", "", "", {"FREIGHTPRICEID"}},
      {"QVendo.ConvertTableFreightProduct", "QVendo", "FREIGHTPRODUCT", {{"ADDITIONALCOST", C}}, "", "", "", "",
       {"FREIGHTPRODUCTID"}},
      // The selected partners' prices.
      {"QVendo.ConvertTableCustomerPrice", "QVendo", "CUSTOMERPRICE", {{"PRICE", C}, {"DISCOUNTAMOUNT", C}},
       "CURRENCYCODE", ",", "CURRENCYCODE='{code}' AND " + kValidity, "AND BUSINESSPARTNERID IN ({list})",
       {"CUSTOMERPRICEID"}},
      // The blank after the code is ignored by the text comparison.
      {"QAcq.ConvertTableDocumentRules", "QAcquire", "DOCUMENTRULES", {{"COSTFROM", N}, {"COSTTO", N}},
       "CURRENCYCODE", ", ", "CURRENCYCODE='{code} '", "", {"DOCUMENTRULEID"}},
      // The modified prices of the selected partners' products, or all of them
      // when those partners modified none.
      {"QAcq.ConvertTableModify_ProdPrice", "QAcquire", "MODIFY_PRODPRICE", {{"PRICE", N}, {"DISCOUNTAMOUNT", N}},
       "CURRENCYCODE", ", ", "CURRENCYCODE='{code}'", "and PRODUCTID in ({list})", {"MODIFY_PRODPRICEID"}},
  };
  return rules;
}

const ConversionRule& Rule(const std::string& step) {
  for (const ConversionRule& rule : ConversionRules())
    if (step == rule.step) return rule;
  throw std::logic_error("no conversion rule for " + step);
}

namespace {

std::string Substituted(const std::string& text, const RuleValues& v) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 6, "{code}") == 0) {
      out += v.code;
      i += 6;
    } else if (text.compare(i, 6, "{list}") == 0) {
      out += v.list;
      i += 6;
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string Assignment(const RuleAmount& a, const std::string& factor) {
  const std::string c = a.column;
  switch (a.restate) {
    case Restate::Cents:
      return c + "=ROUND(" + c + "/" + factor + ",2)";
    case Restate::CentsKeepNull:
      return c + "=NULLIF(ROUND(" + c + "/" + factor + ",2),NULL)";
    case Restate::Rate:
      return c + "=ROUND(" + c + "*" + factor + ", 4)";
  }
  return {};
}

}  // namespace

std::string RuleCondition(const ConversionRule& rule, const RuleValues& values) {
  std::string where = Substituted(rule.condition, values);
  if (!values.list.empty() && !rule.listCondition.empty()) where += Substituted(rule.listCondition, values);
  return where;
}

std::string RuleStatement(const ConversionRule& rule, const RuleValues& values) {
  std::string sql = std::string("UPDATE ") + rule.table + " SET ";
  if (*rule.currencyColumn) sql += std::string(rule.currencyColumn) + "='" + values.euro + "'" + rule.afterSwitch;
  for (size_t i = 0; i < rule.amounts.size(); ++i) sql += (i ? ", " : "") + Assignment(rule.amounts[i], values.factor);
  const std::string where = RuleCondition(rule, values);
  if (!where.empty()) sql += " WHERE " + where;
  return sql;
}

namespace {

// A statement of the rule with markers in place of its values: the literal
// pieces between them must stand in `sql` as they are, and every occurrence of
// a value must read the same.
std::optional<RuleValues> MatchValues(const ConversionRule& rule, const std::string& sql, bool withList) {
  static const std::string kMark[] = {"\x01" "e", "\x01" "c", "\x01" "f", "\x01" "l"};
  RuleValues marks{kMark[0], kMark[1], kMark[2], withList ? kMark[3] : std::string()};
  const std::string pattern = RuleStatement(rule, marks);
  std::string found[4];
  bool seen[4] = {false, false, false, false};
  size_t p = 0, s = 0;
  while (p < pattern.size()) {
    if (pattern[p] != '\x01') {
      const size_t next = std::min(pattern.find('\x01', p), pattern.size());
      if (sql.compare(s, next - p, pattern, p, next - p) != 0) return std::nullopt;
      s += next - p;
      p = next;
      continue;
    }
    const int which = pattern[p + 1] == 'e' ? 0 : pattern[p + 1] == 'c' ? 1 : pattern[p + 1] == 'f' ? 2 : 3;
    p += 2;
    // The value runs to the literal piece that follows it (or to the end).
    const size_t next = std::min(pattern.find('\x01', p), pattern.size());
    size_t end = sql.size();
    if (next > p && pattern[p] == '\'') {
      // A text between quotes ends at the first quote that is not doubled.
      for (end = s;; end += 2) {
        end = sql.find('\'', end);
        if (end == std::string::npos) return std::nullopt;
        if (end + 1 >= sql.size() || sql[end + 1] != '\'') break;
      }
    } else if (next > p) {
      end = sql.find(pattern.substr(p, next - p), s);
      if (end == std::string::npos) return std::nullopt;
    } else if (next < pattern.size()) {
      return std::nullopt;  // two values side by side: never written so
    }
    const std::string value = sql.substr(s, end - s);
    if (seen[which] && found[which] != value) return std::nullopt;
    seen[which] = true;
    found[which] = value;
    s = end;
  }
  if (s != sql.size()) return std::nullopt;
  RuleValues v{found[0], found[1], found[2], found[3]};
  if (v.factor.empty() || (withList && v.list.empty())) return std::nullopt;
  // Only what the rule itself builds from these values is its statement.
  if (RuleStatement(rule, v) != sql) return std::nullopt;
  return v;
}

}  // namespace

std::optional<RuleMatch> MatchRuleStatement(const std::string& sql) {
  for (const ConversionRule& rule : ConversionRules()) {
    const std::string head = std::string("UPDATE ") + rule.table + " SET ";
    if (sql.compare(0, head.size(), head) != 0) continue;
    for (const bool withList : {false, true}) {
      if (withList && rule.listCondition.empty()) continue;
      if (auto v = MatchValues(rule, sql, withList)) return RuleMatch{&rule, *v};
    }
  }
  return std::nullopt;
}

}  // namespace valtrane
