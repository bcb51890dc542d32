/*
 * Defines the exception that carries an error number, source, description, help file and help
 * context, with helpers that print a number in hex and give the standard message for a few runtime
 * error numbers. RaiseRuntime puts the two together: it throws the number with its standard
 * message, or with no description when the number is not in the table.
 */
#include "qv/error.h"

#include <cstdio>

namespace qv {

ComError::ComError(int32_t number, std::string source, std::string description,
                   std::string helpFile, int32_t helpContext)
    : number_(number),
      source_(std::move(source)),
      description_(std::move(description)),
      helpFile_(std::move(helpFile)),
      helpContext_(helpContext) {
  // With no description, the message falls back to the number in hex. For example, 11 gives "Error
  // B", and -1 gives "Error FFFFFFFF" because of the unsigned cast in HexNumber.
  what_ = description_.empty() ? "Error " + HexNumber(number_) : description_;
}

const char* ComError::what() const noexcept { return what_.c_str(); }

std::string HexNumber(int32_t number) {
  // An int32_t printed as unsigned hex needs at most 8 digits, so 16 bytes leave room for the
  // terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<uint32_t>(number));
  return buf;
}

std::string RuntimeDescription(int32_t number) {
  switch (number) {
    case 3: return "Return without GoSub";
    case 5: return "Invalid procedure call or argument";
    case 6: return "Overflow";
    case 7: return "Out of memory";
    case 9: return "Subscript out of range";
    case 11: return "Division by zero";
    case 13: return "Type mismatch";
    case 91: return "Object variable or With block variable not set";
    case 94: return "Invalid use of Null";
    case 424: return "Object required";
    case 429: return "ActiveX component can't create object";
    case 438: return "Object doesn't support this property or method";
    // Any number not listed gives an empty description, so the ComError built from it uses the
    // "Error <hex>" message.
    default: return {};
  }
}

void RaiseRuntime(int32_t number, const std::string& source) {
  throw ComError(number, source, RuntimeDescription(number));
}

}  // namespace qv
