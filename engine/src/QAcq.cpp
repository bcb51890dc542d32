// The procurement module's converter: budgets and approval rules held in EMU
// currencies (internal); open requisitions, the invoice lines that refer to them
// and the modified prices of the selected partners' products (external).
#include <cmath>
#include <cstdint>
#include <variant>

#include "Components.h"
#include "qv/text.h"

namespace valtrane {

namespace {
// The vote comes after the results of the routine's statements.
void CompleteIfInContext() {
  CollectStatements();
  if (auto ctx = qv::mts::GetObjectContext()) ctx->SetComplete();
}

// A text value of a row; an empty value gives the empty text.
std::string TextOf(const qv::Variant& v) {
  if (v.isNull() || v.isEmpty()) return {};
  return v.toString();
}

// Leading and trailing spaces removed.
std::string TrimBlanks(const std::string& s) { return std::string(qv::text::TrimSpaces(s)); }

// An id that goes into a statement unquoted: only a whole number gets there.
std::string IdText(const qv::Variant& v) {
  if (const std::optional<int64_t> id = WholeNumberOf(v)) return std::to_string(*id);
  qv::RaiseRuntime(qv::err::TypeMismatch, kOrigin);
}
}  // namespace

void QAcq::ConvertInternal() {
  qv::mts::Call(*this, [&] {
    Handled("QAcq.ConvertInternal", [&] {
      ConvertTableBudget();
      ConvertTableDocumentRules();
      CompleteIfInContext();
    });
  });
}

void QAcq::ConvertExternal(const qv::Variant& i_aSelectedBPs) {
  qv::mts::Call(*this, [&] {
    const std::string list = PartnerListOf(i_aSelectedBPs, "ConvertTableBusinessPartner");
    Handled("QAcq.ConvertExternal", [&] {
      ConvertTableRequisitionHeader(list);
      ConvertTableInvoiceLines(list);
      ConvertTableModify_ProdPrice(list);
      CompleteIfInContext();
    });
  });
}

void QAcq::ConvertTableBudget() {
  Handled("QAcq.ConvertTableBudget", [&] {
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates, budgets;
    rates = GetValidEuroRates();
    ForEachRate(rates, [&](const std::string& code, const std::string& f) {
      budgets = GetDisconnectedRecordset(Run().g_sCnnProcurement,
                                         "SELECT BUDGETCODE from BUDGET where CURRENCYCODE = '" + code + "'");
      budgets.require(qv::err::ObjectRequired);
      // A budget switched to the euro is not selected again, so its lines are
      // divided once.
      for (; !budgets->IsEOF(); budgets->MoveNext()) {
        const std::string budget = SqlText(budgets->Value("BUDGETCODE").toString());
        ExecuteSQLStr(Run().g_sCnnProcurement,
                      "UPDATE BUDGET SET CURRENCYCODE = '" + euro + "' where BUDGETCODE = '" + budget + "'");
        ExecuteSQLStr(Run().g_sCnnProcurement,
                      "UPDATE BUDGETLINES SET BUDGETAMNT=NULLIF(ROUND(BUDGETAMNT/" + f +
                          ",2), NULL), USEDAPPROVEDAMNT=NULLIF(ROUND(USEDAPPROVEDAMNT/" + f +
                          ",2),NULL), USEDSENDAMNT=NULLIF(ROUND(USEDSENDAMNT/" + f +
                          ",2),NULL), USEDNOTAPPROVEDAMNT=NULLIF(ROUND(USEDNOTAPPROVEDAMNT/" + f +
                          ",2),NULL), USEDCLOSEDAMNT=NULLIF(ROUND(USEDCLOSEDAMNT/" + f +
                          ",2),NULL), AVAILABLEAMNT=NULLIF(ROUND(AVAILABLEAMNT/" + f +
                          ",2),NULL), USEDPOAMNT=NULLIF(ROUND(USEDPOAMNT/" + f +
                          ",2),NULL), USEDRECEIVEDAMNT=NULLIF(ROUND(USEDRECEIVEDAMNT/" + f +
                          ",2),NULL) WHERE BUDGETCODE='" + budget + "'");
      }
      budgets = nullptr;
    });
    rates = nullptr;
    CompleteIfInContext();
  });
}

void QAcq::ConvertTableDocumentRules() {
  Handled("QAcq.ConvertTableDocumentRules", [&] {
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates;
    rates = GetValidEuroRates();
    const ConversionRule& rule = Rule("QAcq.ConvertTableDocumentRules");
    ForEachRate(rates, [&](const std::string& code, const std::string& f) {
      ExecuteSQLStr(Run().g_sCnnProcurement, RuleStatement(rule, {euro, code, f, ""}));
    });
    rates = nullptr;
    CompleteIfInContext();
  });
}

void QAcq::ConvertTableRequisitionHeader(const std::string&) {
  Handled("QAcq.ConvertTableRequisitionHeader", [&] {
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates, requisitions;
    rates = GetValidEuroRates();
    ForEachRate(rates, [&](const std::string& code, const std::string& f) {
      requisitions = GetDisconnectedRecordset(
          Run().g_sCnnProcurement,
          "SELECT REQUISITIONID from REQUISITIONHEADER where CURRENCYCODE = '" + code + "' and STATUS <> 2 ");
      requisitions.require(qv::err::ObjectRequired);
      for (; !requisitions->IsEOF(); requisitions->MoveNext()) {
        const std::string req = SqlText(requisitions->Value("REQUISITIONID").toString());
        ExecuteSQLStr(Run().g_sCnnProcurement, "UPDATE REQUISITIONHEADER SET CURRENCYCODE = '" + euro +
                                                   "' where REQUISITIONID = '" + req + "'");
        ExecuteSQLStr(Run().g_sCnnProcurement,
                      "UPDATE REQUISITIONLINE SET FREIGHT_COST=NULLIF(ROUND(FREIGHT_COST/" + f +
                          ",2), NULL), UNITCOST=NULLIF(ROUND(UNITCOST/" + f +
                          ",2),NULL), DISCOUNTAMOUNT=NULLIF(ROUND(DISCOUNTAMOUNT/" + f +
                          ",2),NULL) WHERE REQUISITIONID='" + req + "'");
      }
      requisitions = nullptr;
    });
    rates = nullptr;
    CompleteIfInContext();
  });
}

void QAcq::ConvertTableInvoiceLines(const std::string&) {
  Handled("QAcq.ConvertTableInvoiceLines", [&] {
    HeldRecordset lines, rates, home, invoices, reqCurrency;
    // The references of all open requisition lines, each with the requisitioner
    // prefix trimmed and as stored.
    lines = GetDisconnectedRecordset(
        Run().g_sCnnProcurement,
        "select RequisitionLine.RequisitionLineNumber LineNumber, RequisitionLine.RequisitionID Requisition, "
        "RequisitionHeader.REQUISITIONERPREFIX Prefix From RequisitionHeader, RequisitionLine  where "
        "RequisitionHeader.Status <> 2 and  RequisitionHeader.RequisitionID = RequisitionLine.RequisitionID");
    lines.require(qv::err::ObjectRequired);
    std::string refs;
    for (; !lines->IsEOF(); lines->MoveNext()) {
      const std::string requisition = TrimBlanks(TextOf(lines->Value("Requisition")));
      const std::string prefix = TextOf(lines->Value("Prefix"));
      const std::string lineNumber = TrimBlanks(TextOf(lines->Value("LineNumber")));
      refs += "'" + SqlText(requisition + "-" + TrimBlanks(prefix) + "-" + lineNumber) + "',";
      refs += "'" + SqlText(requisition + "-" + prefix + "-" + lineNumber) + "',";
    }
    lines = nullptr;
    // No open requisition line: no invoice line can refer to one.
    if (refs.empty()) {
      CompleteIfInContext();
      return;
    }
    refs.pop_back();

    const std::string euroCode = GetEuroCode();
    const std::string euro = SqlText(euroCode);
    rates = GetValidEuroRates();
    rates.require(Error_NoValidEuroSalesRates);
    home = GetDisconnectedRecordset(Run().g_sCnnCommon, "SELECT CURRENCYCODE from CURRENCY where HOMECURRENCY = '1'");
    home.require(qv::err::ObjectRequired);
    invoices = GetDisconnectedRecordset(Run().g_sCnnProcurement,
                                        "SELECT * from INVOICELINES Where REQUISITIONREFERENCE in (" + refs + ")");
    invoices.require(qv::err::ObjectRequired);

    for (; !invoices->IsEOF(); invoices->MoveNext()) {
      std::string sql = "UPDATE INVOICELINES SET ";
      bool converted = false;
      std::string f;

      // Invoice currency: the first rate row of the line's currency.
      const qv::Variant currency = invoices->Value("CURRENCY");
      if (!currency.isNull() && !currency.isEmpty()) {
        const std::string lineCurrency = currency.toString();
        if (rates->RecordCount() > 0) rates->MoveFirst();
        for (; !rates->IsEOF(); rates->MoveNext()) {
          if (rates->Value("CURRENCYCODE").toString() == lineCurrency) {
            f = FactorText(FactorOf(*rates));
            sql += "CURRENCY ='" + euro + "', AMOUNTINVOICECURRENCY=NULLIF(ROUND(AMOUNTINVOICECURRENCY/" + f +
                   ",2),NULL), SHIPPINGCHARGES=NULLIF(ROUND(SHIPPINGCHARGES/" + f +
                   ",2),NULL), TAXAMOUNT=NULLIF(ROUND(TAXAMOUNT/" + f + ",2),NULL) ";
            converted = true;
            break;
          }
        }
      }

      // Home amount, when the home currency is the euro.
      if (IsCode(home->Value("CURRENCYCODE"), euroCode)) {
        if (converted)
          sql += ", AMOUNTHOMECURRENCY=NULLIF(ROUND(AMOUNTINVOICECURRENCY/" + f + ",2),NULL) ";
        else
          sql += "AMOUNTHOMECURRENCY=AMOUNTINVOICECURRENCY, ";
      }

      // Original-transaction amount, when the requisition is held in euro.
      const std::string reference = TextOf(invoices->Value("REQUISITIONREFERENCE"));
      const std::string req = reference.substr(0, reference.find('-'));
      if (!req.empty()) {
        reqCurrency = GetDisconnectedRecordset(
            Run().g_sCnnProcurement,
            "SELECT CURRENCYCODE FROM REQUISITIONHEADER WHERE REQUISITIONID = '" + SqlText(req) + "'");
        reqCurrency.require(qv::err::ObjectRequired);
      }
      // The requisition id of a reference is its text before the first "-". When no
      // requisition has that id, the original-transaction currency of the line is
      // unknown: the run stops and names the line rather than leave its amount
      // in a currency nobody can tell.
      if (req.empty() || reqCurrency->IsEOF()) {
        throw qv::ComError(qv::err::BofOrEof, kOrigin,
                           "Invoice line " + TextOf(invoices->Value("INVOICELINEID")) + " refers to requisition line '" + reference +
                               "', but no requisition has the id '" + req +
                               "' (the text before the first \"-\"), so the currency of its original "
                               "transaction is unknown");
      }
      if (IsCode(reqCurrency->Value("CURRENCYCODE"), euroCode)) {
        if (converted)
          sql += ", AMOUNTORIGINALTRANSACTIONCURRENCY=NULLIF(ROUND(AMOUNTINVOICECURRENCY/" + f + ",2),NULL) ";
        else
          sql += "AMOUNTORIGINALTRANSACTIONCURRENCY=AMOUNTINVOICECURRENCY ";
      }

      const size_t last = sql.find_last_not_of(' ');
      if (last != std::string::npos && sql[last] == ',') sql.erase(sql.size() - 2);

      // A line that gets no assignment at all is left as it is. Only the id of a
      // line that is updated goes into a statement, so only that one must be a
      // whole number.
      if (sql != "UPDATE INVOICELINES SET ") {
        sql += " WHERE INVOICELINEID = " + IdText(invoices->Value("INVOICELINEID"));
        ExecuteSQLStr(Run().g_sCnnProcurement, sql);
      }
      reqCurrency = nullptr;
    }
    home = nullptr;
    rates = nullptr;
    invoices = nullptr;
    CompleteIfInContext();
  });
}

void QAcq::ConvertTableModify_ProdPrice(const std::string& sBPList) {
  Handled("QAcq.ConvertTableModify_ProdPrice", [&] {
    HeldRecordset products, rates;
    products = GetDisconnectedRecordset(Run().g_sCnnProcurement,
                                        "SELECT PRODUCTID from MODIFY_PRODUCT where BUSINESSPARTNERID in (" +
                                            sBPList + ")");
    products.require(qv::err::ObjectRequired);
    std::string productList;
    for (; !products->IsEOF(); products->MoveNext()) productList += IdText(products->Value("PRODUCTID")) + ",";
    if (!productList.empty()) productList.pop_back();
    products = nullptr;

    const std::string euro = SqlText(GetEuroCode());
    rates = GetValidEuroRates();
    const ConversionRule& rule = Rule("QAcq.ConvertTableModify_ProdPrice");
    ForEachRate(rates, [&](const std::string& code, const std::string& f) {
      // Without modified products of the selected partners, every modified price
      // in that currency is converted (an empty list adds no condition).
      ExecuteSQLStr(Run().g_sCnnProcurement, RuleStatement(rule, {euro, code, f, productList}));
    });
    rates = nullptr;
    CompleteIfInContext();
  });
}

}  // namespace valtrane
