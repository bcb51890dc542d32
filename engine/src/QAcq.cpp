// The procurement module's converter.
#include "Components.h"

namespace valtrane {

void QAcq::ConvertInternal() {
  qv::mts::MethodScope scope(*this);
  try {
    ConvertTableBudget();
    ConvertTableDocumentRules();
    if (auto ctx = qv::mts::GetObjectContext()) ctx->SetComplete();
  } catch (...) {
    AbortIfInContext();
    RaiseError("QAcq.ConvertInternal");
  }
}

void QAcq::ConvertExternal(const qv::Variant& i_aSelectedBPs) {
  qv::mts::MethodScope scope(*this);
  try {
    ConvertTableRequisitionHeader();
    ConvertTableInvoiceLines(i_aSelectedBPs);
    ConvertTableModify_ProdPrice(i_aSelectedBPs);
    if (auto ctx = qv::mts::GetObjectContext()) ctx->SetComplete();
  } catch (...) {
    AbortIfInContext();
    RaiseError("QAcq.ConvertExternal");
  }
}

void QAcq::ConvertTableBudget() {}
void QAcq::ConvertTableDocumentRules() {}
void QAcq::ConvertTableRequisitionHeader() {}
void QAcq::ConvertTableInvoiceLines(const qv::Variant&) {}
void QAcq::ConvertTableModify_ProdPrice(const qv::Variant&) {}

}  // namespace valtrane
