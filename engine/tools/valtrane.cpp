// valtrane: runs conversions of the site that QVELORA_REGISTRY names, without a
// display. It creates the engine's components by ProgID, as the wizard does.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qv/env.h"
#include "qv/com.h"
#include "qv/error.h"
#include "qv/printable.h"
#include "qv/registry.h"
#include "qv/text.h"
#include "Reconciliation.h"
#include "RunProofs.h"
#include "valtrane/report.h"
#include "valtrane/valtrane.h"

namespace {

// Printed by --help and after every usage error.
const char* const kUsage =
    R"(Usage:
  valtrane partners
  valtrane test internal|external [--partners ID[,ID...] | --partners-from FILE]
                [--reconcile FILE] [--audit FILE] [--timings]
  valtrane run  internal|external [--partners ID[,ID...] | --partners-from FILE]
                [--reconcile FILE] [--audit FILE] [--timings]
                [--no-backup | --backup FOLDER]
  valtrane --help

Runs the euro conversion of the Q-Velora site whose registry file
QVELORA_REGISTRY names (default /etc/qvelora/registry.reg; --registry FILE
overrides it).

  partners   lists the business partners that an external conversion can take:
             one line each, BUSINESSPARTNERID, NAME and CURRENCYCODE separated
             by a tab, ordered by name.
  test       carries out the whole conversion and rolls it back: nothing changes.
  run        carries out the conversion and commits it.

  internal   the company's own data: home currency, rates, catalog and product
             prices, contract lines, offices, budgets and approval rules.
  external   the data of the selected business partners (--partners, the ids
             listed by 'valtrane partners'), with all open requisitions and the
             invoice lines that refer to them. When the home currency is an EMU
             currency, the internal conversion runs first in the same transaction.
             Ids that 'valtrane partners' does not list are refused by name, and
             nothing runs. --partners-from FILE reads the ids from FILE ("-":
             standard input), one per line as 'valtrane partners' prints them
             (what follows a tab is not read) or separated by commas: a list of
             many partners, which one argument cannot carry.

The report is the one the conversion wizard shows ("TEST SUCCESSFUL",
"CONVERSION SUCCESSFUL", or a warning or error with its description and source).

No value breaks a line of output: in names and messages a backslash is written
as \\, a tab as \t, a line feed as \n, a carriage return as \r, and any other
control character (and any byte that is not valid UTF-8) as \xHH.

--reconcile FILE proves every restated amount: for every table, amount column
and old currency, the rows restated, the sum before, the sum after in euro, the
exact sum of before / rate, their difference and the largest difference that
rounding to cents allows (half a cent per row), with a verdict per line and
overall; the members' spend limits likewise per office (table SPENDLIMIT, whole
units, half a unit per member). It is read inside the run's transaction, so a
test run shows what the real run would do. FILE gets it as CSV (a header row
first, TOTAL last); a short table of it follows the report.

--audit FILE writes the audit trail of the run as CSV: a header row, then one
line per amount or rate the run restates (a test run: would restate), with the
data source, the table, the row's key as NAME=value pairs, the column, the old
currency, the value before and the value after. A run that fails restated
nothing: its trail holds the header alone.

A real run without --audit keeps its audit trail (audit.csv) and, without
--reconcile, its reconciliation (reconciliation.csv) in a folder of its own,
runs/<time>-<internal|external> in the site's log folder (the folder of the
registry value LogFile; the site folder by default), and names them after the
report. Text cells that begin with =, +, -, @, a tab or a carriage return get
a leading single quote in both files, so that no spreadsheet takes them for a
formula; numbers are written as numbers.

--timings adds, at the end, the time of each step of the run in seconds: every
converter routine indented under the one that called it, the spend limits'
step (QBasis.ModifySpendLimit), and the end of the transaction (its commit or
rollback). A test run shows how long the real run's steps will take.

A real run first takes a backup of the whole site (as 'qvsite backup' does)
into a new folder named after the time inside the site's backup folder
(registry value BackupFolder of the suite's key, default DIR/backups) and
names it after the report; 'qvsite restore DIR BACKUP' puts it back. --backup
FOLDER takes it into FOLDER instead; --no-backup, or BackupBeforeRun = 0 in the
site's settings, skips it. A backup that fails stops the run before anything
is converted.

Exit status: 0 success, 1 warning (nothing was changed), 2 any other error
(nothing was changed), including a reconciliation that did not hold; 3 the
changes were committed, but a part of the run could not finish after the
decision to commit (a database that could not be reached, a spend-limit
journal that could not be removed): the report names it, and the next run or
'qvsite recover DIR' finishes it.
)";

// Returns exit status 2 so that main can return it directly; the problem is escaped like any other
// output.
int Usage(const std::string& problem) {
  std::cerr << "valtrane: " << qv::PrintableText(problem) << "\n\n" << kUsage;
  return 2;
}

// A text of the system (lines joined by CR LF) as lines of output, each escaped.
std::string Lines(const std::string& text) {
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find("\r\n", start);
    out += qv::PrintableText(std::string_view(text).substr(start, end == std::string::npos ? std::string::npos
                                                                                          : end - start));
    if (end == std::string::npos) break;
    out += '\n';
    start = end + 2;
  }
  return out;
}

// An error that reached the command outside a run: its description and source.
int ReportError(const qv::ComError& e) {
  // The description is used when present, otherwise what().
  std::cerr << "valtrane: " << Lines(e.description().empty() ? e.what() : e.description()) << "\n";
  if (!e.source().empty()) std::cerr << "Source:\n" << Lines(e.source()) << "\n";
  return 2;
}

// One business partner id as text: a whole number in the range of the ids.
std::optional<int32_t> PartnerId(const std::string& item) {
  if (item.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(item.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

// The ids of a partner list file (--partners-from; "-" is standard input): one
// per line, as 'valtrane partners' prints them (the id, then what follows a tab,
// which is not read), or several on a line separated by commas. Empty lines are
// skipped. Returns an error text naming the file and line, empty when all is read.
std::string ReadPartnerFile(const std::string& file, std::vector<qv::Variant>& ids) {
  std::ifstream opened;
  if (file != "-") {
    // The file is opened in binary mode, so a CR before each LF is removed by hand below.
    opened.open(file, std::ios::binary);
    if (!opened) return "--partners-from: cannot read \"" + file + "\": " + std::strerror(errno);
  }
  std::istream& in = file == "-" ? std::cin : opened;
  const std::string name = file == "-" ? "standard input" : "\"" + file + "\"";
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only the text before the first tab is read, so lines printed by 'valtrane partners' go
    // through as they are.
    line = line.substr(0, line.find('\t'));
    // Blank lines are skipped, but an empty item inside a line is not: "7,,9" or "7," is refused
    // along with its line number.
    if (qv::text::Trim(line).empty()) continue;
    size_t start = 0;
    for (;;) {
      const size_t comma = line.find(',', start);
      const std::string item(qv::text::Trim(line.substr(start, comma == std::string::npos ? comma : comma - start)));
      const std::optional<int32_t> id = PartnerId(item);
      if (!id)
        return "--partners-from: line " + std::to_string(number) + " of " + name +
               " is not a list of business partner ids: " + qv::PrintableText(line);
      ids.emplace_back(*id);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // getline ends at end of file or on failure; only a read error (bad) is reported, and an ending
  // at end of file is normal.
  if (in.bad()) return "--partners-from: cannot read " + name + ": " + std::strerror(errno);
  return {};
}

// There is no trimming here beyond what strtoll skips: "7, 9" gives 7 and 9, but "7 ,9", "7," and
// an empty text are refused.
bool ParsePartners(const std::string& text, std::vector<qv::Variant>& ids) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    const std::optional<int32_t> id =
        PartnerId(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!id) return false;
    ids.emplace_back(*id);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// While a run is under way, a terminal on standard error shows what runs and for
// how long; the line is removed when the run ends. Output for scripts is unchanged.
class Progress {
 public:
  explicit Progress(std::string what) : what_(std::move(what)) {
    if (!isatty(STDERR_FILENO)) return;
    thread_ = std::thread([this] {
      const auto start = std::chrono::steady_clock::now();
      std::unique_lock<std::mutex> lock(mutex_);
      while (!done_) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
        // The line is written while mutex_ is held, so a concurrent SetStep waits until the redraw
        // is done.
        std::cerr << "\r\033[Kvaltrane: " << what_ << " ... " << seconds << " s" << std::flush;
        cv_.wait_for(lock, std::chrono::seconds(1));
      }
      std::cerr << "\r\033[K" << std::flush;
    });
  }
  // Sets done, wakes the thread and joins it, so the line is gone before any report is printed.
  ~Progress() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // What the run does now, shown from the next tick on.
  void SetStep(const std::string& what) {
    if (!thread_.joinable()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    cv_.notify_all();
  }

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// The partners an external conversion can take (QUtils.GetValidBPs), as lines.
int ListPartners() {
  try {
    // Each value is escaped, so a tab or line feed inside a name cannot split the three columns.
    auto utils = qv::com::QueryInterface<valtrane::IQUtils>(qv::com::CreateObject(valtrane::kProgIdQUtils));
    qv::db::RecordsetPtr rs = utils->GetValidBPs();
    for (; !rs->IsEOF(); rs->MoveNext()) {
      std::cout << qv::PrintableText(rs->Value("BUSINESSPARTNERID").toString()) << '\t'
                << qv::PrintableText(rs->Value("NAME").toString()) << '\t'
                << qv::PrintableText(rs->Value("CURRENCYCODE").toString()) << '\n';
    }
    // The recordset is closed only when it is still open.
    if (rs->State() == qv::db::adStateOpen) rs->Close();
    return 0;
  } catch (const qv::ComError& e) {
    return ReportError(e);
  }
}

// The engine switches every partner it is given to the euro, whatever its
// currency; only the partners that the list offers have amounts to restate. Ids
// it does not offer are named, and nothing runs. Returns the exit status, 0 when
// every id may go ahead.
int RefuseIneligible(const std::vector<qv::Variant>& ids) {
  std::set<int32_t> eligible;
  try {
    auto utils = qv::com::QueryInterface<valtrane::IQUtils>(qv::com::CreateObject(valtrane::kProgIdQUtils));
    qv::db::RecordsetPtr rs = utils->GetValidBPs();
    for (; !rs->IsEOF(); rs->MoveNext()) eligible.insert(rs->Value("BUSINESSPARTNERID").toLong());
    if (rs->State() == qv::db::adStateOpen) rs->Close();
  } catch (const qv::ComError& e) {
    return ReportError(e);
  }
  std::vector<int32_t> refused;
  for (const qv::Variant& v : ids) {
    const int32_t id = v.toLong();
    if (!eligible.count(id) && std::find(refused.begin(), refused.end(), id) == refused.end()) refused.push_back(id);
  }
  if (refused.empty()) return 0;
  std::string list;
  for (int32_t id : refused) list += (list.empty() ? "" : ", ") + std::to_string(id);
  std::cerr << "valtrane: business partner" << (refused.size() == 1 ? " " : "s ") << list
            << " cannot be converted: an external conversion takes only the partners that "
               "'valtrane partners' lists (a currency of the EMU other than the euro, with a valid "
               "euro rate). Nothing was changed.\n";
  return 2;
}

// The run's step times (IRunNotes::GetStepTimes) as a table: each routine
// indented by its depth, its seconds in a column.
void WriteStepTimes(std::ostream& out, const std::string& lines) {
  out << "\nTime of each step (seconds):\n";
  std::istringstream in(lines);
  std::string line;
  while (std::getline(in, line)) {
    const size_t a = line.find('\t');
    const size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    const int depth = std::atoi(line.substr(0, a).c_str());
    std::string name = std::string(static_cast<size_t>(2 * depth + 2), ' ') + qv::PrintableText(line.substr(a + 1, b - a - 1));
    if (name.size() < 48) name.resize(48, ' ');
    out << name << ' ' << std::setw(9) << line.substr(b + 1) << "\n";
  }
}

}  // namespace

// Options may come before or after the command words; every argument not starting with "--" is a
// command word. --registry takes effect as soon as it is read, so the components created later use
// that site.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> rest;
  std::string partners;
  bool havePartners = false;
  std::optional<std::string> partnerFile;
  bool timings = false;
  std::string reconcileFile;
  std::string auditFile;
  bool noBackup = false;
  std::string backupFolder;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h" || a == "help") {
      std::cout << kUsage;
      return 0;
    } else if (a == "--registry" || a == "--partners") {
      if (i + 1 >= args.size()) return Usage(a + " needs a value");
      if (a == "--registry") {
        qv::Env::SetDefault(qv::Env::FromEnvironmentVariables(args[++i]));
      } else {
        partners = args[++i];
        havePartners = true;
      }
    } else if (a == "--reconcile" || a == "--audit") {
      if (i + 1 >= args.size()) return Usage(a + " needs a file name");
      (a == "--audit" ? auditFile : reconcileFile) = args[++i];
    } else if (a == "--backup") {
      if (i + 1 >= args.size()) return Usage(a + " needs a folder");
      backupFolder = args[++i];
    } else if (a == "--no-backup") {
      noBackup = true;
    } else if (a == "--timings") {
      timings = true;
    } else if (a == "--partners-from") {
      if (i + 1 >= args.size()) return Usage(a + " needs a file name");
      partnerFile = args[++i];
    } else if (a.rfind("--partners=", 0) == 0) {
      partners = a.substr(11);
      havePartners = true;
    } else if (a.rfind("--", 0) == 0) {
      return Usage("unknown option " + a);
    } else {
      rest.push_back(a);
    }
  }
  if (rest.empty()) return Usage("what to do is missing");
  if (rest[0] == "partners") {
    if (rest.size() != 1 || havePartners || partnerFile || !reconcileFile.empty() || !auditFile.empty() || timings) return Usage("'partners' takes no further arguments");
    return ListPartners();
  }
  if (rest[0] != "test" && rest[0] != "run") return Usage("unknown command '" + rest[0] + "'");
  if (rest.size() != 2 || (rest[1] != "internal" && rest[1] != "external"))
    return Usage("say 'internal' or 'external' after '" + rest[0] + "'");

  std::vector<qv::Variant> ids;
  // An empty value, such as "--partners=", is refused here because its single item is empty.
  if (havePartners && !ParsePartners(partners, ids))
    return Usage("--partners takes business partner ids separated by commas, such as 7,9");
  // Checked after the --partners list, so a malformed list is reported first.
  if (havePartners && partnerFile) return Usage("--partners and --partners-from cannot be given together");
  if (partnerFile) {
    const std::string error = ReadPartnerFile(*partnerFile, ids);
    if (!error.empty()) return Usage(error);
    if (ids.empty()) return Usage("--partners-from: " + *partnerFile + " names no business partner");
  }

  const bool isTest = rest[0] == "test";
  // The backup options are refused for a test, and the two cannot be combined.
  if ((noBackup || !backupFolder.empty()) && isTest) return Usage("a test run changes nothing and takes no backup");
  if (noBackup && !backupFolder.empty()) return Usage("--no-backup and --backup cannot be given together");
  const int32_t type = rest[1] == "internal" ? valtrane::Internal : valtrane::External;
  // An internal conversion takes any ids given as they are, without checking them against the
  // list.
  if (type == valtrane::External) {
    if (ids.empty())
      return Usage("an external conversion needs --partners with the ids of the business partners to convert "
                   "(listed by 'valtrane partners')");
    // A non-zero status (2) is returned as it is: either ids were refused or the list could not be
    // read.
    if (const int status = RefuseIneligible(ids)) return status;
  }
  // The ids go to the engine as one array Variant, which is empty for an internal run given none.
  const qv::Variant selection(qv::SafeArray(std::move(ids), 0));

  valtrane::RunProofOptions options;
  options.isTest = isTest;
  options.backup = !noBackup;
  options.backupFolder = backupFolder;
  options.auditFile = auditFile;
  options.reconcileFile = reconcileFile;
  valtrane::ProvenRun run;
  {
    // The Progress object lives only for the run, so its line on standard error is cleared before
    // the report is printed on standard output.
    Progress progress(std::string(isTest ? "testing the " : "running the ") + rest[1] + " conversion");
    run = valtrane::RunWithProofs(type, selection, options,
                                  [&](const std::string& step) { progress.SetStep(step); });
  }
  const valtrane::RunReport& report = run.report;
  std::cout << Lines(report.text) << "\n";
  const std::string proofs = valtrane::ProofLines(run);
  if (!proofs.empty()) std::cout << "\n" << Lines(proofs) << "\n";
  // ran is false only when the backup failed, and in that case nothing was converted.
  if (!run.ran) {
    std::cerr << "valtrane: nothing was converted (--no-backup runs without a backup)\n";
    return 2;
  }
  // Error, and any outcome not listed, keeps status 2.
  int status = 2;
  switch (report.outcome) {
    case valtrane::Outcome::Success:
      status = 0;
      break;
    case valtrane::Outcome::Warning:
      status = 1;
      break;
    case valtrane::Outcome::Committed:
      status = 3;
      break;
    case valtrane::Outcome::Error:
      break;
  }
  if (!reconcileFile.empty()) {
    std::cout << "\n";
    run.reconciliation.WriteSummary(std::cout);
    // A reconciliation that was asked for but not written ends with 2, even after a committed run.
    if (!run.reconciled) {
      std::cerr << "valtrane: " << qv::PrintableText(run.problem) << "\n";
      return 2;
    }
    // A committed run keeps its own status: its changes are there either way.
    if (!run.reconciliation.ok() && status == 0) status = 2;
  }
  // Likewise, a named audit file that was not written ends with 2.
  if (!auditFile.empty() && run.auditFile.empty()) {
    std::cerr << "valtrane: " << qv::PrintableText(run.problem) << "\n";
    return 2;
  }
  // The step times come last, after the report, the proofs and the summary.
  if (timings) WriteStepTimes(std::cout, report.stepTimes);
  return status;
}
