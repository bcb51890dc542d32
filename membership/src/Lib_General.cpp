/*
 * Creates a component by ProgID, through the caller's object context when there is one, and
 * re-raises a failed creation with the ProgID added.
 */
#include "Lib_General.h"

#include "Lib_ErrorHandling.h"
#include "qv/com.h"
#include "qv/mts.h"

namespace affilio {

qv::ObjectPtr Gen_GetComponent(const std::string& progId) {
  try {
    auto ctx = qv::mts::GetObjectContext();
    return ctx ? ctx->CreateInstance(progId) : qv::com::CreateObject(progId);
  } catch (...) {
    Err_Reraise(PendingError(), "Lib_General.Gen_GetComponent",
                qv::Variant("Failed to create a component with PROGID '" + progId + "'"));
    return nullptr;
  }
}

}  // namespace affilio
