/*
 * Puts a test-controlled failure in front of each file operation of the POSIX environment. Every
 * override first asks Strike whether an armed fault matches its kind of operation and its path. If
 * one does, the override returns that fault's errno without calling PosixEnv; otherwise the
 * PosixEnv call goes ahead. Fail adds faults, Heal drops them, and struck() reads a counter that
 * only Strike raises. One mutex guards the fault list and the counter, so operations on several
 * threads count matches consistently.
 */
#include "qv/fault_env.h"

namespace qv::testing {

namespace {

// The size check comes first so that s.size() - end.size() cannot wrap around. An empty end
// matches every string.
bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// The switch covers all nine kinds. "?" is only reached for a value outside the enum.
const char* OpName(Op op) {
  switch (op) {
    case Op::Open: return "open";
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::Sync: return "sync";
    case Op::SyncFolder: return "syncfolder";
    case Op::Rename: return "rename";
    case Op::Link: return "link";
    case Op::Remove: return "remove";
    case Op::Lock: return "lock";
  }
  return "?";
}

// Only the registry path is set; every other option keeps its default.
std::shared_ptr<FaultEnv> FaultEnv::Open(const std::string& registryPath) {
  Options o;
  o.registryPath = registryPath;
  return Open(std::move(o));
}

std::shared_ptr<FaultEnv> FaultEnv::Open(Options options) { return std::make_shared<FaultEnv>(std::move(options)); }

// A fault starts with no matches seen. Faults stay in the order they were added, and Strike checks
// them in that order.
void FaultEnv::Fail(Fault fault) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.push_back({std::move(fault), 0});
}

// The seen counts go with the faults, so re-adding a fault starts its count again at zero. struck_
// is kept.
void FaultEnv::Heal() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

int FaultEnv::struck() const {
  std::lock_guard<std::mutex> lock(mu_);
  return struck_;
}

// Each matching fault counts the operation until one fires, and the loop stops at the first that
// fires. For example, with {Sync, ".txlog", 2}, the first sync of a.txlog leaves seen at 1 and
// proceeds, the second makes seen 2 and returns EIO, and the third proceeds. With nth 0 the fault
// fires on every match.
int FaultEnv::Strike(Op op, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (Armed& a : faults_) {
    if (a.fault.op != op || !EndsWith(path, a.fault.pathEnd)) continue;
    // An empty pathHas is found at position 0, so it matches any path.
    if (path.find(a.fault.pathHas) == std::string::npos) continue;
    ++a.seen;
    if (a.fault.nth == 0 || a.seen == a.fault.nth) {
      ++struck_;
      return a.fault.error;
    }
  }
  return 0;
}

int FaultEnv::OpenFile(const std::string& path, int flags, mode_t mode, File& out) const {
  if (int e = Strike(Op::Open, path)) return e;
  return PosixEnv::OpenFile(path, flags, mode, out);
}

int FaultEnv::ReadRest(File& file, std::string& out) const {
  if (int e = Strike(Op::Read, file.path())) return e;
  return PosixEnv::ReadRest(file, out);
}

int FaultEnv::Write(File& file, const std::string& data) const {
  if (int e = Strike(Op::Write, file.path())) return e;
  return PosixEnv::Write(file, data);
}

// Positioned writes count as Op::Write and share a fault's nth count with plain writes.
int FaultEnv::WriteAt(File& file, const std::string& data, off_t offset) const {
  if (int e = Strike(Op::Write, file.path())) return e;
  return PosixEnv::WriteAt(file, data, offset);
}

int FaultEnv::Sync(File& file, bool dataOnly) const {
  if (int e = Strike(Op::Sync, file.path())) return e;
  return PosixEnv::Sync(file, dataOnly);
}

int FaultEnv::SyncFolder(const std::string& folder) const {
  if (int e = Strike(Op::SyncFolder, folder)) return e;
  return PosixEnv::SyncFolder(folder);
}

int FaultEnv::Rename(const std::string& from, const std::string& to) const {
  // Only the destination is matched; the source name plays no part.
  if (int e = Strike(Op::Rename, to)) return e;
  return PosixEnv::Rename(from, to);
}

int FaultEnv::Link(const std::string& from, const std::string& to) const {
  if (int e = Strike(Op::Link, to)) return e;
  return PosixEnv::Link(from, to);
}

int FaultEnv::RemoveFile(const std::string& path) const {
  if (int e = Strike(Op::Remove, path)) return e;
  return PosixEnv::RemoveFile(path);
}

int FaultEnv::Lock(File& file, int lockType) const {
  if (int e = Strike(Op::Lock, file.path())) return e;
  return PosixEnv::Lock(file, lockType);
}

}  // namespace qv::testing
