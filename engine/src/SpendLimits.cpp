// The spend-limit journal of a site, its part in the run's transaction, and the
// restoring of members' limits after a run that did not commit.
#include "SpendLimits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <sstream>

#include "Routines.h"
#include "qv/com.h"
#include "qv/error.h"
#include "qv/posix_file.h"

namespace valtrane {

namespace {

constexpr const char* kHeader = "Q-Velora spend-limit journal 1";

[[noreturn]] void RaiseFileError(const std::string& what, const std::string& path, int e) {
  throw qv::ComError(qv::err::Fail, kOrigin, "Cannot " + what + " the spend-limit journal \"" + path + "\": " +
                                                 std::strerror(e));
}

std::string EncodeName(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c == '%' || c < 0x20 || c == 0x7f) {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string DecodeName(const std::string& text, bool& ok) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int hi = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      ok = false;
      return {};
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Appends the text and syncs it; a new file's directory entry is synced too.
void AppendDurably(const std::string& path, const std::string& text) {
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  qv::detail::LockedFile f(path, O_WRONLY | O_APPEND | O_CREAT, LOCK_EX, 0600);
  if (!f.ok()) RaiseFileError("open", path, f.error());
  if (int e = qv::detail::WriteAll(f.fd(), text); e != 0) RaiseFileError("write", path, e);
  if (::fsync(f.fd()) != 0) RaiseFileError("flush", path, errno);
  if (!existed) qv::detail::SyncFolder(qv::detail::FolderOf(path));
}

// Replaces the journal by one that lists only `entries`, or removes it when
// there are none.
void RewriteJournal(const std::string& path, const std::string& txId, const std::vector<JournalEntry>& entries) {
  if (entries.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) RaiseFileError("remove", path, errno);
    qv::detail::SyncFolder(qv::detail::FolderOf(path));
    return;
  }
  std::string text = std::string(kHeader) + "\nTX " + txId + "\n";
  for (const JournalEntry& e : entries)
    text += "M " + LimitText(e.oldLimit) + " " + LimitText(e.newLimit) + " " + EncodeName(e.commonName) + "\n";
  const std::string temp = path + ".new";
  ::unlink(temp.c_str());
  AppendDurably(temp, text);
  if (::rename(temp.c_str(), path.c_str()) != 0) RaiseFileError("replace", path, errno);
  qv::detail::SyncFolder(qv::detail::FolderOf(path));
}

// One line of the restore log: time, transaction, outcome, member, limits, cause.
void LogLine(const std::string& logPath, const std::string& txId, const char* outcome, const JournalEntry& e,
             const std::string& cause = {}) {
  std::string line = qv::Variant(qv::Env::Current()->Now()).toString();
  for (const std::string& field : {txId, std::string(outcome), EncodeName(e.commonName), LimitText(e.oldLimit),
                                   LimitText(e.newLimit)}) {
    line += '\t';
    line += field;
  }
  if (!cause.empty()) {
    line += '\t';
    line += EncodeName(cause);
  }
  line += '\n';
  try {
    AppendDurably(logPath, line);
  } catch (...) {
    // The journal, not the log, decides what is still to be done.
  }
}

std::string Members(size_t n) { return n == 1 ? "1 member" : std::to_string(n) + " members"; }

struct Tally {
  size_t restored = 0;
  std::vector<JournalEntry> changed;  // left as someone set them since
  std::vector<JournalEntry> failed;   // still to be restored
  std::string firstCause;
  int32_t firstNumber = 0;
};

// Gives every member of the journal its old limit back, when it still holds the
// run's new one. A member that holds its old limit already is done; one that
// holds anything else (or was removed) was changed since and is left alone.
Tally Restore(const Journal& journal, const std::shared_ptr<affilio::IUser>& user, const std::string& logPath) {
  Tally t;
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const JournalEntry& e = *it;
    try {
      if (!user) throw qv::ComError(qv::err::Fail, kOrigin, "The membership library could not be reached");
      user->Init(e.commonName);
      const qv::Currency now = user->GetSpendLimit();
      if (now == e.oldLimit) continue;
      if (!(now == e.newLimit)) {
        t.changed.push_back(e);
        LogLine(logPath, journal.txId, "changed since, left as it is", e, "now " + LimitText(now));
        continue;
      }
      user->PutSpendLimit(e.oldLimit);
      user->SetInfo();
      ++t.restored;
      LogLine(logPath, journal.txId, "restored", e);
    } catch (const qv::ComError& err) {
      if (err.number() == qv::err::DsNoSuchObject) {
        t.changed.push_back(e);
        LogLine(logPath, journal.txId, "removed since, left as it is", e);
        continue;
      }
      if (t.failed.empty()) {
        t.firstCause = err.description();
        t.firstNumber = err.number();
      }
      t.failed.push_back(e);
      LogLine(logPath, journal.txId, "not restored", e, err.description());
    }
  }
  // The journal is written in order, restored in reverse: keep that order.
  std::vector<JournalEntry> failed(t.failed.rbegin(), t.failed.rend());
  t.failed = std::move(failed);
  return t;
}

void Report(const Tally& t, const std::string& whose, const std::string& logPath, const std::string& journalPath,
            DirectoryNotes& notes) {
  if (t.restored > 0)
    notes.Add("The spend limits of " + Members(t.restored) + " written by " + whose +
              " were restored to their values before it; the list is in \"" + logPath + "\".");
  if (!t.changed.empty())
    notes.Add("The spend limits of " + Members(t.changed.size()) + " written by " + whose +
              " were changed or removed since and were left as they are; the list is in \"" + logPath + "\".");
  if (!t.failed.empty())
    notes.Add("The spend limits of " + Members(t.failed.size()) + " written by " + whose +
              " could not be restored (" + t.firstCause + "); they are listed in \"" + journalPath +
              "\" and are restored by the next run.");
}

std::shared_ptr<affilio::IUser> NewUser() {
  auto info = qv::com::QueryInterface<affilio::IServerInfo>(qv::com::CreateObjectByClsid(affilio::kClsidServerInfo));
  auto user = qv::com::QueryInterface<affilio::IUser>(qv::com::CreateObjectByClsid(affilio::kClsidUser));
  info->Init(1, "");
  user->SetServerInfo(info);
  return user;
}

}  // namespace

void DirectoryNotes::AddFigure(const std::string& office, const std::string& factor, qv::Currency oldLimit,
                               int64_t newLimit) {
  std::string name = office;
  for (char& c : name)
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  figures_ += name + "\t" + factor + "\t" + qv::Variant(oldLimit).toString() + "\t" + std::to_string(newLimit) + "\n";
}

std::string DirectoryNotes::Text() const {
  std::string s;
  for (const std::string& line : lines_) s += (s.empty() ? "" : "\r\n") + line;
  return s;
}

std::string SpendLimitJournalPath(const qv::Env& env) { return env.identity() + ".spendlimits"; }
std::string SpendLimitLogPath(const qv::Env& env) { return env.identity() + ".spendlimits.log"; }

std::string LimitText(qv::Currency amount) {
  const bool negative = amount.scaled < 0;
  const uint64_t v = negative ? 0 - static_cast<uint64_t>(amount.scaled) : static_cast<uint64_t>(amount.scaled);
  std::string s;
  if (negative) s += '-';
  s += std::to_string(v / 10000);
  if (uint64_t frac = v % 10000; frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04u", static_cast<unsigned>(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

qv::Currency ParseLimit(const std::string& text) {
  auto bad = [&]() -> qv::Currency {
    throw qv::ComError(qv::err::TypeMismatch, kOrigin, "\"" + text + "\" is not a spend limit");
  };
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) ++i;
  if (i >= text.size()) return bad();
  uint64_t whole = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    if (whole > 922337203685477ULL / 10) return bad();
    whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (digits == 0 || whole > 922337203685476ULL) return bad();
  uint64_t frac = 0;
  if (i < text.size()) {
    if (text[i] != '.' || i + 1 == text.size() || text.size() - i - 1 > 4) return bad();
    size_t places = 0;
    for (++i; i < text.size(); ++i, ++places) {
      if (text[i] < '0' || text[i] > '9') return bad();
      frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    for (; places < 4; ++places) frac *= 10;
  }
  const int64_t scaled = static_cast<int64_t>(whole * 10000 + frac);
  return qv::Currency::fromScaled(negative ? -scaled : scaled);
}

Journal ReadJournal(const std::string& path) {
  std::string text;
  if (int e = qv::detail::ReadWholeFile(path, text); e != 0) RaiseFileError("read", path, e);
  auto bad = [&](const std::string& why) {
    throw qv::ComError(qv::err::Fail, kOrigin,
                       "The spend-limit journal \"" + path + "\" cannot be read: " + why +
                           ". Its members are neither restored nor converted again; mend or remove it.");
  };
  Journal j;
  // The header and the run's line are written before any member: a file cut
  // short before their end lists nobody.
  const std::string head = std::string(kHeader) + "\nTX ";
  const size_t headEnd = text.find('\n', head.size());
  if (text.size() < head.size() || headEnd == std::string::npos) {
    if (head.compare(0, std::min(head.size(), text.size()), text, 0, std::min(head.size(), text.size())) == 0)
      return j;
  }
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != kHeader) bad("it does not begin with \"" + std::string(kHeader) + "\"");
  if (!std::getline(in, line) || line.rfind("TX ", 0) != 0 || line.size() == 3) bad("its second line names no run");
  j.txId = line.substr(3);
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // A record cut short by a crash ends the file without its newline; its write
    // had not begun, so it is not needed.
    if (in.eof() && !text.empty() && text.back() != '\n') break;
    std::istringstream fields(line);
    std::string tag, oldText, newText;
    fields >> tag >> oldText >> newText;
    const size_t nameAt = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
    if (tag != "M" || nameAt == std::string::npos) bad("a line is not a member record: \"" + line + "\"");
    bool ok = true;
    JournalEntry e;
    e.commonName = DecodeName(line.substr(nameAt + 1), ok);
    if (!ok) bad("a common name is not well encoded: \"" + line + "\"");
    try {
      e.oldLimit = ParseLimit(oldText);
      e.newLimit = ParseLimit(newText);
    } catch (const qv::ComError&) {
      bad("a limit is not a number: \"" + line + "\"");
    }
    j.entries.push_back(std::move(e));
  }
  return j;
}

// ---- the journal of the running transaction ----

// The journal file as a participant of the run's transaction.
class RunJournal::Writer : public qv::mts::Resource {
 public:
  Writer(std::shared_ptr<qv::Env> env, std::string txId, std::shared_ptr<DirectoryNotes> notes)
      : env_(std::move(env)),
        txId_(std::move(txId)),
        path_(SpendLimitJournalPath(*env_)),
        logPath_(SpendLimitLogPath(*env_)),
        notes_(std::move(notes)) {
    AppendDurably(path_, std::string(kHeader) + "\nTX " + txId_ + "\n");
  }

  void Record(const std::vector<JournalEntry>& entries) {
    std::string text;
    for (const JournalEntry& e : entries)
      text += "M " + LimitText(e.oldLimit) + " " + LimitText(e.newLimit) + " " + EncodeName(e.commonName) + "\n";
    AppendDurably(path_, text);
  }

  // The journal is durable from the first record on: nothing to prepare.
  void prepare(const std::string&) override {}
  void commitOnePhase() override {
    // The databases committed: the members stay converted. A journal that cannot
    // be removed keeps the decision in the log (no "done"), so that the next run
    // still reads the outcome as committed.
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) RaiseFileError("remove", path_, errno);
    qv::detail::SyncFolder(qv::detail::FolderOf(path_));
  }

  void rollback() noexcept override {
    try {
      qv::EnvScope scope(env_);
      const Journal journal = ReadJournal(path_);
      std::shared_ptr<affilio::IUser> user;
      try {
        user = NewUser();
      } catch (...) {
      }
      const Tally t = Restore(journal, user, logPath_);
      RewriteJournal(path_, journal.txId, t.failed);
      Report(t, "this run", logPath_, path_, *notes_);
    } catch (const std::exception& e) {
      notes_->Add(std::string("The spend limits written by this run could not be restored (") + e.what() +
                  "); the members are listed in \"" + path_ + "\" and are restored by the next run.");
    } catch (...) {
      notes_->Add("The spend limits written by this run could not be restored; the members are listed in \"" +
                  path_ + "\" and are restored by the next run.");
    }
  }

 private:
  std::shared_ptr<qv::Env> env_;
  std::string txId_;
  std::string path_;
  std::string logPath_;
  std::shared_ptr<DirectoryNotes> notes_;
};

RunJournal::RunJournal(std::shared_ptr<qv::mts::Transaction> transaction, std::shared_ptr<DirectoryNotes> notes)
    : transaction_(std::move(transaction)), notes_(notes ? std::move(notes) : std::make_shared<DirectoryNotes>()) {}

void RunJournal::Record(const std::vector<JournalEntry>& entries) {
  if (!transaction_ || entries.empty()) return;  // no transaction: the databases' work is kept as it is done, so is the directory's
  if (!writer_) {
    const std::shared_ptr<qv::Env> env = transaction_->env() ? transaction_->env() : qv::Env::Current();
    const std::string key = "spendlimits:" + SpendLimitJournalPath(*env);
    auto resource = transaction_->enlist(key, [&] {
      return std::make_shared<Writer>(env, transaction_->id(), notes_);
    });
    writer_ = std::dynamic_pointer_cast<Writer>(resource);
    if (!writer_) throw qv::ComError(qv::err::Unexpected, kOrigin, "The spend-limit journal is taken by another part");
  }
  writer_->Record(entries);
}

// ---- a journal left by an earlier run ----

void FinishEarlierRun(const std::shared_ptr<affilio::IUser>& user, DirectoryNotes& notes) {
  const std::shared_ptr<qv::Env> env = qv::Env::Current();
  const std::string path = SpendLimitJournalPath(*env);
  if (::access(path.c_str(), F_OK) != 0) return;
  const Journal journal = ReadJournal(path);
  if (env->decisionLog().IsCommitted(journal.txId)) {
    // That run committed: its members are converted, as the databases are.
    RewriteJournal(path, journal.txId, {});
    return;
  }
  const std::string logPath = SpendLimitLogPath(*env);
  const Tally t = Restore(journal, user, logPath);
  RewriteJournal(path, journal.txId, t.failed);
  Report(t, "an earlier run that did not commit", logPath, path, notes);
  if (!t.failed.empty())
    throw qv::ComError(t.firstNumber, kOrigin,
                       "The spend limits of " + Members(t.failed.size()) +
                           " written by an earlier run that did not commit could not be restored (" + t.firstCause +
                           "); they are listed in \"" + path +
                           "\". No member was converted; run again once they can be restored.");
}

}  // namespace valtrane
