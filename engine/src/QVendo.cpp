// The sales module's converter.
#include "Components.h"

namespace valtrane {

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

void QVendo::ConvertTableProductPrice() {}
void QVendo::ConvertTableFreightPrice() {}
void QVendo::ConvertTableFreightProduct() {}
void QVendo::ConvertTableCustomerPrice(const qv::Variant&) {}
void QVendo::CleanUpTableProductPrice() {}

}  // namespace valtrane
