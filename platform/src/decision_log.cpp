// The decision log of a site: durable commit decisions of transactions with
// several participants, read back by recovery.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "qv/posix_file.h"
#include "qv/env.h"
#include "qv/error.h"

namespace qv {

namespace {

using detail::LockedFile;

[[noreturn]] void RaiseLogError(const std::string& what, const std::string& path, int e) {
  throw ComError(err::Fail, "", "Cannot " + what + " the transaction log \"" + path + "\": " + std::strerror(e));
}

void Append(const std::string& path, const std::string& line, bool durable) {
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  LockedFile f(path, O_WRONLY | O_APPEND | O_CREAT, LOCK_EX);
  if (!f.ok()) RaiseLogError("open", path, f.error());
  if (int e = detail::WriteAll(f.fd(), line); e != 0) RaiseLogError("write", path, e);
  if (durable) {
    if (::fsync(f.fd()) != 0) RaiseLogError("flush", path, errno);
    // A new file is durable only once its directory entry is.
    if (!existed) detail::SyncFolder(detail::FolderOf(path));
  }
}

struct Tally {
  std::vector<std::string> committed, done, aborted;

  explicit Tally(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("COMMIT ", 0) == 0) committed.push_back(line.substr(7));
      else if (line.rfind("DONE ", 0) == 0) done.push_back(line.substr(5));
      else if (line.rfind("ABORT ", 0) == 0) aborted.push_back(line.substr(6));
    }
  }
  static bool Has(const std::vector<std::string>& v, const std::string& id) {
    return std::find(v.begin(), v.end(), id) != v.end();
  }
  bool isCommitted(const std::string& id) const { return Has(committed, id) && !Has(aborted, id); }
  std::vector<std::string> pending() const {
    std::vector<std::string> out;
    for (const auto& id : committed)
      if (!Has(done, id) && !Has(aborted, id) && !Has(out, id)) out.push_back(id);
    return out;
  }
};

// The log's text under a shared lock; empty when there is no log.
std::string ReadLog(const std::string& path) {
  LockedFile f(path, O_RDONLY, LOCK_SH);
  if (!f.ok()) {
    if (f.error() == ENOENT) return {};
    RaiseLogError("read", path, f.error());
  }
  return f.readAll();
}

}  // namespace

void DecisionLog::RecordCommit(const std::string& txId) const { Append(path_, "COMMIT " + txId + "\n", true); }

void DecisionLog::RecordAbort(const std::string& txId) const { Append(path_, "ABORT " + txId + "\n", true); }

void DecisionLog::RecordDone(const std::string& txId) const {
  Append(path_, "DONE " + txId + "\n", false);
  // When no decision is waiting for recovery any more, the log starts afresh.
  LockedFile f(path_, O_RDWR, LOCK_EX);
  if (!f.ok()) return;
  Tally t(f.readAll());
  for (const auto& id : t.committed)
    if (!Tally::Has(t.done, id)) return;
  if (::ftruncate(f.fd(), 0) == 0) ::fsync(f.fd());
}

bool DecisionLog::IsCommitted(const std::string& txId) const { return Tally(ReadLog(path_)).isCommitted(txId); }

std::vector<std::string> DecisionLog::Pending() const { return Tally(ReadLog(path_)).pending(); }

}  // namespace qv
