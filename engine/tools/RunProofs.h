// A conversion run as the front ends (valtrane, the wizard) carry it out, with
// what an administrator keeps of it: a backup of the site before a real run,
// the run's audit trail (every restated amount and rate) and its reconciliation
// (the proof of every restated amount), kept in the run's own folder under the
// site's log folder unless named otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Reconciliation.h"
#include "qv/env.h"
#include "qv/variant.h"
#include "valtrane/report.h"

namespace valtrane {

struct RunProofOptions {
  // The site the run works on; none: the process's default site (the one the
  // front end's main() chose).
  std::shared_ptr<qv::Env> site;
  bool isTest = true;
  bool backup = true;         // false: no backup whatever the site says
  std::string backupFolder;   // the folder the backup goes into; empty: the site's (if its settings want one)
  std::string auditFile;      // empty: a real run keeps it in its run folder
  std::string reconcileFile;  // empty: a real run keeps it in its run folder
  bool summarize = false;     // watch every run (a test too) for OutcomeLines
  // How many steps the run is expected to take (those of the test before it),
  // for the progress lines; 0 when not known.
  int expectedSteps = 0;
};

struct ProvenRun {
  RunReport report;
  bool ran = false;           // false: the backup failed and nothing ran
  std::string backup;         // the backup taken before the run ("" none)
  std::string runFolder;      // the run's own folder ("" none)
  std::string auditFile;      // the trail written ("" none)
  int64_t auditLines = 0;
  std::string reconcileFile;  // the reconciliation written ("" none)
  Reconciliation reconciliation;
  bool reconciled = false;    // a reconciliation was kept
  std::string problem;        // a proof that could not be written, with the reason
  bool isTest = true;
  int steps = 0;              // the run's steps (routines) that ended
  bool watched = false;       // the run's statements were watched (reconciliation in memory)
  std::map<std::string, std::string> dataSourceOfTable;
};

// The data source of every table of the site's data sources (names in upper case).
std::map<std::string, std::string> DataSourceOfTables();

// The site's log folder (the folder of its log file, registry value LogFile)
// and the folder that keeps the runs' proofs in it.
std::string SiteRunsFolder(const qv::Env& site);

// Carries out one run of the engine (RunConversion) with its proofs. While the
// engine works, `progress` gets (from another thread) the step it is in and how
// many of the run's steps are done, as the engine notes them (GetCurrentStep).
ProvenRun RunWithProofs(int32_t conversionType, const qv::Variant& selectedBPs, const RunProofOptions& options,
                        const std::function<void(const std::string&)>& progress = {});

// What the run did, for the administrator, as lines joined by CR LF: amounts
// restated per area (common, sales, procurement), partners switched to the
// euro, members' spend limits converted, or that nothing was restated and
// nothing changed; and the reconciliation's verdict. Empty for a run that was
// not watched or that failed (its report says that nothing was committed).
std::string OutcomeLines(const ProvenRun& run);

// What the administrator keeps of the run, as lines joined by CR LF ("Backup: …",
// "Audit trail: …", "Reconciliation: …"); empty when nothing was kept.
std::string ProofLines(const ProvenRun& run);

// A progress line from the engine's current step ("12<TAB>QBasis.ConvertTableOffice"):
// "QBasis.ConvertTableOffice (12 of 31 steps done)", without " of 31" when the
// number of steps is not known.
std::string StepLine(const std::string& currentStep, int expectedSteps);

}  // namespace valtrane
