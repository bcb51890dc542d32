// How the suite's components read a registry value with a default and the flags
// stored as text ("Installed" = "1"): the engine's module query and the
// membership library's Registry share these two readers.
#pragma once

#include <string>
#include <string_view>

#include "qv/registry.h"
#include "qv/variant.h"

namespace qv::reg {

// The value's text, or `defaultValue` when the key cannot be opened for query or
// the value cannot be read into a buffer of 1024 bytes. The text is the first
// (returned size - 1) bytes: the returned size counts the terminating NUL.
Variant ReadRegValue(HKEY root, const std::string& keyPath, const std::string& valueName,
                     const Variant& defaultValue);

}  // namespace qv::reg

namespace qv {

// The numeric value of a text's leading decimal number, as the suite's flags are
// read: leading blanks (spaces, tabs) are skipped; a number is an optional sign,
// digits with at most one decimal point, and an optional exponent ("e" or "E",
// optional sign, digits); reading stops at the first character that cannot
// continue it, a blank included; no number gives 0. Unlike Val (LeadingNumber),
// blanks inside do not join digits ("1 0" is 1), "&H" and "&O" are no number
// ("&H1" is 0), and a number beyond the range of a double is infinite rather than
// an overflow ("1e999").
double LeadingDecimalNumber(std::string_view text);

}  // namespace qv
