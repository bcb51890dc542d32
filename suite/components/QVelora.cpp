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
std::string LogFilePath() {
  auto name = qv::reg::GetString(kSuiteKey, kLogFileValue);
  if (!name || name->empty())
    throw qv::ComError(qv::err::FileNotFound, kLogSource,
                       "Key SOFTWARE\\Morvik\\Morvik Q-Velora\\LogFile not in registry: the site has no log");
  std::filesystem::path p(*name);
  if (p.is_relative()) p = std::filesystem::path(qv::Env::Current()->siteFolder()) / p;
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
      const std::string path = LogFilePath();
      const std::string line = qv::Env::Current()->Now().toIso() + "\t" + std::to_string(level) + "\t" +
                               LogField(source) + "\t" + LogField(message) + "\n";
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
      if (fd < 0) RaiseFileError("open", path, errno);
      // One write under an exclusive lock: lines of several writers never mix.
      while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
          const int e = errno;
          ::close(fd);
          RaiseFileError("lock", path, e);
        }
      }
      size_t done = 0;
      while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          const int e = n < 0 ? errno : EIO;
          ::close(fd);
          RaiseFileError("write", path, e);
        }
        done += static_cast<size_t>(n);
      }
      if (::close(fd) != 0) RaiseFileError("write", path, errno);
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
