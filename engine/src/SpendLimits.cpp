// The spend-limit journal of a site, its part in the run's transaction, and the
// restoring of members' limits after a run that did not commit.
#include "SpendLimits.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include "MemberOffices.h"
#include "Routines.h"
#include "qv/com.h"
#include "qv/error.h"
#include "qv/text.h"

namespace valtrane {

namespace {

constexpr const char* kHeader = "Q-Velora spend-limit journal 2";
constexpr const char* kFirstHeader = "Q-Velora spend-limit journal 1";

// What an administrator does with a journal that does not prove itself complete.
constexpr const char* kWhatToDo =
    "It lists the members whose spend limits an interrupted run wrote, and a run that went on could divide some of "
    "them a second time, so no member was converted. Compare the members' spend limits with the directory's backup "
    "from before that run and give those the run wrote their old limits back (the journal's lines that can still be "
    "read name them), then remove the file and run again; see \"The spend-limit journal\" in the administrator's guide.";

[[noreturn]] void RaiseFileError(const std::string& what, const std::string& path, int e) {
  throw qv::ComError(qv::err::Fail, kOrigin, "Cannot " + what + " the spend-limit journal \"" + path + "\": " +
                                                 std::strerror(e));
}

[[noreturn]] void RaiseIncomplete(const std::string& path, const std::string& why) {
  throw qv::ComError(qv::err::Fail, kOrigin,
                     "The spend-limit journal \"" + path + "\" does not prove itself complete: " + why + ". " +
                         kWhatToDo);
}

// CRC-32 as zip and PNG compute it.
uint32_t Crc32(std::string_view data, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string Hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

std::string Digits10(size_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%010zu", v);
  return buf;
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

std::string DecodeName(const std::string& text, bool& ok) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const int hi = i + 2 < text.size() ? qv::text::HexDigitValue(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? qv::text::HexDigitValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      ok = false;
      return {};
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// The header's first two lines, and its SEALED line counting `batches` and `records`.
std::string HeadLines(const std::string& txId) { return std::string(kHeader) + "\nTX " + txId + "\n"; }
std::string SealedLine(const std::string& txId, size_t batches, size_t records) {
  const std::string fields = "SEALED " + Digits10(batches) + " " + Digits10(records);
  return fields + " " + Hex8(Crc32(HeadLines(txId) + fields)) + "\n";
}

// Batch `k` of `entries`, following `before` records; `crc` is the previous
// batch's checksum on the way in and this batch's on the way out.
std::string BatchText(size_t k, size_t before, const std::vector<JournalEntry>& entries, uint32_t& crc) {
  std::string text = "B " + std::to_string(k) + " " + std::to_string(entries.size()) + " " +
                     std::to_string(before + entries.size()) + "\n";
  for (const JournalEntry& e : entries)
    text += "M " + LimitText(e.oldLimit) + " " + LimitText(e.newLimit) + " " + EncodeName(e.dn) + "\n";
  crc = Crc32(text, Crc32(Hex8(crc)));
  return text + "E " + std::to_string(k) + " " + std::to_string(before + entries.size()) + " " + Hex8(crc) + "\n";
}

// The checksum the first batch follows: the one of the header's first two lines
// (the SEALED line changes as batches are counted).
uint32_t ChainSeed(const std::string& txId) { return Crc32(HeadLines(txId)); }

// Writes `text` into a new file "<path>.new" (never through a symbolic link) and
// syncs it; returns that file's name.
std::string WriteTemporary(const qv::Env& env, const std::string& path, const std::string& text) {
  const std::string temp = path + ".new";
  if (int e = env.RemoveFile(temp); e != 0 && e != ENOENT) RaiseFileError("prepare", temp, e);
  qv::File f;
  if (int e = env.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600, f)) RaiseFileError("create", temp, e);
  int e = env.Write(f, text);
  const char* step = "write";
  if (e == 0) {
    e = env.Sync(f);
    step = "flush";
  }
  if (e != 0) {
    f.reset();
    env.RemoveFile(temp);
    RaiseFileError(step, temp, e);
  }
  return temp;
}

// Appends a line to the restore log and syncs it, never through a symbolic link.
void AppendDurably(const qv::Env& env, const std::string& path, const std::string& text) {
  if (const qv::FileFailure f = env.AppendToFile(path, text, true, 0600, false))
    RaiseFileError(f.step.rfind("sync", 0) == 0 ? "flush" : f.step, f.path, f.error);
}

// Replaces the journal by a complete one that lists only `entries` (one batch),
// or removes it when there are none. The path's entry is replaced, never
// followed.
void RewriteJournal(const qv::Env& env, const std::string& path, const std::string& txId,
                    const std::vector<JournalEntry>& entries) {
  if (entries.empty()) {
    if (int e = env.RemoveFile(path); e != 0 && e != ENOENT) RaiseFileError("remove", path, e);
    env.SyncFolder(qv::FolderOf(path));
    return;
  }
  const std::string sealed = SealedLine(txId, 1, entries.size());
  uint32_t crc = ChainSeed(txId);
  if (const qv::FileFailure f = env.ReplaceFile(path, HeadLines(txId) + sealed + BatchText(1, 0, entries, crc)))
    RaiseFileError(f.step.rfind("sync", 0) == 0 ? "flush" : f.step, f.path, f.error);
}

// Binds `user` to the member `dn` of the members container on the server `info`
// names; a DN outside that container is no member a run wrote.
void BindByDn(affilio::IServerInfo& info, affilio::IUser& user, const std::string& dn) {
  const std::string container = "," + qv::text::AsciiLower(info.GetQVMembersDN());
  const std::string lower = qv::text::AsciiLower(dn);
  if (lower.size() <= container.size() || lower.compare(lower.size() - container.size(), container.size(),
                                                        container) != 0)
    throw qv::ComError(qv::err::InvalidArgument, kOrigin, "\"" + dn + "\" is no entry of the members container");
  BindMemberByPath(user, info.GetLDAPServerName() + "/" + dn);
}

// One line of the restore log: time, transaction, outcome, member, limits, cause.
void LogLine(const qv::Env& env, const std::string& logPath, const std::string& txId, const char* outcome, const JournalEntry& e,
             const std::string& cause = {}) {
  std::string line = qv::Variant(env.Now()).toString();
  for (const std::string& field : {txId, std::string(outcome), EncodeName(e.dn), LimitText(e.oldLimit),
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
    AppendDurably(env, logPath, line);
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
Tally Restore(const qv::Env& env, const Journal& journal, const std::shared_ptr<affilio::IServerInfo>& info,
              const std::shared_ptr<affilio::IUser>& user, const std::string& logPath) {
  Tally t;
  for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it) {
    const JournalEntry& e = *it;
    try {
      if (!user || !info)
        throw qv::ComError(qv::err::Fail, kOrigin, "The membership library could not be reached");
      BindByDn(*info, *user, e.dn);
      const qv::Currency now = user->GetSpendLimit();
      if (now == e.oldLimit) continue;
      if (!(now == e.newLimit)) {
        t.changed.push_back(e);
        LogLine(env, logPath, journal.txId, "changed since, left as it is", e, "now " + LimitText(now));
        continue;
      }
      user->PutSpendLimit(e.oldLimit);
      user->SetInfo();
      ++t.restored;
      LogLine(env, logPath, journal.txId, "restored", e);
    } catch (const qv::ComError& err) {
      if (err.number() == qv::err::DsNoSuchObject) {
        t.changed.push_back(e);
        LogLine(env, logPath, journal.txId, "removed since, left as it is", e);
        continue;
      }
      if (t.failed.empty()) {
        t.firstCause = err.description();
        t.firstNumber = err.number();
      }
      t.failed.push_back(e);
      LogLine(env, logPath, journal.txId, "not restored", e, err.description());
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

void NewUser(std::shared_ptr<affilio::IServerInfo>& info, std::shared_ptr<affilio::IUser>& user) {
  info = qv::com::QueryInterface<affilio::IServerInfo>(qv::com::CreateObjectByClsid(affilio::kClsidServerInfo));
  user = qv::com::QueryInterface<affilio::IUser>(qv::com::CreateObjectByClsid(affilio::kClsidUser));
  info->Init(1, "");
  user->SetServerInfo(info);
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

namespace {

// The journal's text, read without following a symbolic link: anything but a
// regular file at its path is refused.
std::string ReadJournalText(const qv::Env& env, const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) RaiseFileError("read", path, errno);
  if (!S_ISREG(st.st_mode))
    RaiseIncomplete(path, "it is no regular file (a symbolic link or another object stands at its path)");
  std::string text;
  if (int e = env.ReadFile(path, text, false)) RaiseFileError("read", path, e);
  return text;
}

bool AllDigits(const std::string& s, size_t from, size_t n) {
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// A decimal count written by the journal ("0" or without leading zeros).
bool ParseCount(const std::string& text, size_t& out) {
  if (text.empty() || text.size() > 12 || (text.size() > 1 && text[0] == '0') ||
      !AllDigits(text, 0, text.size()))
    return false;
  out = std::stoull(text);
  return true;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

}  // namespace

Journal ReadJournal(const qv::Env& env, const std::string& path) {
  const std::string text = ReadJournalText(env, path);
  if (text.empty()) RaiseIncomplete(path, "it is empty");
  size_t at = 0;
  // The next whole line (without its LF); false at the end of the text or at a
  // line cut short (no LF).
  auto next = [&](std::string& line) {
    const size_t lf = text.find('\n', at);
    if (lf == std::string::npos) return false;
    line = text.substr(at, lf - at);
    at = lf + 1;
    return true;
  };
  std::string line;
  if (!next(line)) RaiseIncomplete(path, "its first line is cut short");
  if (line == kFirstHeader)
    RaiseIncomplete(path,
                    "it was written by an earlier version of the kit, in a format that names members by their "
                    "common name and holds no count");
  if (line != kHeader) RaiseIncomplete(path, "it does not begin with \"" + std::string(kHeader) + "\"");
  Journal j;
  if (!next(line) || line.rfind("TX ", 0) != 0 || line.size() == 3)
    RaiseIncomplete(path, "its second line names no run");
  j.txId = line.substr(3);
  std::string sealed;
  if (!next(sealed)) RaiseIncomplete(path, "its SEALED line is cut short");
  // "SEALED " 10 digits " " 10 digits " " 8 hex digits
  if (sealed.size() != 7 + 10 + 1 + 10 + 1 + 8 || sealed.rfind("SEALED ", 0) != 0 || !AllDigits(sealed, 7, 10) ||
      sealed[17] != ' ' || !AllDigits(sealed, 18, 10) || sealed[28] != ' ')
    RaiseIncomplete(path, "its SEALED line is damaged");
  const size_t batches = std::stoull(sealed.substr(7, 10));
  const size_t records = std::stoull(sealed.substr(18, 10));
  if (sealed + "\n" != SealedLine(j.txId, batches, records)) RaiseIncomplete(path, "its SEALED line is damaged");
  uint32_t crc = ChainSeed(j.txId);
  size_t total = 0;
  for (size_t k = 1; k <= batches; ++k) {
    const std::string which = "batch " + std::to_string(k) + " of the " + std::to_string(batches) +
                              " that its header counts";
    const size_t begin = at;
    if (!next(line)) RaiseIncomplete(path, which + " is missing or cut short");
    const std::vector<std::string> b = Fields(line);
    size_t n = 0, through = 0, number = 0;
    if (b.size() != 4 || b[0] != "B" || !ParseCount(b[1], number) || number != k || !ParseCount(b[2], n) ||
        !ParseCount(b[3], through) || through != total + n)
      RaiseIncomplete(path, which + " does not begin as it should: \"" + line + "\"");
    std::vector<JournalEntry> entries;
    for (size_t m = 0; m < n; ++m) {
      if (!next(line)) RaiseIncomplete(path, which + " is cut short after " + std::to_string(m) + " of its " +
                                                 std::to_string(n) + " members");
      const size_t s1 = line.find(' ');
      const size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
      const size_t s3 = s2 == std::string::npos ? s2 : line.find(' ', s2 + 1);
      if (line.rfind("M ", 0) != 0 || s3 == std::string::npos)
        RaiseIncomplete(path, which + " holds a line that is not a member record: \"" + line + "\"");
      JournalEntry e;
      bool ok = true;
      e.dn = DecodeName(line.substr(s3 + 1), ok);
      try {
        e.oldLimit = ParseLimit(line.substr(s1 + 1, s2 - s1 - 1));
        e.newLimit = ParseLimit(line.substr(s2 + 1, s3 - s2 - 1));
      } catch (const qv::ComError&) {
        ok = false;
      }
      if (!ok || e.dn.empty())
        RaiseIncomplete(path, which + " holds a record that cannot be read: \"" + line + "\"");
      entries.push_back(std::move(e));
    }
    const std::string body = text.substr(begin, at - begin);
    if (!next(line)) RaiseIncomplete(path, which + " is cut short before its end line");
    const uint32_t expected = Crc32(body, Crc32(Hex8(crc)));
    if (line != "E " + std::to_string(k) + " " + std::to_string(total + n) + " " + Hex8(expected))
      RaiseIncomplete(path, which + " has been changed (its end line or checksum does not match)");
    crc = expected;
    total += n;
    for (JournalEntry& e : entries) j.entries.push_back(std::move(e));
  }
  if (total != records)
    RaiseIncomplete(path, "its batches hold " + std::to_string(total) + " members where its header counts " +
                              std::to_string(records));
  // What follows the counted batches was being appended when the run ended: its
  // members had not been written.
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
    // The header goes into place complete, and only where nothing stands yet (a
    // link, even a dangling one, is never followed).
    const std::string head = HeadLines(txId_);
    const std::string sealed = SealedLine(txId_, 0, 0);
    const std::string temp = WriteTemporary(*env_, path_, head + sealed);
    if (const int e = env_->Link(temp, path_); e != 0) {
      env_->RemoveFile(temp);
      if (e == EEXIST)
        throw qv::ComError(qv::err::Fail, kOrigin,
                           "Cannot create the spend-limit journal \"" + path_ +
                               "\": something already stands at its path. No member was converted; remove it and "
                               "run again.");
      RaiseFileError("create", path_, e);
    }
    env_->RemoveFile(temp);
    env_->SyncFolder(qv::FolderOf(path_));
    if (int e = env_->OpenFile(path_, O_RDWR | O_NOFOLLOW, 0, file_)) RaiseFileError("open", path_, e);
    sealedAt_ = static_cast<off_t>(head.size());
    end_ = static_cast<off_t>(head.size() + sealed.size());
    crc_ = ChainSeed(txId_);
  }

  // Appends the batch and syncs it, then counts it on the SEALED line and syncs
  // that: only then may its members be written.
  void Record(const std::vector<JournalEntry>& entries) {
    uint32_t crc = crc_;
    const std::string batch = BatchText(batches_ + 1, records_, entries, crc);
    if (int e = env_->WriteAt(file_, batch, end_)) RaiseFileError("write", path_, e);
    if (int e = env_->Sync(file_, true)) RaiseFileError("flush", path_, e);
    end_ += static_cast<off_t>(batch.size());
    ++batches_;
    records_ += entries.size();
    crc_ = crc;
    if (int e = env_->WriteAt(file_, SealedLine(txId_, batches_, records_), sealedAt_)) RaiseFileError("write", path_, e);
    if (int e = env_->Sync(file_, true)) RaiseFileError("flush", path_, e);
  }

  // The journal is durable from the first record on: nothing to prepare.
  void prepare(const std::string&) override {}
  void commitOnePhase() override {
    // The databases committed: the members stay converted. A journal that cannot
    // be removed keeps the decision in the log (no "done"), so that the next run
    // still reads the outcome as committed.
    file_.reset();
    if (int e = env_->RemoveFile(path_); e != 0 && e != ENOENT) RaiseFileError("remove", path_, e);
    env_->SyncFolder(qv::FolderOf(path_));
  }

  void rollback() noexcept override {
    file_.reset();
    try {
      qv::EnvScope scope(env_);
      const Journal journal = ReadJournal(*env_, path_);
      std::shared_ptr<affilio::IServerInfo> info;
      std::shared_ptr<affilio::IUser> user;
      try {
        NewUser(info, user);
      } catch (...) {
      }
      const Tally t = Restore(*env_, journal, info, user, logPath_);
      RewriteJournal(*env_, path_, journal.txId, t.failed);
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
  qv::File file_;
  off_t sealedAt_ = 0;
  off_t end_ = 0;
  size_t batches_ = 0;
  size_t records_ = 0;
  uint32_t crc_ = 0;
};

RunJournal::RunJournal(std::shared_ptr<qv::mts::Transaction> transaction, std::shared_ptr<DirectoryNotes> notes)
    : transaction_(std::move(transaction)), notes_(notes ? std::move(notes) : std::make_shared<DirectoryNotes>()) {}

void RunJournal::Record(const std::vector<JournalEntry>& entries) {
  if (!transaction_ || entries.empty()) return;  // no transaction: the databases' work is kept as it is done, so is the directory's
  if (!writer_) {
    const std::shared_ptr<qv::Env>& env = transaction_->env();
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

EarlierRun FinishEarlierRun(const qv::Env& env, const std::shared_ptr<affilio::IServerInfo>& info,
                            const std::shared_ptr<affilio::IUser>& user, DirectoryNotes& notes) {
  const std::string path = SpendLimitJournalPath(env);
  // Anything at the path counts, a dangling link included (ReadJournal refuses
  // what is not a regular file).
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return EarlierRun::None;
    RaiseFileError("examine", path, errno);
  }
  const Journal journal = ReadJournal(env, path);
  // The decision log answers for both kinds of decision: the id written by
  // the commit of the run's SQLite files, or the log file's COMMIT line.
  if (env.decisionLog().IsCommitted(journal.txId)) {
    // That run committed: its members are converted, as the databases are.
    RewriteJournal(env, path, journal.txId, {});
    return EarlierRun::Committed;
  }
  const std::string logPath = SpendLimitLogPath(env);
  const Tally t = Restore(env, journal, info, user, logPath);
  RewriteJournal(env, path, journal.txId, t.failed);
  Report(t, "an earlier run that did not commit", logPath, path, notes);
  if (!t.failed.empty())
    throw qv::ComError(t.firstNumber, kOrigin,
                       "The spend limits of " + Members(t.failed.size()) +
                           " written by an earlier run that did not commit could not be restored (" + t.firstCause +
                           "); they are listed in \"" + path +
                           "\". No member was converted; run again once they can be restored.");
  return EarlierRun::NotCommitted;
}

std::string FinishEarlierSpendLimits(const qv::Env& env, DirectoryNotes& notes) {
  const std::string path = SpendLimitJournalPath(env);
  const qv::RunLock lock = env.runLock();
  const auto owner = lock.Acquire();
  struct Release {
    const qv::RunLock& lock;
    std::thread::id owner;
    ~Release() { lock.Release(owner); }
  } release{lock, owner};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::shared_ptr<affilio::IServerInfo> info;
  std::shared_ptr<affilio::IUser> user;
  try {
    NewUser(info, user);
  } catch (...) {
    // Needed only to restore members; without it, restoring fails naming the cause.
  }
  switch (FinishEarlierRun(env, info, user, notes)) {
    case EarlierRun::Committed:
      return "The spend-limit journal \"" + path +
             "\" of an earlier run that committed was closed; its members keep their converted limits.";
    case EarlierRun::NotCommitted:
      return "The spend-limit journal \"" + path + "\" of an earlier run that did not commit was finished.";
    case EarlierRun::None:
      break;
  }
  return {};
}

}  // namespace valtrane
