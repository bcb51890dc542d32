// A site environment for tests that fails chosen operations on purpose: "the
// second sync of a file whose path ends with .txlog", "every rename onto
// registry.reg", "the first write of .spendlimits". Everything else is done by
// the POSIX environment it derives from, so a test hands it to the code under
// test in place of Env::Open's and sees what a failing disk would do.
//
//   auto env = qv::testing::FaultEnv::Open(dir + "/registry.reg");
//   env->Fail({qv::testing::Op::Sync, ".txlog"});   // the first one, with EIO
#pragma once

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qv/env.h"

namespace qv::testing {

enum class Op { Open, Read, Write, Sync, SyncFolder, Rename, Link, Remove, Lock };

// Which operation fails and how. An operation matches when it is of kind `op`
// and the path it works on (a rename's or a link's new name, a folder for
// SyncFolder) ends with `pathEnd` and holds `pathHas` (a new copy's random name
// is matched by its start: "/.registry.reg."). The `nth` matching operation
// fails with `error`; nth 0 fails every matching one.
struct Fault {
  Fault(Op kind, std::string end, int which = 1, int errorNumber = EIO, std::string part = {})
      : op(kind), pathEnd(std::move(end)), nth(which), error(errorNumber), pathHas(std::move(part)) {}
  Op op;
  std::string pathEnd;
  int nth;
  int error;
  std::string pathHas;
};

// The name of an operation kind ("sync", "rename", ...), for test names.
const char* OpName(Op op);

class FaultEnv : public PosixEnv {
 public:
  static std::shared_ptr<FaultEnv> Open(const std::string& registryPath);
  static std::shared_ptr<FaultEnv> Open(Options options);
  explicit FaultEnv(Options options) : PosixEnv(std::move(options)) {}

  void Fail(Fault fault);
  // Forgets every fault (the counts of struck ones stay).
  void Heal();
  // How many operations failed on purpose so far.
  int struck() const;

  int OpenFile(const std::string& path, int flags, mode_t mode, File& out) const override;
  int ReadRest(File& file, std::string& out) const override;
  int Write(File& file, const std::string& data) const override;
  int WriteAt(File& file, const std::string& data, off_t offset) const override;
  int Sync(File& file, bool dataOnly = false) const override;
  int SyncFolder(const std::string& folder) const override;
  int Rename(const std::string& from, const std::string& to) const override;
  int Link(const std::string& from, const std::string& to) const override;
  int RemoveFile(const std::string& path) const override;
  int Lock(File& file, int lockType) const override;

 private:
  // The errno to fail the operation with, or 0 to carry it out.
  int Strike(Op op, const std::string& path) const;

  struct Armed {
    Fault fault;
    int seen = 0;
  };
  mutable std::mutex mu_;
  mutable std::vector<Armed> faults_;
  mutable int struck_ = 0;
};

}  // namespace qv::testing
