// libQVelora.so: the suite's own components that the kit calls, configured per
// site through the site's registry (qvelora/qvelora.h).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>

#include "qv/com.h"
#include "qv/env.h"
#include "qv/mts.h"
#include "qv/registry.h"
#include "qvelora/qvelora.h"

namespace qvelora {
namespace {

constexpr const char* kRegistrySource = "QVelora.Registry";
constexpr const char* kLogSource = "QVelora.Log";

class Registry : public qv::mts::ConfiguredObject, public IQVRegistry {
 public:
  std::string QueryIISVirtID() override {
    return qv::mts::Call(*this, [&]() -> std::string {
      auto text = qv::reg::GetString(kSuiteKey, "IISVirtId");
      if (!text)
        throw qv::ComError(static_cast<int32_t>(0x80040001u), kRegistrySource,
                           "Key SOFTWARE\\Morvik\\Morvik Q-Velora\\IISVirtId not in registry");
      return *text;
    });
  }
};

// The log file the site names; a relative path is taken from the site's folder.
std::string LogFilePath(const qv::Env& site) {
  auto name = qv::reg::GetString(kSuiteKey, kLogFileValue);
  if (!name || name->empty())
    throw qv::ComError(qv::err::FileNotFound, kLogSource,
                       "Key SOFTWARE\\Morvik\\Morvik Q-Velora\\LogFile not in registry: the site has no log");
  std::filesystem::path p(*name);
  if (p.is_relative()) p = std::filesystem::path(site.siteFolder()) / p;
  return p.string();
}

// A text as one field of a log line: line breaks, tabs and other control
// characters are written as escapes (\r, \n, \t, \xHH); everything else, a
// backslash included, stays as it is, so that messages read as they were written.
std::string LogField(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

[[noreturn]] void RaiseFileError(const std::string& what, const std::string& path, int error) {
  throw qv::ComError(static_cast<int32_t>(0x80070000u | static_cast<uint32_t>(error & 0xFFFF)), kLogSource,
                     "cannot " + what + " the log file " + LogField(path) + ": " + std::strerror(error));
}

class Log : public qv::mts::ConfiguredObject, public IQVLog {
 public:
  qv::Variant WriteLogEntry(const std::string& source, const std::string& message, int32_t level) override {
    return qv::mts::Call(*this, [&]() -> qv::Variant {
      const std::shared_ptr<qv::Env> site = qv::mts::SiteOf(*this);
      const std::string path = LogFilePath(*site);
      const std::string line = site->Now().toIso() + "\t" + std::to_string(level) + "\t" + LogField(source) + "\t" +
                               LogField(message) + "\n";
      // One write under an exclusive lock: lines of several writers never mix.
      if (const qv::FileFailure f = site->AppendToFile(path, line, false, 0640))
        RaiseFileError(f.step == "write" ? "write" : "open", path, f.error);
      return qv::Variant(true);
    });
  }
};

using qv::com::MakeObject;
using qv::com::TransactionAttribute;

const qv::com::ClassInfo kClasses[] = {
    {kClsidRegistry, kProgIdRegistry, "QVelora.Registry", TransactionAttribute::None, &MakeObject<Registry>},
    {kClsidLog, kProgIdLog, "QVelora.Log", TransactionAttribute::None, &MakeObject<Log>},
};

const qv::com::ModuleInfo kModule = {"QVelora", "QVelora 1.0 Type Library", kTypeLibId, kClasses,
                                     std::size(kClasses)};

}  // namespace
}  // namespace qvelora

QV_COMPONENT_MODULE(qvelora::kModule)
