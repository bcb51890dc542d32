// valtrane: runs conversions of the site that QVELORA_REGISTRY names, without a
// display. It creates the engine's components by ProgID, as the wizard does.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "qv/env.h"
#include "qv/com.h"
#include "qv/error.h"
#include "qv/registry.h"
#include "valtrane/report.h"
#include "valtrane/valtrane.h"

namespace {

const char* const kUsage =
    R"(Usage:
  valtrane partners
  valtrane test internal|external [--partners ID[,ID...]]
  valtrane run  internal|external [--partners ID[,ID...]]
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

The report is the one the conversion wizard shows ("TEST SUCCESSFUL",
"CONVERSION SUCCESSFUL", or a warning or error with its description and source).

Exit status: 0 success, 1 warning (nothing was changed), 2 any other error.
)";

int Usage(const std::string& problem) {
  std::cerr << "valtrane: " << problem << "\n\n" << kUsage;
  return 2;
}

std::string Lines(std::string text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

bool ParsePartners(const std::string& text, std::vector<qv::Variant>& ids) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(item.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    ids.emplace_back(static_cast<int32_t>(v));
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
        std::cerr << "\rvaltrane: " << what_ << " ... " << seconds << " s" << std::flush;
        cv_.wait_for(lock, std::chrono::seconds(1));
      }
      std::cerr << "\r\033[K" << std::flush;
    });
  }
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

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

int ListPartners() {
  try {
    auto utils = qv::com::QueryInterface<valtrane::_QUtils>(qv::com::CreateObject(valtrane::kProgIdQUtils));
    qv::db::RecordsetPtr rs = utils->GetValidBPs();
    for (; !rs->EOF_(); rs->MoveNext()) {
      std::cout << rs->Value("BUSINESSPARTNERID").toString() << '\t' << rs->Value("NAME").toString() << '\t'
                << rs->Value("CURRENCYCODE").toString() << '\n';
    }
    if (rs->State() == qv::db::adStateOpen) rs->Close();
    return 0;
  } catch (const qv::ComError& e) {
    std::cerr << "valtrane: " << (e.description().empty() ? e.what() : e.description()) << "\n";
    if (!e.source().empty()) std::cerr << "Source:\n" << Lines(e.source()) << "\n";
    return 2;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> rest;
  std::string partners;
  bool havePartners = false;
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
    if (rest.size() != 1 || havePartners) return Usage("'partners' takes no further arguments");
    return ListPartners();
  }
  if (rest[0] != "test" && rest[0] != "run") return Usage("unknown command '" + rest[0] + "'");
  if (rest.size() != 2 || (rest[1] != "internal" && rest[1] != "external"))
    return Usage("say 'internal' or 'external' after '" + rest[0] + "'");

  std::vector<qv::Variant> ids;
  if (havePartners && !ParsePartners(partners, ids))
    return Usage("--partners takes business partner ids separated by commas, such as 7,9");

  const bool isTest = rest[0] == "test";
  const int32_t type = rest[1] == "internal" ? valtrane::Internal : valtrane::External;
  const qv::Variant selection(qv::SafeArray(std::move(ids), 0));

  valtrane::RunReport report;
  {
    Progress progress(std::string(isTest ? "testing the " : "running the ") + rest[1] + " conversion");
    report = valtrane::RunConversion(type, selection, isTest);
  }
  std::cout << Lines(report.text) << "\n";
  switch (report.outcome) {
    case valtrane::Outcome::Success: return 0;
    case valtrane::Outcome::Warning: return 1;
    default: return 2;
  }
}
