// The suite's own components that the kit calls by ProgID, as far as the kit uses
// them: "QVelora.Registry" (the web site's number) and "QVelora.Log" (the suite's
// log). On Linux they are stand-ins in libQVelora.so, configured per site by
// values under HKEY_LOCAL_MACHINE "SOFTWARE\Morvik\Morvik Q-Velora":
//
//   "IISVirtId"  the web site's IIS virtual-server number (decimal text)
//   "LogFile"    the log file; a relative path is taken from the site's folder
#pragma once

#include <cstdint>
#include <string>

#include "qv/object.h"
#include "qv/variant.h"

namespace qvelora {

inline constexpr const char* kTypeLibId = "{B2D9D245-5555-409D-9BC3-C5A2716B3189}";
inline constexpr const char* kProgIdRegistry = "QVelora.Registry";
inline constexpr const char* kProgIdLog = "QVelora.Log";
inline constexpr const char* kClsidRegistry = "{989361D3-97BC-47B3-B6D7-6DC8927A93FE}";
inline constexpr const char* kClsidLog = "{92A73D35-3EBF-48D9-B2D6-E241E4F75836}";

inline constexpr const char* kSuiteKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Morvik\\Morvik Q-Velora";
inline constexpr const char* kLogFileValue = "LogFile";

// QVelora.Registry.
class IQVRegistry : public virtual qv::Object {
 public:
  // "IISVirtId" as stored; 0x80040001 with source "QVelora.Registry" when missing.
  virtual std::string QueryIISVirtID() = 0;
};

// QVelora.Log.
class IQVLog : public virtual qv::Object {
 public:
  // Appends one line to the site's log file: the time, the level, the source
  // and the message, separated by tabs, with line breaks, tabs and other control
  // characters of the texts escaped (\r \n \t \xHH). One line is written by
  // one write under an exclusive lock, so writers in several processes never
  // interleave within a line. Fails with source "QVelora.Log" when the setting
  // is missing (0x80070002) or the file cannot be written (0x8007xxxx, errno).
  virtual qv::Variant WriteLogEntry(const std::string& source, const std::string& message, int32_t level) = 0;
};

}  // namespace qvelora
