// The sales module's converter: product prices and freight tables held in the home
// currency (internal); the selected partners' customer prices, and the expiry of
// product prices quoted in EMU currencies once no partner uses one (external).
#include "Components.h"

namespace valtrane {

namespace {
// Fails the routine with Error_NoValidEuroSalesRates when a rate query gave no set.
void RequireRates(const qv::db::RecordsetPtr& rates) {
  if (!rates) RaiseEngineError(Error_NoValidEuroSalesRates);
}

// Fails the routine when a query gave no result set at all.
void RequireSet(const qv::db::RecordsetPtr& rs) {
  if (!rs) qv::RaiseRuntime(qv::err::ObjectRequired, kOrigin);
}

// Runs a statement on a table that a sales database may lack: true when it ran,
// false when the table does not exist. Every other failure goes on.
bool ExecuteOnOptionalTable(const std::string& sql) {
  try {
    ExecuteSQLStr(Run().g_sCnnSales, sql);
    return true;
  } catch (const qv::ComError& e) {
    if (e.number() == qv::err::NoSuchTable) return false;
    throw;
  }
}
}  // namespace

void QVendo::ConvertInternal() {
  qv::mts::MethodScope scope(*this);
  try {
    ConvertTableProductPrice();
    ConvertTableFreightPrice();
    ConvertTableFreightProduct();
  } catch (...) {
    AbortIfInContext();
    RaiseError("QVendo.ConvertInternal");
  }
}

void QVendo::ConvertExternal(const qv::Variant& i_aSelectedBPs) {
  qv::mts::MethodScope scope(*this);
  try {
    ConvertTableCustomerPrice(i_aSelectedBPs);
    CleanUpTableProductPrice();
  } catch (...) {
    AbortIfInContext();
    RaiseError("QVendo.ConvertExternal");
  }
}

void QVendo::ConvertTableProductPrice() {
  qv::db::RecordsetPtr rates;
  try {
    const std::string euro = SqlText(GetEuroCode());
    rates = GetSingleValidEuroRate(m_sHomeCode);
    RequireRates(rates);
    // The home currency's factor comes from the first row; an empty set fails here.
    const std::string f = FactorText(FactorOf(*rates));
    ExecuteSQLStr(Run().g_sCnnSales,
                  "UPDATE PRODUCTPRICE SET CURRENCYCODE='" + euro + "',PRICE=ROUND(PRICE/" + f +
                      ",2), DISCOUNTAMOUNT=ROUND(DISCOUNTAMOUNT/" + f + ",2) WHERE CURRENCYCODE='" +
                      SqlText(m_sHomeCode) + "' AND " + kValidityWindow);
    CloseIfOpen(rates);
  } catch (...) {
    CloseIfOpen(rates);
    AbortIfInContext();
    RaiseError("QVendo.ConvertTableProductPrice");
  }
}

// The freight tables hold home-currency amounts in every row. They are divided by
// the factor of the first row of the home currency's valid-rate set only, so that
// a second valid rate row never divides them again.
void QVendo::ConvertTableFreightPrice() {
  qv::db::RecordsetPtr rates;
  try {
    rates = GetSingleValidEuroRate(m_sHomeCode);
    RequireRates(rates);
    if (!rates->EOF_()) {
      const std::string f = FactorText(FactorOf(*rates));
      ExecuteOnOptionalTable("UPDATE FREIGHTPRICE SET DELIVERYFREIGHTCOST=ROUND(DELIVERYFREIGHTCOST/" + f +
                             ",2), ITEMFREIGHTCOST=ROUND(ITEMFREIGHTCOST/" + f + ",2)");
    }
    CloseIfOpen(rates);
  } catch (...) {
    CloseIfOpen(rates);
    AbortIfInContext();
    RaiseError("QVendo.ConvertTableFreightPrice");
  }
}

void QVendo::ConvertTableFreightProduct() {
  qv::db::RecordsetPtr rates;
  try {
    const std::string euro = GetEuroCode();
    if (m_sHomeCode == euro) return;
    rates = GetSingleValidEuroRate(m_sHomeCode);
    RequireRates(rates);
    if (!rates->EOF_()) {
      const std::string f = FactorText(FactorOf(*rates));
      ExecuteOnOptionalTable("UPDATE FREIGHTPRODUCT SET ADDITIONALCOST=ROUND(ADDITIONALCOST/" + f + ",2)");
    }
    CloseIfOpen(rates);
  } catch (...) {
    CloseIfOpen(rates);
    AbortIfInContext();
    RaiseError("QVendo.ConvertTableFreightProduct");
  }
}

void QVendo::ConvertTableCustomerPrice(const qv::Variant& i_aSelectedBPs) {
  std::string list;
  try {
    list = PartnerListText(i_aSelectedBPs);
  } catch (...) {
    AbortIfInContext();
    RaiseEngineError(Error_InvalidBPArray, "ConvertTableCustomerPrice");
  }
  qv::db::RecordsetPtr rates;
  try {
    const std::string euro = SqlText(GetEuroCode());
    rates = GetValidEuroRates();
    RequireRates(rates);
    for (; !rates->EOF_(); rates->MoveNext()) {
      const std::string code = SqlText(rates->Value("CURRENCYCODE").toString());
      const std::string f = FactorText(FactorOf(*rates));
      ExecuteSQLStr(Run().g_sCnnSales,
                    "UPDATE CUSTOMERPRICE SET CURRENCYCODE='" + euro + "',PRICE=ROUND(PRICE/" + f +
                        ",2), DISCOUNTAMOUNT=ROUND(DISCOUNTAMOUNT/" + f + ",2) WHERE CURRENCYCODE='" + code +
                        "' AND " + kValidityWindow + "AND BUSINESSPARTNERID IN (" + list + ")");
    }
    CloseIfOpen(rates);
  } catch (...) {
    CloseIfOpen(rates);
    AbortIfInContext();
    RaiseError("QVendo.ConvertTableCustomerPrice");
  }
}

void QVendo::CleanUpTableProductPrice() {
  qv::db::RecordsetPtr partners, currencies;
  try {
    partners = GetDisconnectedRecordset(Run().g_sCnnCommon,
                                        "SELECT BUSINESSPARTNERID FROM BUSINESSPARTNER WHERE CURRENCYCODE IN "
                                        "(SELECT CURRENCYCODE FROM CURRENCY WHERE (EPC = 1) AND (EURO = 0))");
    RequireSet(partners);
    // Product prices in EMU currencies expire once no partner is left in one.
    if (partners->EOF_()) {
      currencies = GetEPCCurrencies();
      RequireSet(currencies);
      for (; !currencies->EOF_(); currencies->MoveNext()) {
        const std::string code = SqlText(currencies->Value("CURRENCYCODE").toString());
        ExecuteSQLStr(Run().g_sCnnSales, "UPDATE PRODUCTPRICE SET EXPIRYDATE=GETDATE()WHERE CURRENCYCODE='" +
                                             code + "' AND " + kValidityWindow);
      }
    }
    CloseIfOpen(partners);
    CloseIfOpen(currencies);
  } catch (...) {
    CloseIfOpen(partners);
    CloseIfOpen(currencies);
    AbortIfInContext();
    RaiseError("QVendo.CleanUpTableProductPrice");
  }
}

}  // namespace valtrane
