// The common module's converter: currency settings, home-currency rates, catalog
// prices, contract lines and offices (internal); business partners (external).
#include "Components.h"

namespace valtrane {

namespace {
const char* const kPriceValidity =
    "(PRICEEFFECTIVEDATE <= GETDATE()) AND (PRICEEXPIRYDATE > GETDATE() OR PRICEEXPIRYDATE IS NULL)";

// Fails the routine with Error_NoValidEuroSalesRates when a rate query gave no set.
void RequireRates(const qv::db::RecordsetPtr& rates) {
  if (!rates) RaiseEngineError(Error_NoValidEuroSalesRates);
}
}  // namespace

void QBasis::ConvertInternal() {
  qv::mts::MethodScope scope(*this);
  try {
    ConvertTableCurrency();
    ConvertTableCurrencyRate();
    ConvertTableCatalogProductPrice();
    ConvertTableContractLines();
    ConvertTableOffice();
  } catch (...) {
    AbortIfInContext();
    RaiseError("QBasis.ConvertInternal");
  }
}

void QBasis::ConvertExternal(const qv::Variant& i_aSelectedBPs) {
  qv::mts::MethodScope scope(*this);
  try {
    ConvertTableBusinessPartner(i_aSelectedBPs);
  } catch (...) {
    AbortIfInContext();
    RaiseError("QBasis.ConvertExternal");
  }
}

void QBasis::ConvertTableCurrency() {
  try {
    ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE CURRENCY SET HOMECURRENCY=0 WHERE HOMECURRENCY=1");
    ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE CURRENCY SET HOMECURRENCY=1 WHERE EURO=1");
  } catch (...) {
    AbortIfInContext();
    RaiseError("QBasis.ConvertTableCurrency");
  }
}

void QBasis::ConvertTableCurrencyRate() {
  qv::db::RecordsetPtr rates;
  try {
    ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE CURRENCYRATE SET HOMESALESRATE=NULL WHERE CURRENCYCODE='" +
                                          SqlText(m_sHomeCode) + "' AND " + kValidityWindow);
    rates = GetSingleValidEuroRate(m_sHomeCode);
    RequireRates(rates);
    // The home currency's factor comes from the first row; an empty set fails here.
    const std::string factor = FactorText(FactorOf(*rates));
    CloseIfOpen(rates);
    ExecuteSQLStr(Run().g_sCnnCommon,
                  "UPDATE CURRENCYRATE SET HOMESALESRATE=ROUND(HOMESALESRATE*" + factor +
                      ", 4) WHERE (CURRENCYCODE IN (SELECT CURRENCYCODE FROM CURRENCY WHERE EPC=0 AND "
                      "EURO=0)) AND " +
                      kValidityWindow);
  } catch (...) {
    CloseIfOpen(rates);
    AbortIfInContext();
    RaiseError("QBasis.ConvertTableCurrencyRate");
  }
}

void QBasis::ConvertTableCatalogProductPrice() {
  qv::db::RecordsetPtr rates;
  try {
    const std::string euro = SqlText(GetEuroCode());
    rates = GetValidEuroRates();
    RequireRates(rates);
    for (; !rates->EOF_(); rates->MoveNext()) {
      const std::string code = SqlText(rates->Value("CURRENCYCODE").toString());
      const std::string f = FactorText(FactorOf(*rates));
      ExecuteSQLStr(Run().g_sCnnCatalog,
                    "UPDATE CATALOGPRODUCTPRICE SET CURRENCYCODE='" + euro + "',PRICE=ROUND(PRICE/" + f +
                        ",2), DISCOUNTAMOUNT=ROUND(DISCOUNTAMOUNT/" + f + ",2), FREIGHTCOST=ROUND(FREIGHTCOST/" +
                        f + ",2) WHERE CURRENCYCODE='" + code + "' AND " + kPriceValidity);
    }
    CloseIfOpen(rates);
  } catch (...) {
    CloseIfOpen(rates);
    AbortIfInContext();
    RaiseError("QBasis.ConvertTableCatalogProductPrice");
  }
}

void QBasis::ConvertTableContractLines() {
  qv::db::RecordsetPtr rates;
  try {
    const std::string euro = SqlText(GetEuroCode());
    rates = GetValidEuroRates();
    RequireRates(rates);
    for (; !rates->EOF_(); rates->MoveNext()) {
      const std::string code = SqlText(rates->Value("CURRENCYCODE").toString());
      const std::string f = FactorText(FactorOf(*rates));
      ExecuteSQLStr(Run().g_sCnnCatalog,
                    "UPDATE CONTRACTLINES SET CURRENCYCODE='" + euro + "', MAXIMUMVALUE=NULLIF(ROUND(MAXIMUMVALUE/" +
                        f + ",2),NULL), CURRENTVALUE=NULLIF(ROUND(CURRENTVALUE/" + f +
                        ",2),NULL), CLOSEDVALUE=NULLIF(ROUND(CLOSEDVALUE/" + f + ",2),NULL) WHERE CURRENCYCODE='" +
                        code + "'");
    }
    CloseIfOpen(rates);
  } catch (...) {
    CloseIfOpen(rates);
    AbortIfInContext();
    RaiseError("QBasis.ConvertTableContractLines");
  }
}

void QBasis::ConvertTableOffice() {
  qv::db::RecordsetPtr rates, offices;
  try {
    std::vector<std::string> officeList;
    std::vector<double> factorList;
    const std::string euro = SqlText(GetEuroCode());
    rates = GetValidEuroRates();
    RequireRates(rates);
    for (; !rates->EOF_(); rates->MoveNext()) {
      const std::string code = SqlText(rates->Value("CURRENCYCODE").toString());
      const double factor = FactorOf(*rates);
      offices = GetDisconnectedRecordset(
          Run().g_sCnnCommon,
          "SELECT  OFFICEDESCRIPTION FROM OFFICE  WHERE OFFICETYPE = 1 AND CURRENCYCODE='" + code + "'");
      for (; !offices->EOF_(); offices->MoveNext()) {
        // The lists are counted in a signed 16-bit integer.
        if (officeList.size() >= 32767) qv::RaiseRuntime(qv::err::Overflow, kOrigin);
        officeList.push_back(offices->Value("OFFICEDESCRIPTION").toString());
        factorList.push_back(factor);
      }
      CloseIfOpen(offices);
      offices.reset();
      ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE OFFICE SET CURRENCYCODE='" + euro +
                                            "'  WHERE OFFICETYPE = 1 AND CURRENCYCODE='" + code + "'");
    }
    CloseIfOpen(rates);
    m_aOffices = officeList;
    m_aFactors = factorList;
    ModifySpendLimit(officeList, factorList);
  } catch (...) {
    CloseIfOpen(offices);
    CloseIfOpen(rates);
    AbortIfInContext();
    RaiseError("QBasis.ConvertTableOffice");
  }
}

void QBasis::ConvertTableBusinessPartner(const qv::Variant& i_aSelectedBPs) {
  std::string list;
  try {
    list = PartnerListText(i_aSelectedBPs);
  } catch (...) {
    AbortIfInContext();
    RaiseEngineError(Error_InvalidBPArray, "ConvertTableBusinessPartner");
  }
  try {
    const std::string euro = SqlText(GetEuroCode());
    ExecuteSQLStr(Run().g_sCnnCommon,
                  "UPDATE BUSINESSPARTNER SET CURRENCYCODE='" + euro + "' WHERE BUSINESSPARTNERID IN (" + list + ")");
  } catch (...) {
    AbortIfInContext();
    RaiseError("QBasis.ConvertTableBusinessPartner");
  }
}

void QBasis::ModifySpendLimit(const std::vector<std::string>&, const std::vector<double>&) {
  // The members' spend limits are restated by the membership library; until it is
  // part of the kit the offices' lists are kept for inspection only.
}

}  // namespace valtrane
