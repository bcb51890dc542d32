// The sales module's converter: product prices and freight tables held in the home
// currency (internal); the selected partners' customer prices, and the expiry of
// product prices quoted in EMU currencies once no partner uses one (external).
#include "Components.h"

namespace valtrane {

namespace {
// Runs a statement on a table that a sales database may lack: true when it ran,
// false when the table does not exist. Every other failure goes on.
bool ExecuteOnOptionalTable(const std::string& sql) {
  // A failure of a statement sent before this one is not this table's.
  CollectStatements();
  try {
    ExecuteSQLStrAndWait(Run().g_sCnnSales, sql);
    return true;
  } catch (const qv::ComError& e) {
    if (e.number() == qv::err::NoSuchTable) return false;
    throw;
  }
}
}  // namespace

void QVendo::ConvertInternal() {
  qv::mts::Call(*this, [&] {
    Handled("QVendo.ConvertInternal", [&] {
      ConvertTableProductPrice();
      ConvertTableFreightPrice();
      ConvertTableFreightProduct();
    });
  });
}

void QVendo::ConvertExternal(const qv::Variant& i_aSelectedBPs) {
  qv::mts::Call(*this, [&] {
    Handled("QVendo.ConvertExternal", [&] {
      ConvertTableCustomerPrice(i_aSelectedBPs);
      CleanUpTableProductPrice();
    });
  });
}

void QVendo::ConvertTableProductPrice() {
  Handled("QVendo.ConvertTableProductPrice", [&] {
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates;
    rates = GetSingleValidEuroRate(m_sHomeCode);
    rates.require(Error_NoValidEuroSalesRates);
    // The home currency's factor comes from the first row; an empty set fails here.
    const std::string f = FactorText(FactorOf(*rates));
    ExecuteSQLStr(Run().g_sCnnSales,
                  RuleStatement(Rule("QVendo.ConvertTableProductPrice"), {euro, SqlText(m_sHomeCode), f, ""}));
  });
}

// The freight tables hold home-currency amounts in every row. They are divided by
// the factor of the first row of the home currency's valid-rate set only, so that
// a second valid rate row never divides them again.
void QVendo::ConvertTableFreightPrice() {
  Handled("QVendo.ConvertTableFreightPrice", [&] {
    HeldRecordset rates;
    rates = GetSingleValidEuroRate(m_sHomeCode);
    rates.require(Error_NoValidEuroSalesRates);
    if (!rates->IsEOF()) {
      const std::string f = FactorText(FactorOf(*rates));
      ExecuteOnOptionalTable(RuleStatement(Rule("QVendo.ConvertTableFreightPrice"), {"", "", f, ""}));
    }
  });
}

void QVendo::ConvertTableFreightProduct() {
  Handled("QVendo.ConvertTableFreightProduct", [&] {
    if (m_sHomeCode == GetEuroCode()) return;
    HeldRecordset rates;
    rates = GetSingleValidEuroRate(m_sHomeCode);
    rates.require(Error_NoValidEuroSalesRates);
    if (!rates->IsEOF()) {
      const std::string f = FactorText(FactorOf(*rates));
      ExecuteOnOptionalTable(RuleStatement(Rule("QVendo.ConvertTableFreightProduct"), {"", "", f, ""}));
    }
  });
}

void QVendo::ConvertTableCustomerPrice(const qv::Variant& i_aSelectedBPs) {
  const std::string list = PartnerListOf(i_aSelectedBPs, "ConvertTableCustomerPrice");
  Handled("QVendo.ConvertTableCustomerPrice", [&] {
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates;
    rates = GetValidEuroRates();
    const ConversionRule& rule = Rule("QVendo.ConvertTableCustomerPrice");
    ForEachRate(rates, [&](const std::string& code, const std::string& f) {
      ExecuteSQLStr(Run().g_sCnnSales, RuleStatement(rule, {euro, code, f, list}));
    });
  });
}

void QVendo::CleanUpTableProductPrice() {
  Handled("QVendo.CleanUpTableProductPrice", [&] {
    HeldRecordset partners, currencies;
    partners = GetDisconnectedRecordset(Run().g_sCnnCommon,
                                        "SELECT BUSINESSPARTNERID FROM BUSINESSPARTNER WHERE CURRENCYCODE IN "
                                        "(SELECT CURRENCYCODE FROM CURRENCY WHERE (EPC = 1) AND (EURO = 0))");
    partners.require(qv::err::ObjectRequired);
    // Product prices in EMU currencies expire once no partner is left in one.
    if (partners->IsEOF()) {
      currencies = GetEPCCurrencies();
      currencies.require(qv::err::ObjectRequired);
      for (; !currencies->IsEOF(); currencies->MoveNext()) {
        const std::string code = SqlText(currencies->Value("CURRENCYCODE").toString());
        ExecuteSQLStr(Run().g_sCnnSales, "UPDATE PRODUCTPRICE SET EXPIRYDATE=GETDATE()WHERE CURRENCYCODE='" +
                                             code + "' AND " + kValidityWindow);
      }
    }
  });
}

}  // namespace valtrane
