// Component creation in the caller's object context.
#pragma once

#include <string>

#include "qv/object.h"

namespace affilio {

// Gen_GetComponent: a component created through the current object context when
// there is one, else plainly by ProgID. A failed creation is re-raised under
// "Lib_General.Gen_GetComponent".
qv::ObjectPtr Gen_GetComponent(const std::string& progId);

}  // namespace affilio
