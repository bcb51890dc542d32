// The common module's converter: currency settings, home-currency rates, catalog
// prices, contract lines and offices (internal); business partners (external).
#include "Components.h"

namespace valtrane {

namespace {
const char* const kPriceValidity =
    "(PRICEEFFECTIVEDATE <= GETDATE()) AND (PRICEEXPIRYDATE > GETDATE() OR PRICEEXPIRYDATE IS NULL)";
}  // namespace

void QBasis::ConvertInternal() {
  qv::mts::MethodScope scope(*this);
  Handled("QBasis.ConvertInternal", [&] {
    ConvertTableCurrency();
    ConvertTableCurrencyRate();
    ConvertTableCatalogProductPrice();
    ConvertTableContractLines();
    ConvertTableOffice();
  });
}

void QBasis::ConvertExternal(const qv::Variant& i_aSelectedBPs) {
  qv::mts::MethodScope scope(*this);
  Handled("QBasis.ConvertExternal", [&] { ConvertTableBusinessPartner(i_aSelectedBPs); });
}

void QBasis::ConvertTableCurrency() {
  Handled("QBasis.ConvertTableCurrency", [&] {
    ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE CURRENCY SET HOMECURRENCY=0 WHERE HOMECURRENCY=1");
    ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE CURRENCY SET HOMECURRENCY=1 WHERE EURO=1");
  });
}

void QBasis::ConvertTableCurrencyRate() {
  Handled("QBasis.ConvertTableCurrencyRate", [&] {
    ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE CURRENCYRATE SET HOMESALESRATE=NULL WHERE CURRENCYCODE='" +
                                          SqlText(m_sHomeCode) + "' AND " + kValidityWindow);
    HeldRecordset rates;
    rates = GetSingleValidEuroRate(m_sHomeCode);
    rates.require(Error_NoValidEuroSalesRates);
    // The home currency's factor comes from the first row; an empty set fails here.
    const std::string factor = FactorText(FactorOf(*rates));
    rates = nullptr;
    ExecuteSQLStr(Run().g_sCnnCommon,
                  "UPDATE CURRENCYRATE SET HOMESALESRATE=ROUND(HOMESALESRATE*" + factor +
                      ", 4) WHERE (CURRENCYCODE IN (SELECT CURRENCYCODE FROM CURRENCY WHERE EPC=0 AND "
                      "EURO=0)) AND " +
                      kValidityWindow);
  });
}

void QBasis::ConvertTableCatalogProductPrice() {
  Handled("QBasis.ConvertTableCatalogProductPrice", [&] {
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates;
    rates = GetValidEuroRates();
    ForEachRate(rates, [&](const std::string& code, const std::string& f) {
      ExecuteSQLStr(Run().g_sCnnCatalog,
                    "UPDATE CATALOGPRODUCTPRICE SET CURRENCYCODE='" + euro + "',PRICE=ROUND(PRICE/" + f +
                        ",2), DISCOUNTAMOUNT=ROUND(DISCOUNTAMOUNT/" + f + ",2), FREIGHTCOST=ROUND(FREIGHTCOST/" +
                        f + ",2) WHERE CURRENCYCODE='" + code + "' AND " + kPriceValidity);
    });
  });
}

void QBasis::ConvertTableContractLines() {
  Handled("QBasis.ConvertTableContractLines", [&] {
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates;
    rates = GetValidEuroRates();
    ForEachRate(rates, [&](const std::string& code, const std::string& f) {
      ExecuteSQLStr(Run().g_sCnnCatalog,
                    "UPDATE CONTRACTLINES SET CURRENCYCODE='" + euro + "', MAXIMUMVALUE=NULLIF(ROUND(MAXIMUMVALUE/" +
                        f + ",2),NULL), CURRENTVALUE=NULLIF(ROUND(CURRENTVALUE/" + f +
                        ",2),NULL), CLOSEDVALUE=NULLIF(ROUND(CLOSEDVALUE/" + f + ",2),NULL) WHERE CURRENCYCODE='" +
                        code + "'");
    });
  });
}

void QBasis::ConvertTableOffice() {
  Handled("QBasis.ConvertTableOffice", [&] {
    std::vector<std::string> officeList;
    std::vector<double> factorList;
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates, offices;
    rates = GetValidEuroRates();
    rates.require(Error_NoValidEuroSalesRates);
    for (; !rates->IsEOF(); rates->MoveNext()) {
      const std::string code = SqlText(rates->Value("CURRENCYCODE").toString());
      const double factor = FactorOf(*rates);
      // The descriptions are collected before the offices switch to the euro, so
      // each member's limit is converted with the factor of its office's currency.
      offices = GetDisconnectedRecordset(
          Run().g_sCnnCommon,
          "SELECT  OFFICEDESCRIPTION FROM OFFICE  WHERE OFFICETYPE = 1 AND CURRENCYCODE='" + code + "'");
      for (; !offices->IsEOF(); offices->MoveNext()) {
        // Members name the office that administers them by its description; an
        // office without one administers nobody, and is only switched below.
        const qv::Variant description = offices->Value("OFFICEDESCRIPTION");
        if (description.isNull()) continue;
        // The lists are counted in a signed 16-bit integer.
        if (officeList.size() >= 32767) qv::RaiseRuntime(qv::err::Overflow, kOrigin);
        officeList.push_back(description.toString());
        factorList.push_back(factor);
      }
      offices = nullptr;
      ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE OFFICE SET CURRENCYCODE='" + euro +
                                            "'  WHERE OFFICETYPE = 1 AND CURRENCYCODE='" + code + "'");
    }
    rates = nullptr;
    m_aOffices = officeList;
    m_aFactors = factorList;
    ModifySpendLimit(officeList, factorList);
  });
}

void QBasis::ConvertTableBusinessPartner(const qv::Variant& i_aSelectedBPs) {
  const std::string list = PartnerListOf(i_aSelectedBPs, "ConvertTableBusinessPartner");
  Handled("QBasis.ConvertTableBusinessPartner", [&] {
    const std::string euro = SqlText(GetEuroCode());
    ExecuteSQLStr(Run().g_sCnnCommon,
                  "UPDATE BUSINESSPARTNER SET CURRENCYCODE='" + euro + "' WHERE BUSINESSPARTNERID IN (" + list + ")");
  });
}

void QBasis::ModifySpendLimit(const std::vector<std::string>&, const std::vector<double>&) {
  // The members' spend limits are restated by the membership library; until it is
  // part of the kit the offices' lists are kept for inspection only.
}

}  // namespace valtrane
