/*
 * Looks up an engine error number's description, raising an invalid-argument error when the number
 * has no text.
 */
#include "Components.h"

namespace valtrane {

std::string Enums::GetErrorDescr(int32_t i_nErrNum) {
  return qv::mts::Call(*this, [&]() -> std::string {
    std::string text = EngineErrorText(i_nErrNum);
    if (text.empty()) qv::RaiseRuntime(qv::err::InvalidArgument, kOrigin);
    return text;
  });
}

}  // namespace valtrane
