// A run with its backup and proofs (see RunProofs.h).
#include "RunProofs.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "qv/db.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/registry.h"
#include "qv/site_backup.h"
#include "qv/text.h"

namespace valtrane {

namespace fs = std::filesystem;

namespace {

// The suite's registry key; SiteRunsFolder reads its LogFile value to place the folder of the
// runs' proofs.
constexpr const char* kSuiteKey = "HKLM\\SOFTWARE\\Morvik\\Morvik Q-Velora";

// Puts `data` in place of `path` whole, so that a reader never sees half a file.
bool WriteFileReplacing(const qv::Env& env, const std::string& path, const std::string& data, std::string& why) {
  // ReplaceFile returns a FileFailure that tests true on failure; its error code becomes the
  // reason through strerror, and 0666 is the mode passed for the new file.
  if (const qv::FileFailure f = env.ReplaceFile(path, data, qv::ReplaceOptions{0666})) {
    why = std::strerror(f.error);
    return false;
  }
  return true;
}

}  // namespace

// Each of the five data sources is opened in turn and its tables are listed, keyed by upper-case
// name. emplace keeps the first entry for a duplicate, so a table found in both QVCommon and
// QVendo is credited to QVCommon, the earlier one in the list.
std::map<std::string, std::string> DataSourceOfTables() {
  std::map<std::string, std::string> out;
  for (const char* dsn : {"QVCommon", "QListing", "QVendo", "QAcquire", "QVMetabase"}) {
    try {
      qv::db::Connection c;
      c.Open(std::string("DSN=") + dsn);
      // SQLite lists its tables in sqlite_master, other backends in information_schema for the
      // current schema only; both name the column N, so the loop reads one name either way.
      const auto rs = c.Query(c.backend() == qv::db::Backend::SQLite
                                  ? "SELECT name AS N FROM sqlite_master WHERE type = 'table'"
                                  : "SELECT table_name AS N FROM information_schema.tables WHERE table_schema = "
                                    "current_schema()");
      // An exception part way through the loop leaves the tables already read in the map and skips
      // the rest of that data source.
      for (; !rs->IsEOF(); rs->MoveNext()) out.emplace(qv::text::AsciiUpper(rs->Value("N").toString()), dsn);
      c.Close();
    } catch (const std::exception&) {
      // A data source the site does not have: none of its tables is converted.
    }
  }
  return out;
}

// A missing or blank LogFile gives the site folder itself; otherwise the log file's folder is
// used, relative to the site folder when it is not absolute. For example, site /srv/site and
// LogFile logs/qv.log give /srv/site/logs/runs, and lexically_normal folds any "." or "..".
std::string SiteRunsFolder(const qv::Env& env) {
  const std::string site = env.siteFolder();
  std::string log = std::string(qv::text::Trim(qv::reg::GetString(kSuiteKey, "LogFile").value_or("")));
  fs::path folder = log.empty() ? fs::path(site) : fs::path(log).parent_path();
  if (!folder.is_absolute()) folder = fs::path(site) / folder;
  return (folder / "runs").lexically_normal().string();
}

// The order of the steps matters: the backup comes first and returns early on failure; the proof
// files are chosen next; the audit trail is attached to the reconciliation before statements are
// watched; and the watch ends with its block before Finish, so no statement reaches a finished
// reconciliation.
ProvenRun RunWithProofs(int32_t conversionType, const qv::Variant& selectedBPs, const RunProofOptions& options,
                        const std::function<void(const std::string&)>& progress) {
  ProvenRun run;
  // A null options.site falls back to the process's default site.
  const std::shared_ptr<qv::Env> site = options.site ? options.site : qv::Env::Default();
  // The engine's objects are activated on this thread for the run's site.
  qv::EnvScope scope(site);
  auto say = [&](const std::string& line) {
    if (progress) progress(line);
  };
  // Any conversion type other than Internal is named "external" in the messages and in the run
  // folder's name.
  const std::string kind = conversionType == Internal ? "internal" : "external";

  // A real run keeps a way back: the whole site as it was before.
  if (!options.isTest && options.backup) {
    try {
      // A named backup folder forces a backup whatever BackupBeforeRun says; otherwise the site's
      // setting decides.
      if (!options.backupFolder.empty() || qv::backup::BackupBeforeRun(*site)) {
        const std::string parent =
            options.backupFolder.empty() ? qv::backup::SiteBackupFolder(*site) : options.backupFolder;
        run.backup = qv::backup::NewTimedFolder(parent);
        say("backing up the site into " + run.backup);
        qv::backup::BackupSite(site, run.backup);
      }
    } catch (const std::exception& e) {
      // A ComError's description is preferred over what() in the report.
      const qv::ComError* com = dynamic_cast<const qv::ComError*>(&e);
      // The result of rmdir is ignored, so a folder that still holds files stays where it is.
      if (!run.backup.empty()) ::rmdir(run.backup.c_str());  // emptied by the failed backup
      run.backup.clear();
      run.report.outcome = Outcome::Error;
      run.report.text = std::string("Error") + kCrLf + kCrLf + "Description:" + kCrLf +
                        "The backup before the run failed, so nothing was converted: " +
                        (com ? com->description() : std::string(e.what())) + kCrLf + kCrLf +
                        "Changes were not committed";
      // ran stays false, which is how callers tell that nothing was converted.
      return run;
    }
  }

  // Where the proofs go: named files, else the run's own folder for a real run.
  std::string auditFile = options.auditFile;
  run.reconcileFile = options.reconcileFile;
  // A test run never gets a run folder, so its proofs exist only for named files. A real run gets
  // a folder only when at least one of the two files is unnamed.
  if (!options.isTest && (auditFile.empty() || run.reconcileFile.empty())) {
    try {
      run.runFolder = qv::backup::NewTimedFolder(SiteRunsFolder(*site), "-" + kind);
      if (auditFile.empty()) auditFile = run.runFolder + "/audit.csv";
      if (run.reconcileFile.empty()) run.reconcileFile = run.runFolder + "/reconciliation.csv";
    } catch (const qv::ComError& e) {
      // Only a ComError is caught here. The unnamed proofs stay empty and are then neither watched
      // for nor kept.
      run.problem = "the run's folder could not be made: " + e.description();
    }
  }
  run.isTest = options.isTest;
  // Statements are watched only when a proof or a summary is wanted, and only then is the table
  // map built, since building it connects to every data source.
  run.watched = options.summarize || !auditFile.empty() || !run.reconcileFile.empty();
  if (run.watched) run.dataSourceOfTable = DataSourceOfTables();
  if (options.summarize) run.reconciliation.SetSummarizing();
  std::optional<AuditTrail> trail;
  if (!auditFile.empty()) {
    // The trail is made after the map is filled, because it is given run.dataSourceOfTable.
    trail.emplace(*site, auditFile, run.dataSourceOfTable);
    run.reconciliation.SetAuditTrail(&*trail);
  }
  {
    say(std::string(options.isTest ? "testing the " : "running the ") + kind + " conversion");
    std::optional<qv::db::WatchStatements> watch;
    // Made inside the block, so its destructor runs at the block's end, before the reconciliation
    // is finished.
    if (run.watched) watch.emplace(&run.reconciliation);
    // The engine's own step notes, read while it works.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<IRunNotes> notes;
    std::thread poll;
    if (progress) {
      // Every 200 ms, or when woken, the thread reads the engine's current step. It skips the time
      // before RunConversion hands over its notes, any step that throws, and lines that are empty
      // or repeated. The lock is released around say, so a slow progress callback never holds up
      // the engine's hand-over or the setting of done.
      poll = std::thread([&] {
        std::unique_lock<std::mutex> lock(mu);
        std::string last;
        while (!done) {
          cv.wait_for(lock, std::chrono::milliseconds(200));
          if (done || !notes) continue;
          std::string line;
          try {
            line = StepLine(notes->GetCurrentStep(), options.expectedSteps);
          } catch (const std::exception&) {
            continue;
          }
          if (line.empty() || line == last) continue;
          last = line;
          lock.unlock();
          say(line);
          lock.lock();
        }
      });
    }
    // RunConversion passes its notes object to this callback; it is stored under mu because the
    // poll thread reads it.
    run.report = RunConversion(conversionType, selectedBPs, options.isTest, [&](std::shared_ptr<IRunNotes> n) {
      std::lock_guard<std::mutex> lock(mu);
      notes = std::move(n);
    });
    {
      std::lock_guard<std::mutex> lock(mu);
      // done is set under mu, and the notify wakes the thread at once instead of after up to 200
      // ms.
      done = true;
    }
    cv.notify_all();
    // The thread must end before notes is read and reset, and before the locals it captures by
    // reference go out of scope.
    if (poll.joinable()) poll.join();
    if (notes) {
      try {
        // atoi stops at the tab, so "12\tQBasis.ConvertTableOffice" gives 12 steps; a step that
        // throws leaves steps at 0.
        run.steps = std::atoi(notes->GetCurrentStep().c_str());
      } catch (const std::exception&) {
      }
    }
    notes.reset();
    run.ran = true;
  }
  run.reconciliation.Finish();
  // The pointer to the trail is dropped before the trail itself is destroyed on return.
  run.reconciliation.SetAuditTrail(nullptr);
  // A run whose changes were committed restated them, also when a part of it
  // could not finish after the decision to commit.
  const bool wentThrough = run.report.outcome == Outcome::Success || run.report.outcome == Outcome::Committed;
  // Any outcome other than Success or Committed marks the reconciliation as that of a failed run.
  if (!wentThrough) run.reconciliation.SetRunFailed();
  if (trail) {
    std::string why;
    // Finish is told whether the run went through; when it returns false, why holds the reason.
    if (trail->Finish(wentThrough, why)) {
      run.auditFile = auditFile;
      run.auditLines = trail->lines();
    } else {
      run.problem = "the audit trail could not be written to " + auditFile + ": " + why;
    }
  }
  // Only a run that went through contributes its spend-limit figures; any other run passes an
  // empty string.
  if (run.watched) run.reconciliation.addSpendLimits(wentThrough ? run.report.spendLimitFigures : std::string());
  if (!run.reconcileFile.empty()) {
    std::ostringstream csv;
    run.reconciliation.WriteCsv(csv);
    std::string why;
    // The reconciliation is written for a failed run too, where it records that the run failed.
    if (WriteFileReplacing(*site, run.reconcileFile, csv.str(), why)) {
      run.reconciled = true;
    } else {
      // problem keeps the first failure, for example that of the audit trail. Clearing
      // reconcileFile keeps callers from naming a file that was not written, and reconciled stays
      // false.
      if (run.problem.empty())
        run.problem = "the reconciliation could not be written to " + run.reconcileFile + ": " + why;
      run.reconcileFile.clear();
    }
  }
  return run;
}

std::string OutcomeLines(const ProvenRun& run) {
  // The result is empty unless statements were watched and the run went through.
  if (!run.watched || (run.report.outcome != Outcome::Success && run.report.outcome != Outcome::Committed)) return {};
  // The areas of the suite by the data sources of their tables.
  int64_t common = 0, sales = 0, procurement = 0;
  // Rows of QVendo tables count as sales and rows of QAcquire as procurement; rows of any other or
  // unknown data source count as common. SPENDLIMIT is left out because members are counted
  // separately. For example, 3 QVendo rows and 2 rows of an unmapped table give sales 3 and common
  // 2.
  for (const Reconciliation::Line& l : run.reconciliation.lines()) {
    if (l.table == "SPENDLIMIT") continue;
    const auto ds = run.dataSourceOfTable.find(l.table);
    const std::string source = ds == run.dataSourceOfTable.end() ? std::string() : ds->second;
    (source == "QVendo" ? sales : source == "QAcquire" ? procurement : common) += l.rows;
  }
  const Reconciliation& r = run.reconciliation;
  const int64_t partners = r.partnersSwitched(), members = r.membersConverted(), offices = r.officesSwitched(),
                rates = r.ratesRestated();
  const std::string& home = r.homeSwitchedFrom();
  auto count = [](int64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string s;
  auto line = [&](const std::string& text) { s += (s.empty() ? "" : kCrLf) + text; };
  // With nothing counted and no home currency switched, one line says so, and no verdict follows.
  if (common + sales + procurement + partners + members + offices + rates == 0 && home.empty()) {
    line(run.isTest ? "The run would restate no amount: nothing would change."
                    : "No amount was restated: nothing changed.");
    return s;
  }
  line(run.isTest ? "What a real run would do:" : "What the run did:");
  if (!home.empty()) line("- the home currency changed from " + home + " to the euro");
  if (rates > 0) line("- " + count(rates, "rate", "rates") + " restated relative to the euro");
  line("- amounts restated: " + std::to_string(common) + " common, " + std::to_string(sales) + " sales, " +
       std::to_string(procurement) + " procurement");
  if (offices > 0) line("- " + count(offices, "office", "offices") + " switched to the euro");
  if (partners > 0) line("- " + count(partners, "business partner", "business partners") + " switched to the euro");
  if (members > 0) line("- " + count(members, "member's spend limit", "members' spend limits") + " converted");
  line(std::string("Reconciliation: ") + (run.reconciliation.ok() ? "OK, every amount within half a cent of its "
                                                                     "exact quotient"
                                                                   : "FAILED (see the reconciliation)"));
  return s;
}

// For example, "12\tX" with 31 expected steps gives "X (12 of 31 steps done)". With 40 done the "
// of 31" is dropped, giving "X (40 steps done)". "1\tX" with none expected gives "X (1 step
// done)". Text with no tab, or with an empty name, gives an empty line, which the poll thread
// skips.
std::string StepLine(const std::string& currentStep, int expectedSteps) {
  const size_t tab = currentStep.find('\t');
  if (tab == std::string::npos) return {};
  const int done = std::atoi(currentStep.substr(0, tab).c_str());
  const std::string name = currentStep.substr(tab + 1);
  if (name.empty()) return {};
  std::string counted = std::to_string(done);
  // A run may take more steps than its test did (a later failure takes fewer).
  if (expectedSteps > 0 && done <= expectedSteps) counted += " of " + std::to_string(expectedSteps);
  return name + " (" + counted + " step" + (done == 1 && expectedSteps <= 0 ? "" : "s") + " done)";
}

// Only what was kept is named, plus the reason why a proof was not kept. In the reconciliation's
// verdict, a failed run takes precedence over ok().
std::string ProofLines(const ProvenRun& run) {
  std::string s;
  auto line = [&](const std::string& text) { s += (s.empty() ? "" : kCrLf) + text; };
  if (!run.backup.empty()) line("Backup: " + run.backup);
  if (!run.auditFile.empty())
    line("Audit trail: " + run.auditFile + " (" + std::to_string(run.auditLines) + " amount" +
         (run.auditLines == 1 ? "" : "s") + " and rates restated)");
  if (run.reconciled)
    line("Reconciliation: " + run.reconcileFile + " (overall: " +
         (run.reconciliation.runFailed() ? "RUN FAILED, nothing was restated"
                                         : run.reconciliation.ok() ? "OK" : "FAILED") +
         ")");
  if (!run.problem.empty()) line("Not kept: " + run.problem);
  return s;
}

}  // namespace valtrane
