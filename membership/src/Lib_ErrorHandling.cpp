/*
 * Turns the exception being handled into a ComError, formats it with the handler's method name and
 * optional information, writes it to the suite log and raises it again. PendingError has to be
 * called inside a catch block because it rethrows the current exception to classify it.
 * Err_Reraise builds its description from CaughtText and logs through Err_WriteLog before it
 * throws.
 */
#include "Lib_ErrorHandling.h"

#include <exception>
#include <new>

#include "qv/com.h"
#include "qv/mts.h"
#include "qvelora/qvelora.h"

namespace affilio {

qv::ComError PendingError() {
  try {
    // Outside a handler this bare throw would end the program through std::terminate.
    throw;
  } catch (const qv::ComError& e) {
    return e;
  } catch (const std::bad_alloc&) {
    // Checked before std::exception, from which bad_alloc derives, so out of memory gets number 7
    // rather than the generic failure.
    return qv::ComError(7, "Affilio", qv::RuntimeDescription(7));
  } catch (const std::exception& e) {
    return qv::ComError(qv::err::Fail, "Affilio", e.what());
  } catch (...) {
    return qv::ComError(qv::err::Fail, "Affilio", "Unknown failure");
  }
}

std::string CaughtText(const qv::ComError& pending, const std::string& method,
                       const std::optional<qv::Variant>& info) {
  std::string text = method + " caught: " + pending.description() + "(" + qv::HexNumber(pending.number()) + ").";
  if (info) text += " Additional information: " + info->toString();
  return text;
}

qv::ObjectPtr CreateLogComponent() {
  auto ctx = qv::mts::GetObjectContext();
  return ctx ? ctx->CreateInstance(qvelora::kProgIdLog) : qv::com::CreateObject(qvelora::kProgIdLog);
}

void Err_WriteLog(const qv::ComError& pending, const std::string& method, const std::optional<qv::Variant>& info) {
  const std::string message = CaughtText(pending, method, info);
  auto log = qv::com::QueryInterface<qvelora::IQVLog>(CreateLogComponent());
  log->WriteLogEntry(pending.source(), message, 0);
}

void Err_Reraise(const qv::ComError& pending, const std::string& method, const std::optional<qv::Variant>& info) {
  if (pending.number() == 0) return;
  const std::string description = "\r\nMETHOD: " + CaughtText(pending, method, info);
  Err_WriteLog(pending, method, info);
  throw qv::ComError(pending.number(), pending.source(), description, pending.helpFile(), pending.helpContext());
}

}  // namespace affilio
