// Error reporting of the membership library.
//
// A handler of the library catches the failure and hands it on:
//
//   try { ... } catch (...) { Err_Reraise(PendingError(), "Affilio.ServerInfo.Init"); }
//
// Err_Reraise logs the pending error through the suite's log component
// ("QVelora.Log") and raises it again with the same number, source, help file
// and context and a description that gains one layer:
//   CR LF "METHOD: " method " caught: " description "(" hex number ")."
//   [" Additional information: " information]
#pragma once

#include <optional>
#include <string>

#include "qv/error.h"
#include "qv/object.h"
#include "qv/variant.h"

namespace affilio {

// The error being handled, inside a catch block: a ComError as it is; any other
// exception as E_FAIL (out of memory as run-time error 7) with its text.
qv::ComError PendingError();

// The text both routines write: method " caught: " description "(" hex ")."
// [" Additional information: " info].
std::string CaughtText(const qv::ComError& pending, const std::string& method,
                       const std::optional<qv::Variant>& info);

// Writes the pending error to the suite log (source: the pending error's source,
// level 0). A failure to create the log component or to write replaces the
// error being reported.
void Err_WriteLog(const qv::ComError& pending, const std::string& method,
                  const std::optional<qv::Variant>& info = std::nullopt);

// Logs and raises the pending error with one more description layer. Returns
// (doing nothing) only when no error is pending (its number is 0).
void Err_Reraise(const qv::ComError& pending, const std::string& method,
                 const std::optional<qv::Variant>& info = std::nullopt);

// The suite log component, through the current object context when there is one.
qv::ObjectPtr CreateLogComponent();

}  // namespace affilio
