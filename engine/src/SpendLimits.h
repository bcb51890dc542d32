// Members' spend limits and the run's transaction. The directory keeps no
// transactions, so every limit a real run writes is first recorded in the
// site's spend-limit journal ("<registry file>.spendlimits"), and the journal
// takes part in the run's transaction: when the databases commit it is closed,
// when they do not, every member it lists gets its old limit back. A journal
// left by a run that was killed is finished at the start of the next spend-limit
// conversion by the outcome in the site's decision log.
//
// Journal format (text, one record per line, written and synced before the
// member's write):
//   Q-Velora spend-limit journal 1
//   TX <transaction id>
//   M <old limit> <new limit> <common name, %XX for '%', control characters and DEL>
// Limits are decimals with a period ("1000", "-1", "511.5"), whatever the locale.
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
  std::string commonName;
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

// Reads a journal; a file that is not one fails naming it.
Journal ReadJournal(const std::string& path);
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
// else its members get their old limits back through `user`. Restores that fail
// stop the new run (its members would be divided a second time): the error
// names the journal and the cause.
void FinishEarlierRun(const std::shared_ptr<affilio::IUser>& user, DirectoryNotes& notes);

}  // namespace valtrane
