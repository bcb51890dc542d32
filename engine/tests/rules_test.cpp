// The conversion rules: the statements they build, character by character as
// the converters send them, and the way back from a statement to its rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ConversionRules.h"

using namespace valtrane;

namespace {

// A case holds the routine name, the rule values in the order euro code, old code, factor text and
// partner list, and the exact statement the converters send.
struct StatementCase {
  const char* step;
  RuleValues values;
  const char* statement;
};

// The statements keep every spacing quirk of the converters. Examples are ROUND(...,4) with a
// space, the missing space before AND in CustomerPrice, the trailing space in 'DEM ' and
// "'DEM'and". The factor goes in as the text given ("2" stays "2"), and an empty list leaves out
// the IN clause. Both tests below use this one table, one for each direction.
const std::vector<StatementCase> kStatements = {
    {"QBasis.ConvertTableCurrencyRate", {"", "", "1.95583", ""},
     "UPDATE CURRENCYRATE SET HOMESALESRATE=ROUND(HOMESALESRATE*1.95583, 4) WHERE (CURRENCYCODE IN (SELECT "
     "CURRENCYCODE FROM CURRENCY WHERE EPC=0 AND EURO=0)) AND (EFFECTIVEDATE <= GETDATE()) AND (EXPIRYDATE > "
     "GETDATE() OR EXPIRYDATE IS NULL)"},
    {"QBasis.ConvertTableCatalogProductPrice", {"EUR", "DEM", "1.95583", ""},
     "UPDATE CATALOGPRODUCTPRICE SET CURRENCYCODE='EUR',PRICE=ROUND(PRICE/1.95583,2), "
     "DISCOUNTAMOUNT=ROUND(DISCOUNTAMOUNT/1.95583,2), FREIGHTCOST=ROUND(FREIGHTCOST/1.95583,2) WHERE "
     "CURRENCYCODE='DEM' AND (PRICEEFFECTIVEDATE <= GETDATE()) AND (PRICEEXPIRYDATE > GETDATE() OR "
     "PRICEEXPIRYDATE IS NULL)"},
    {"QBasis.ConvertTableContractLines", {"EUR", "FRF", "6.55957", ""},
     "UPDATE CONTRACTLINES SET CURRENCYCODE='EUR', MAXIMUMVALUE=NULLIF(ROUND(MAXIMUMVALUE/6.55957,2),NULL), "
     "CURRENTVALUE=NULLIF(ROUND(CURRENTVALUE/6.55957,2),NULL), CLOSEDVALUE=NULLIF(ROUND(CLOSEDVALUE/6.55957,2),NULL) "
     "WHERE CURRENCYCODE='FRF'"},
    {"QVendo.ConvertTableProductPrice", {"EUR", "DEM", "1.95583", ""},
     "UPDATE PRODUCTPRICE SET CURRENCYCODE='EUR',PRICE=ROUND(PRICE/1.95583,2), "
     "DISCOUNTAMOUNT=ROUND(DISCOUNTAMOUNT/1.95583,2) WHERE CURRENCYCODE='DEM' AND (EFFECTIVEDATE <= GETDATE()) AND "
     "(EXPIRYDATE > GETDATE() OR EXPIRYDATE IS NULL)"},
    {"QVendo.ConvertTableFreightPrice", {"", "", "1.95583", ""},
     "UPDATE FREIGHTPRICE SET DELIVERYFREIGHTCOST=ROUND(DELIVERYFREIGHTCOST/1.95583,2), "
     "ITEMFREIGHTCOST=ROUND(ITEMFREIGHTCOST/1.95583,2)"},
    {"QVendo.ConvertTableFreightProduct", {"", "", "1.95583", ""},
     "UPDATE FREIGHTPRODUCT SET ADDITIONALCOST=ROUND(ADDITIONALCOST/1.95583,2)"},
    {"QVendo.ConvertTableCustomerPrice", {"EUR", "ITL", "1936.27", "7,9"},
     "UPDATE CUSTOMERPRICE SET CURRENCYCODE='EUR',PRICE=ROUND(PRICE/1936.27,2), "
     "DISCOUNTAMOUNT=ROUND(DISCOUNTAMOUNT/1936.27,2) WHERE CURRENCYCODE='ITL' AND (EFFECTIVEDATE <= GETDATE()) AND "
     "(EXPIRYDATE > GETDATE() OR EXPIRYDATE IS NULL)AND BUSINESSPARTNERID IN (7,9)"},
    {"QAcq.ConvertTableDocumentRules", {"EUR", "DEM", "1.95583", ""},
     "UPDATE DOCUMENTRULES SET CURRENCYCODE='EUR', COSTFROM=NULLIF(ROUND(COSTFROM/1.95583,2),NULL), "
     "COSTTO=NULLIF(ROUND(COSTTO/1.95583,2),NULL) WHERE CURRENCYCODE='DEM '"},
    {"QAcq.ConvertTableModify_ProdPrice", {"EUR", "DEM", "1.95583", "3,4"},
     "UPDATE MODIFY_PRODPRICE SET CURRENCYCODE='EUR', PRICE=NULLIF(ROUND(PRICE/1.95583,2),NULL), "
     "DISCOUNTAMOUNT=NULLIF(ROUND(DISCOUNTAMOUNT/1.95583,2),NULL) WHERE CURRENCYCODE='DEM'and PRODUCTID in (3,4)"},
    // Without modified products of the selected partners: the condition alone.
    {"QAcq.ConvertTableModify_ProdPrice", {"EUR", "DEM", "1.95583", ""},
     "UPDATE MODIFY_PRODPRICE SET CURRENCYCODE='EUR', PRICE=NULLIF(ROUND(PRICE/1.95583,2),NULL), "
     "DISCOUNTAMOUNT=NULLIF(ROUND(DISCOUNTAMOUNT/1.95583,2),NULL) WHERE CURRENCYCODE='DEM'"},
    // A code with a quote goes in doubled, as the converters pass it.
    {"QBasis.ConvertTableContractLines", {"E''U", "O''X", "2", ""},
     "UPDATE CONTRACTLINES SET CURRENCYCODE='E''U', MAXIMUMVALUE=NULLIF(ROUND(MAXIMUMVALUE/2,2),NULL), "
     "CURRENTVALUE=NULLIF(ROUND(CURRENTVALUE/2,2),NULL), CLOSEDVALUE=NULLIF(ROUND(CLOSEDVALUE/2,2),NULL) "
     "WHERE CURRENCYCODE='O''X'"},
};

// Rule looks the rule up by routine name. RuleStatement must reproduce the statement byte for
// byte, because any change in spacing breaks the match in both directions.
TEST(ConversionRules, BuildTheConvertersStatementsCharacterByCharacter) {
  for (const StatementCase& c : kStatements) {
    EXPECT_EQ(RuleStatement(Rule(c.step), c.values), c.statement) << c.step;
  }
}

// MatchRuleStatement parses a statement back into its rule and values. Every case must round trip:
// the rule must match by step name, and all four values must come back exactly. Doubled quotes
// stay doubled ("E''U"), and a statement without an IN clause gives an empty list.
TEST(ConversionRules, AStatementLeadsBackToItsRuleAndValues) {
  for (const StatementCase& c : kStatements) {
    const auto m = MatchRuleStatement(c.statement);
    ASSERT_TRUE(m) << c.statement;
    EXPECT_STREQ(m->rule->step, c.step);
    EXPECT_EQ(m->values.euro, c.values.euro) << c.statement;
    EXPECT_EQ(m->values.code, c.values.code) << c.statement;
    EXPECT_EQ(m->values.factor, c.values.factor) << c.statement;
    EXPECT_EQ(m->values.list, c.values.list) << c.statement;
  }
}

// Statements that no rule built: the row-by-row steps', the others of the
// converters, and rule statements that something changed.
TEST(ConversionRules, NoOtherStatementLeadsToARule) {
  // Each of these must be rejected: a table without a rule, a different SET on a ruled table, a
  // factor that differs between columns, an extra condition such as "OR 1=1", a missing factor, an
  // added WHERE, and lowercase "update". So the whole statement must match, case included, and the
  // factor must be the same throughout.
  const char* const others[] = {
      "UPDATE BUDGETLINES SET BUDGETAMNT=NULLIF(ROUND(BUDGETAMNT/1.95583,2), NULL) WHERE BUDGETCODE='B1'",
      "UPDATE PRODUCTPRICE SET EXPIRYDATE=GETDATE()WHERE CURRENCYCODE='DEM' AND (EFFECTIVEDATE <= GETDATE()) AND "
      "(EXPIRYDATE > GETDATE() OR EXPIRYDATE IS NULL)",
      "UPDATE CURRENCYRATE SET HOMESALESRATE=NULL WHERE CURRENCYCODE='DEM'",
      "UPDATE CONTRACTLINES SET CURRENCYCODE='EUR', MAXIMUMVALUE=NULLIF(ROUND(MAXIMUMVALUE/2,2),NULL), "
      "CURRENTVALUE=NULLIF(ROUND(CURRENTVALUE/2,2),NULL), CLOSEDVALUE=NULLIF(ROUND(CLOSEDVALUE/3,2),NULL) "
      "WHERE CURRENCYCODE='DEM'",
      "UPDATE CONTRACTLINES SET CURRENCYCODE='EUR', MAXIMUMVALUE=NULLIF(ROUND(MAXIMUMVALUE/2,2),NULL), "
      "CURRENTVALUE=NULLIF(ROUND(CURRENTVALUE/2,2),NULL), CLOSEDVALUE=NULLIF(ROUND(CLOSEDVALUE/2,2),NULL) "
      "WHERE CURRENCYCODE='DEM' OR 1=1",
      "UPDATE FREIGHTPRODUCT SET ADDITIONALCOST=ROUND(ADDITIONALCOST/,2)",
      "UPDATE FREIGHTPRODUCT SET ADDITIONALCOST=ROUND(ADDITIONALCOST/2,2) WHERE FREIGHTPRODUCTID = 1",
      "update FREIGHTPRODUCT SET ADDITIONALCOST=ROUND(ADDITIONALCOST/2,2)",
  };
  // A false result means the statement is not treated as coming from any rule.
  for (const char* sql : others) EXPECT_FALSE(MatchRuleStatement(sql)) << sql;
}

// Rule(step) must return this very object, so no two rules share a routine name. Each rule also
// needs at least one amount column, a key column and a non-empty data source.
TEST(ConversionRules, EveryRuleNamesItsTableAmountsAndKey) {
  for (const ConversionRule& rule : ConversionRules()) {
    EXPECT_EQ(&Rule(rule.step), &rule) << rule.step << ": one rule per routine";
    EXPECT_FALSE(rule.amounts.empty()) << rule.step;
    EXPECT_FALSE(rule.keyColumns.empty()) << rule.step;
    EXPECT_NE(std::string(rule.dataSource), "") << rule.step;
  }
  // A routine name without a rule makes Rule throw std::logic_error rather than return a default
  // rule.
  EXPECT_THROW(Rule("QAcq.ConvertTableBudget"), std::logic_error);
}

}  // namespace
