// The outcome of one conversion run as the administrator reads it: the report
// text of the wizard's test and run page, also printed by the valtrane command.
// Header-only so that every front end builds the same text; it reaches the engine
// only through ProgIDs.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qv/com.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/mts.h"
#include "valtrane/valtrane.h"

namespace valtrane {

inline constexpr const char* kCrLf = "\r\n";

// Committed: the run's decision was to commit and every database and member has
// its changes, but a part could not finish its side (a prepared database not
// reachable, the spend-limit journal not removable); the next run or
// `qvsite recover` finishes it.
enum class Outcome { Success, Warning, Error, Committed };

struct RunReport {
  Outcome outcome = Outcome::Success;
  std::string text;  // lines joined by CR LF
  // The members' spend limits the run divided (IRunNotes::GetSpendLimitFigures).
  std::string spendLimitFigures;
  // The time of each of the run's routines (IRunNotes::GetStepTimes).
  std::string stepTimes;
};

// The report of a run that returned normally.
inline std::string SuccessReport(bool isTest) {
  std::string s = isTest ? "TEST SUCCESSFUL" : "CONVERSION SUCCESSFUL";
  s += kCrLf;
  s += kCrLf;
  s += isTest ? "Changes were not yet committed" : "Changes have been committed.";
  return s;
}

// The report of a run that committed although a part could not finish after
// the decision (`e`: the transaction's in-doubt error, which names the part
// and the cause); `folder`: the site's folder ("" when not known).
inline RunReport CommittedReport(const qv::ComError& e, const std::string& folder) {
  RunReport r;
  r.outcome = Outcome::Committed;
  r.text = std::string("CONVERSION SUCCESSFUL") + kCrLf + kCrLf + "Changes have been committed." + kCrLf + kCrLf +
           "Not every part of the run could finish its commit:" + kCrLf + e.description() + kCrLf + kCrLf +
           "What is left is finished by the next conversion run, or at once by \"qvsite recover " +
           (folder.empty() ? std::string("<site folder>") : folder) +
           "\". Until then, do not restore a backup of the site.";
  return r;
}

// The report of a failed run. `describe` gives the engine's text of one of its
// own numbers (Enums.GetErrorDescr). `note`, when there is one, stands above the
// verdict: every failure report ends with "Changes were not committed".
template <class Describe>
RunReport FailureReport(const qv::ComError& e, Describe&& describe, const std::string& note = {}) {
  RunReport r;
  const int32_t n = e.number();
  std::string s;
  if (IsWarning(n)) {
    r.outcome = Outcome::Warning;
    s = std::string("Warning") + kCrLf + kCrLf + "Description:" + kCrLf + describe(n);
  } else {
    r.outcome = Outcome::Error;
    // An engine error reads as the engine's text; where the error adds to that
    // text (which data source, which value), the whole description stands.
    std::string descr = IsEngineError(n) ? describe(n) : e.description();
    if (IsEngineError(n) && e.description().size() > descr.size() && e.description().rfind(descr, 0) == 0)
      descr = e.description();
    s = std::string("Error") + kCrLf + kCrLf + "Description:" + kCrLf + descr;
    // An error raised before any routine of the engine ran (the converter could
    // not be created) has no source chain: no empty section stands for it.
    if (!e.source().empty()) s += kCrLf + std::string(kCrLf) + "Source:" + kCrLf + e.source();
  }
  if (!note.empty()) s += kCrLf + std::string(kCrLf) + note;
  s += kCrLf;
  s += kCrLf;
  s += "Changes were not committed";
  r.text = std::move(s);
  return r;
}

// The report with what the run says about members' spend limits beyond the
// conversion (IRunNotes) after its own texts.
inline RunReport WithDirectoryNotes(RunReport r, const std::string& notes) {
  if (!notes.empty()) r.text += kCrLf + std::string(kCrLf) + notes;
  return r;
}

// One run through Valtrane.Converter, created by ProgID; on a failure with one
// of the engine's numbers the texts come from Valtrane.Enums. Both objects are released before it returns. A
// failure of the reporting itself (Enums not creatable, a number without text)
// is reported with its own description instead of being lost. What the run did
// to members' spend limits beyond the conversion follows the report's texts.
// `started`, when given, gets the run's notes as soon as the converter exists,
// for a front end that shows the run's steps while it goes (GetCurrentStep).
inline RunReport RunConversion(int32_t conversionType, const qv::Variant& selectedBPs,
                               bool isTest,
                               const std::function<void(std::shared_ptr<IRunNotes>)>& started = {}) {
  qv::ObjectPtr converterObject;
  // Read once the run's transaction has resolved: the restoring of members
  // after a rollback happens then.
  auto notes = [&]() -> std::string {
    try {
      if (auto n = std::dynamic_pointer_cast<IRunNotes>(converterObject)) return n->GetDirectoryNotes();
    } catch (const std::exception& e) {
      return std::string("(What the run did to spend limits could not be read: ") + e.what() + ")";
    }
    return {};
  };
  // The report with the run's notes, and its step times however it ended.
  auto finished = [&](RunReport r) {
    r = WithDirectoryNotes(std::move(r), notes());
    try {
      if (auto n = std::dynamic_pointer_cast<IRunNotes>(converterObject)) r.stepTimes = n->GetStepTimes();
    } catch (const std::exception&) {
    }
    return r;
  };
  try {
    converterObject = qv::com::CreateObject(kProgIdConverter);
    auto converter = qv::com::QueryInterface<IConverter>(converterObject);
    if (started) started(std::dynamic_pointer_cast<IRunNotes>(converterObject));
    converter->Main(conversionType, selectedBPs, isTest);
    RunReport r = finished(RunReport{Outcome::Success, SuccessReport(isTest), {}, {}});
    try {
      if (auto n = std::dynamic_pointer_cast<IRunNotes>(converterObject)) r.spendLimitFigures = n->GetSpendLimitFigures();
    } catch (const std::exception&) {
    }
    return r;
  } catch (const qv::ComError& e) {
    if (e.number() == qv::mts::kInDoubt) {
      std::string folder;
      try {
        if (auto c = std::dynamic_pointer_cast<qv::mts::ConfiguredObject>(converterObject))
          folder = qv::mts::SiteOf(*c)->siteFolder();
      } catch (const std::exception&) {
      }
      return finished(CommittedReport(e, folder));
    }
    // Only the engine's own numbers read as the engine's texts; any other error
    // brings its own description. When the texts are out of reach, the report
    // shows the run's own error and says why.
    std::string engineText, note;
    if (IsWarning(e.number()) || IsEngineError(e.number())) {
      try {
        auto enums = qv::com::QueryInterface<IEnums>(qv::com::CreateObject(kProgIdEnums));
        engineText = enums->GetErrorDescr(e.number());
      } catch (const std::exception& reportError) {
        engineText = e.what();
        note = std::string("(The engine's error text could not be read: ") + reportError.what() + ")";
      }
    }
    return finished(FailureReport(e, [&](int32_t) { return engineText; }, note));
  } catch (const std::exception& e) {
    RunReport r;
    r.outcome = Outcome::Error;
    r.text = std::string("Error") + kCrLf + kCrLf + "Description:" + kCrLf + e.what() + kCrLf +
             kCrLf + "Changes were not committed";
    return finished(std::move(r));
  }
}

}  // namespace valtrane
