// Members' spend limits and the run's transaction. The directory keeps no
// transactions, so every limit a real run writes is first recorded in the
// site's spend-limit journal ("<registry file>.spendlimits"), and the journal
// takes part in the run's transaction: when the databases commit it is closed,
// when they do not, every member it lists gets its old limit back. A journal
// left by a run that was killed (or could not remove it after its commit) is
// finished at the start of the next run, or by site recovery, by the outcome
// of that run's transaction (its decision in the site's decision log).
//
// Journal format 2 (text, lines ending in LF; a contract between the run that
// writes it and the run that finishes it):
//   Q-Velora spend-limit journal 2
//   TX <transaction id>
//   SEALED <batches, 10 digits> <records, 10 digits> <CRC-32 of the three lines above, 8 hex digits>
// then one block per batch k = 1, 2, ...:
//   B <k> <records in the batch> <records in batches 1..k>
//   M <old limit> <new limit> <member's DN, %XX for '%', control characters and DEL>
//   ...
//   E <k> <records in batches 1..k> <CRC-32, 8 hex digits>
// The CRC of batch k covers the previous batch's CRC (as its 8 digits; for
// batch 1 the CRC of the header's first two lines) followed by the batch's lines
// from "B" through its last "M", so that batches can be neither changed, dropped nor reordered
// unnoticed. Limits are decimals with a period ("1000", "-1", "511.5"),
// whatever the locale. CRC-32 is the one of zip and PNG (polynomial 0xEDB88320).
//
// The order of writing makes the file prove itself: the header is written to a
// temporary file and linked into place complete (a journal never exists
// without it); each batch is appended and synced, then the SEALED line (fixed
// width, rewritten in place) is made to count it and synced, and only then are
// the batch's members written. So:
//   - every member the run may have written is in a batch the SEALED line
//     counts; each counted batch must be present, complete and unchanged, and
//     the running count must reach the SEALED count;
//   - whatever follows the counted batches (a batch cut short by a crash while
//     it was appended, or one appended but not yet counted) lists members that
//     were not written, and is ignored;
//   - anything else (an empty file, a missing or damaged header, a counted batch
//     cut at a line or mid-line or changed, a symbolic link or other non-file at
//     the journal's path) does not prove itself complete: the next run stops,
//     names the file and says what to do, and converts nobody.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "affilio/affilio.h"
#include "qv/env.h"
#include "qv/mts.h"
#include "qv/variant.h"

namespace valtrane {

// What happened to members' limits in one run beyond the conversion itself, for
// the end of the run's report. Shared by the run and the journals it opens.
class DirectoryNotes {
 public:
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  // The lines joined by CR LF; empty when there is nothing to say.
  std::string Text() const;

  // A member whose limit the run divides (or, in a test run, would divide):
  // the office's description, the factor as it enters the division, the old
  // limit and the new one. Kept for the run's reconciliation.
  void AddFigure(const std::string& office, const std::string& factor, qv::Currency oldLimit, int64_t newLimit);
  // One line per member: office, factor, old limit, new limit, separated by
  // tabs (the office's tabs and line breaks written as blanks); lines joined by LF.
  std::string Figures() const { return figures_; }

 private:
  std::vector<std::string> lines_;
  std::string figures_;
};

struct JournalEntry {
  std::string dn;  // the member's entry, as the search found it
  qv::Currency oldLimit;
  qv::Currency newLimit;
};

struct Journal {
  std::string txId;
  std::vector<JournalEntry> entries;
};

// "<identity of the registry file>.spendlimits" and ".spendlimits.log".
std::string SpendLimitJournalPath(const qv::Env& env);
std::string SpendLimitLogPath(const qv::Env& env);

// Reads a journal: the members of its counted batches. A file that does not
// prove itself complete fails naming it and what to do.
Journal ReadJournal(const qv::Env& env, const std::string& path);
// Limits as the journal writes them, and back.
std::string LimitText(qv::Currency amount);
qv::Currency ParseLimit(const std::string& text);

// The journal of the current run: opened (and enlisted in `transaction`) at the
// first members written; their records are durable before their writes begin.
class RunJournal {
 public:
  RunJournal(std::shared_ptr<qv::mts::Transaction> transaction, std::shared_ptr<DirectoryNotes> notes);
  // Records members, durably and at once, before their new limits are written.
  void Record(const std::vector<JournalEntry>& entries);

 private:
  class Writer;
  std::shared_ptr<qv::mts::Transaction> transaction_;
  std::shared_ptr<DirectoryNotes> notes_;
  std::shared_ptr<Writer> writer_;
};

// Finishes a journal left by an earlier run: closed when that run committed,
// else its members get their old limits back through `user`, bound to each by
// its DN on the server `info` names. Restores that fail stop the new run (its
// members would be divided a second time): the error names the journal and the
// cause. Returns what it found: no journal, one of a run that committed, or one
// of a run that did not.
enum class EarlierRun { None, Committed, NotCommitted };
EarlierRun FinishEarlierRun(const qv::Env& env, const std::shared_ptr<affilio::IServerInfo>& info,
                            const std::shared_ptr<affilio::IUser>& user, DirectoryNotes& notes);

// The same at the start of a run and for site recovery, under the site's run
// lock, with objects of its own (made only when there is a journal): what it
// did with the journal, in a sentence (empty when there was none); the members
// restored go into `notes`.
std::string FinishEarlierSpendLimits(const qv::Env& env, DirectoryNotes& notes);

}  // namespace valtrane
