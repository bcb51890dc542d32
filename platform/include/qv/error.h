// Automation errors: the one exception type that carries a failure across every
// library boundary of the kit, with the number, source and description a caller
// shows, plus the help file and context where a component supplies them.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace qv {

class ComError : public std::exception {
 public:
  ComError(int32_t number, std::string source, std::string description,
           std::string helpFile = {}, int32_t helpContext = 0);

  int32_t number() const noexcept { return number_; }
  const std::string& source() const noexcept { return source_; }
  const std::string& description() const noexcept { return description_; }
  const std::string& helpFile() const noexcept { return helpFile_; }
  int32_t helpContext() const noexcept { return helpContext_; }

  // The description; "Error <hex number>" when there is none.
  const char* what() const noexcept override;

 private:
  int32_t number_;
  std::string source_;
  std::string description_;
  std::string helpFile_;
  int32_t helpContext_;
  std::string what_;
};

// The hexadecimal text of a number as the run time's Hex() writes it: upper case,
// no leading zeros, a negative number as its 32-bit two's complement
// (-2147220478 -> "80040402", 255 -> "FF", 0 -> "0").
std::string HexNumber(int32_t number);

// The object-error base of component-defined numbers (FACILITY_ITF).
constexpr int32_t kObjectErrorBase = static_cast<int32_t>(0x80040000u);

// Numbers of the platform components, as the original platform reports them.
namespace err {
constexpr int32_t InvalidArgument = 5;     // invalid procedure call or argument
constexpr int32_t Overflow = 6;
constexpr int32_t DivisionByZero = 11;
constexpr int32_t TypeMismatch = 13;
constexpr int32_t ObjectRequired = 424;

constexpr int32_t UnknownProgId = static_cast<int32_t>(0x800401F3u);      // CO_E_CLASSSTRING
constexpr int32_t ClassNotRegistered = static_cast<int32_t>(0x80040154u); // REGDB_E_CLASSNOTREG
constexpr int32_t ModuleNotFound = static_cast<int32_t>(0x8007007Eu);     // library cannot be loaded
constexpr int32_t NoInterface = static_cast<int32_t>(0x80004002u);        // E_NOINTERFACE
constexpr int32_t Unexpected = static_cast<int32_t>(0x8000FFFFu);         // E_UNEXPECTED
constexpr int32_t Fail = static_cast<int32_t>(0x80004005u);               // E_FAIL
constexpr int32_t FileNotFound = static_cast<int32_t>(0x80070002u);       // registry key or value missing
constexpr int32_t AccessDenied = static_cast<int32_t>(0x80070005u);

constexpr int32_t NoSuchTable = static_cast<int32_t>(0x80040E37u);     // DB_E_NOTABLE
constexpr int32_t SqlError = static_cast<int32_t>(0x80040E14u);        // DB_E_ERRORSINCOMMAND
constexpr int32_t ConnectionFailed = static_cast<int32_t>(0x80004005u); // provider's E_FAIL
constexpr int32_t BofOrEof = static_cast<int32_t>(0x800A0BCDu);        // adErrNoCurrentRecord
constexpr int32_t ObjectClosed = static_cast<int32_t>(0x800A0E78u);    // adErrObjectClosed
constexpr int32_t ItemNotFound = static_cast<int32_t>(0x800A0CC1u);    // adErrItemNotFound
constexpr int32_t DataConversion = static_cast<int32_t>(0x80040E21u);  // multiple-step error

constexpr int32_t DsPropertyNotFound = static_cast<int32_t>(0x8000500Du);  // E_ADS_PROPERTY_NOT_FOUND
constexpr int32_t DsNoSuchObject = static_cast<int32_t>(0x80072030u);
constexpr int32_t DsInvalidCredentials = static_cast<int32_t>(0x8007052Eu);
constexpr int32_t DsServerDown = static_cast<int32_t>(0x8007203Au);
}  // namespace err

// The run time's own description of one of its numbers ("Type mismatch" for 13 …);
// empty for numbers it does not know.
std::string RuntimeDescription(int32_t number);

// Raises a run-time error (5, 6, 11, 13 …) with the run time's description.
[[noreturn]] void RaiseRuntime(int32_t number, const std::string& source = {});

}  // namespace qv
