// bench_changeover --backend sqlite|postgresql --scale N [--host HOST] [--keep]: a whole
// changeover of the sample company at scale N through the kit, against the same
// changes made by set-based SQL and one ldapmodify.
//
// Two identical sites are generated (qvsite create --sample --scale N; the same N
// gives the same company), each with its directory server started. On the first
// the kit runs as an administrator runs it: "valtrane run internal", then
// "valtrane run external" with every partner that "valtrane partners" lists (without
// the backup a real run takes first, which the set-based baseline has no match for), both
// with --timings. On the second a script of set-based statements that makes
// exactly the same changes runs through the stock sqlite3 (all databases
// attached, one transaction) or psql (one transaction per database), and the
// members' new spend limits (worked out beforehand from that site's directory,
// offices and rates, as the kit works them out) go in with one ldapmodify. Both
// sites are then dumped table by table, and their members' cn and spend limit,
// and must be identical; any difference is printed and the command fails. Both
// sides run with the same fixed clock (QVELORA_NOW). On PostgreSQL both sides
// reach the server that the libpq variables name (PGHOST, PGPORT, PGUSER ...);
// --host HOST names another host for both (127.0.0.1: the same server over TCP
// instead of its socket).
//
// It prints the wall time of each side, the time of each step side by side (the
// kit's summed over its two runs), the peak memory of the kit's processes, the
// ratio without the directory step ("ratio kit/baseline without the directory:
// R2": the kit's time less its QBasis.ModifySpendLimit over the baseline's SQL),
// and as its last line "ratio kit/baseline: R" (wall times of the kit's two runs
// over the baseline's script and ldapmodify).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "directory_baseline.h"
#include "qv/ds_server.h"
#include "qv/process.h"
#include "qv/text.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The clock both sides run with: every validity test sees the same day.
constexpr const char* kNow = "2026-06-15 12:00:00.000";

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Timed {
  qv::process::Result result;
  double seconds = 0;
  long peakKiB = 0;  // peak resident memory of the program (and what it waited for)
};

// Runs a program in its own process and measures its wall time and peak memory.
Timed RunTimed(const std::vector<std::string>& args, const qv::process::Options& options = {}) {
  Timed t;
  // The peak of the children waited for so far only grows; a program of its own
  // (this process forks once per measurement) gives its own peak.
  int pipe[2];
  if (::pipe(pipe) != 0) throw Failure("pipe failed");
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) throw Failure("fork failed");
  if (pid == 0) {
    ::close(pipe[0]);
    qv::process::Result r = qv::process::Run(args, options);
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    std::ostringstream out;
    out << r.status << "\n" << usage.ru_maxrss << "\n" << r.out.size() << "\n" << r.out << r.err;
    const std::string text = out.str();
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(pipe[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::istringstream in(text);
  size_t outSize = 0;
  in >> t.result.status >> t.peakKiB >> outSize;
  in.get();
  std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  t.result.out = rest.substr(0, outSize);
  t.result.err = rest.substr(std::min(outSize, rest.size()));
  return t;
}

qv::process::Result Must(const std::vector<std::string>& args, const qv::process::Options& options = {}) {
  qv::process::Result r = qv::process::Run(args, options);
  if (!r.ok()) throw Failure(args[0] + " " + (args.size() > 1 ? args[1] : "") + " failed:\n" + r.out + r.err);
  return r;
}

enum class Backend { SQLite, PostgreSQL };

// The tables of each data source with the columns that order their rows.
const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& Tables() {
  static const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> tables{
      {"QVCommon",
       {{"CURRENCY", "CURRENCYCODE"},
        {"CURRENCYRATE", "CURRENCYRATEID"},
        {"BUSINESSPARTNER", "BUSINESSPARTNERID"},
        {"OFFICE", "OFFICEID"}}},
      {"QListing", {{"CATALOGPRODUCTPRICE", "CATALOGPRODUCTPRICEID"}, {"CONTRACTLINES", "CONTRACTLINEID"}}},
      {"QVendo",
       {{"PRODUCTPRICE", "PRODUCTPRICEID"},
        {"FREIGHTPRICE", "FREIGHTPRICEID"},
        {"FREIGHTPRODUCT", "FREIGHTPRODUCTID"},
        {"CUSTOMERPRICE", "CUSTOMERPRICEID"}}},
      {"QAcquire",
       {{"BUDGET", "BUDGETCODE"},
        {"BUDGETLINES", "BUDGETLINEID"},
        {"DOCUMENTRULES", "DOCUMENTRULEID"},
        {"REQUISITIONHEADER", "REQUISITIONID"},
        {"REQUISITIONLINE", "REQUISITIONID, RequisitionLineNumber"},
        {"INVOICELINES", "INVOICELINEID"},
        {"MODIFY_PRODUCT", "PRODUCTID, BUSINESSPARTNERID"},
        {"MODIFY_PRODPRICE", "MODIFY_PRODPRICEID"}}},
  };
  return tables;
}

class Site {
 public:
  Site(Backend backend, fs::path dir) : backend_(backend), dir_(std::move(dir)) {}
  const fs::path& dir() const { return dir_; }
  std::string Database(const std::string& dataSource) const {
    const std::string name = qv::text::AsciiLower(dir_.filename().string());
    const std::string ds = qv::text::AsciiLower(dataSource);
    return backend_ == Backend::SQLite ? (dir_ / (ds + ".db")).string() : name + "_" + ds;
  }
  // Runs SQL with the stock client on one data source; returns its output. The
  // text goes in on standard input: at N = 10 a list of partners is more than
  // one argument may carry.
  std::string Query(const std::string& dataSource, const std::string& sql) const {
    qv::process::Options o;
    o.input = sql + ";\n";
    if (backend_ == Backend::SQLite) return Must({"sqlite3", "-batch", "-bail", Database(dataSource)}, o).out;
    return Must({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", Database(dataSource), "-f", "-"}, o).out;
  }

 private:
  Backend backend_;
  fs::path dir_;
};

// The valid EMU rates of the site as the kit reads them: code and factor text.
std::vector<std::pair<std::string, std::string>> ValidRates(const Site& site) {
  const std::string out = site.Query(
      "QVCommon",
      std::string("SELECT r.CURRENCYCODE, r.EUROSALESRATE * r.RATEFACTOR FROM CURRENCYRATE r, CURRENCY c WHERE "
                  "r.CURRENCYCODE = c.CURRENCYCODE AND c.EPC = 1 AND c.EURO = 0 AND r.EFFECTIVEDATE <= '") +
          kNow + "' AND (r.EXPIRYDATE > '" + kNow + "' OR r.EXPIRYDATE IS NULL) ORDER BY r.CURRENCYCODE");
  std::vector<std::pair<std::string, std::string>> rates;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t bar = line.find('|');
    if (bar == std::string::npos) continue;
    // The factor as the kit writes it: 15 significant digits, no exponent.
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", std::strtod(line.c_str() + bar + 1, nullptr));
    std::string code = line.substr(0, bar);
    while (!code.empty() && code.back() == ' ') code.pop_back();
    rates.emplace_back(code, text);
  }
  return rates;
}

// A comment that names the converter step whose changes the next statements make.
std::string Step(const std::string& name) { return "-- step " + name + "\n"; }

// The step of each statement of a script, in order (statements end with ";\n").
std::vector<std::string> StatementSteps(const std::string& script) {
  std::vector<std::string> steps;
  std::string step = "(setup)";
  std::istringstream in(script);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("-- step ", 0) == 0) step = line.substr(8);
    else if (!line.empty() && line.back() == ';') steps.push_back(step);
  }
  return steps;
}

// The times the client printed per statement (sqlite3 ".timer on": "Run Time: real
// S ..."; psql "\timing on": "Time: MS ms"), in seconds.
std::vector<double> StatementTimes(const std::string& out) {
  std::vector<double> times;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Run Time: real ", 0) == 0) times.push_back(std::strtod(line.c_str() + 15, nullptr));
    else if (line.rfind("Time: ", 0) == 0) times.push_back(std::strtod(line.c_str() + 6, nullptr) / 1000);
  }
  return times;
}

// Adds the statements' times to their steps, in the order the steps first appear.
void AddStepTimes(const std::string& script, const std::string& out,
                  std::vector<std::pair<std::string, double>>& steps) {
  const std::vector<std::string> names = StatementSteps(script);
  const std::vector<double> times = StatementTimes(out);
  if (names.size() != times.size())
    throw Failure("the client printed " + std::to_string(times.size()) + " statement times for " +
                  std::to_string(names.size()) + " statements");
  for (size_t i = 0; i < names.size(); ++i) {
    auto at = std::find_if(steps.begin(), steps.end(), [&](const auto& s) { return s.first == names[i]; });
    if (at == steps.end()) steps.emplace_back(names[i], times[i]);
    else at->second += times[i];
  }
}

// The set-based script of the whole changeover, per data source, in the kit's order.
std::map<std::string, std::string> BaselineScript(Backend backend,
                                                  const std::vector<std::pair<std::string, std::string>>& rates,
                                                  const std::string& home, const std::string& partners,
                                                  const std::string& emuCodes, bool partnerLeftInEmu) {
  const std::string now = std::string("'") + kNow + "'";
  const std::string valid = "(EFFECTIVEDATE <= " + now + ") AND (EXPIRYDATE > " + now + " OR EXPIRYDATE IS NULL)";
  const std::string priceValid =
      "(PRICEEFFECTIVEDATE <= " + now + ") AND (PRICEEXPIRYDATE > " + now + " OR PRICEEXPIRYDATE IS NULL)";
  std::string homeFactor, codes, factorCase;
  for (const auto& [code, f] : rates) {
    if (code == home) homeFactor = f;
    codes += (codes.empty() ? "'" : ",'") + code + "'";
    factorCase += " WHEN '" + code + "' THEN " + f;
  }
  if (homeFactor.empty() || codes.empty()) throw Failure("the site has no valid rate of its home currency");
  // The factor of a currency column, and the division of an amount by it.
  auto factor = [&](const std::string& column) { return "(CASE " + column + factorCase + " END)"; };
  auto div = [&](const std::string& amount, const std::string& column) {
    return "ROUND(" + amount + "/" + factor(column) + ",2)";
  };
  std::map<std::string, std::string> s;
  // Internal: common tables.
  s["QVCommon"] += Step("QBasis.ConvertTableCurrency") +
                   "UPDATE CURRENCY SET HOMECURRENCY=0 WHERE HOMECURRENCY=1;\n"
                   "UPDATE CURRENCY SET HOMECURRENCY=1 WHERE EURO=1;\n" +
                   Step("QBasis.ConvertTableCurrencyRate") + "UPDATE CURRENCYRATE SET HOMESALESRATE=NULL WHERE CURRENCYCODE='" + home + "' AND " + valid + ";\n"
                   "UPDATE CURRENCYRATE SET HOMESALESRATE=ROUND(HOMESALESRATE*" + homeFactor +
                   ", 4) WHERE (CURRENCYCODE IN (SELECT CURRENCYCODE FROM CURRENCY WHERE EPC=0 AND EURO=0)) AND " +
                   valid + ";\n" + Step("QBasis.ConvertTableOffice") +
                   "UPDATE OFFICE SET CURRENCYCODE='EUR' WHERE OFFICETYPE = 1 AND CURRENCYCODE IN (" + codes + ");\n";
  s["QListing"] += Step("QBasis.ConvertTableCatalogProductPrice") + "UPDATE CATALOGPRODUCTPRICE SET CURRENCYCODE='EUR', PRICE=" + div("PRICE", "CURRENCYCODE") +
                   ", DISCOUNTAMOUNT=" + div("DISCOUNTAMOUNT", "CURRENCYCODE") + ", FREIGHTCOST=" +
                   div("FREIGHTCOST", "CURRENCYCODE") + " WHERE CURRENCYCODE IN (" + codes + ") AND " + priceValid +
                   ";\n" + Step("QBasis.ConvertTableContractLines") +
                   "UPDATE CONTRACTLINES SET CURRENCYCODE='EUR', MAXIMUMVALUE=" + div("MAXIMUMVALUE", "CURRENCYCODE") +
                   ", CURRENTVALUE=" + div("CURRENTVALUE", "CURRENCYCODE") + ", CLOSEDVALUE=" +
                   div("CLOSEDVALUE", "CURRENCYCODE") + " WHERE CURRENCYCODE IN (" + codes + ");\n";
  // Internal: sales, in the home currency.
  s["QVendo"] += Step("QVendo.ConvertTableProductPrice") +
                 "UPDATE PRODUCTPRICE SET CURRENCYCODE='EUR', PRICE=ROUND(PRICE/" + homeFactor +
                 ",2), DISCOUNTAMOUNT=ROUND(DISCOUNTAMOUNT/" + homeFactor + ",2) WHERE CURRENCYCODE='" + home +
                 "' AND " + valid + ";\n" + Step("QVendo.ConvertTableFreightPrice") +
                 "UPDATE FREIGHTPRICE SET DELIVERYFREIGHTCOST=ROUND(DELIVERYFREIGHTCOST/" + homeFactor +
                 ",2), ITEMFREIGHTCOST=ROUND(ITEMFREIGHTCOST/" + homeFactor + ",2);\n" +
                 Step("QVendo.ConvertTableFreightProduct") + "UPDATE FREIGHTPRODUCT SET ADDITIONALCOST=ROUND(ADDITIONALCOST/" + homeFactor + ",2);\n";
  // Internal: budgets (lines by their budget's currency) and approval rules.
  const std::string budgetCurrency = "(SELECT b.CURRENCYCODE FROM BUDGET b WHERE b.BUDGETCODE = BUDGETLINES.BUDGETCODE)";
  std::string lines;
  for (const char* column : {"BUDGETAMNT", "USEDAPPROVEDAMNT", "USEDSENDAMNT", "USEDNOTAPPROVEDAMNT", "USEDCLOSEDAMNT",
                             "AVAILABLEAMNT", "USEDPOAMNT", "USEDRECEIVEDAMNT"})
    lines += std::string(lines.empty() ? "" : ", ") + column + "=" + div(column, budgetCurrency);
  s["QAcquire"] += Step("QAcq.ConvertTableBudget") + "UPDATE BUDGETLINES SET " + lines +
                   " WHERE BUDGETCODE IN (SELECT BUDGETCODE FROM BUDGET WHERE CURRENCYCODE IN (" + codes + "));\n"
                   "UPDATE BUDGET SET CURRENCYCODE='EUR' WHERE CURRENCYCODE IN (" + codes + ");\n" +
                   Step("QAcq.ConvertTableDocumentRules") + "UPDATE DOCUMENTRULES SET CURRENCYCODE='EUR', COSTFROM=" + div("COSTFROM", "CURRENCYCODE") +
                   ", COSTTO=" + div("COSTTO", "CURRENCYCODE") + " WHERE CURRENCYCODE IN (" + codes + ");\n";
  // External: the partners, their customer prices, and the EMU product prices
  // that expire once no partner is left in an EMU currency.
  s["QVCommon"] += Step("QBasis.ConvertTableBusinessPartner") + "UPDATE BUSINESSPARTNER SET CURRENCYCODE='EUR' WHERE BUSINESSPARTNERID IN (" + partners + ");\n";
  s["QVendo"] += Step("QVendo.ConvertTableCustomerPrice") + "UPDATE CUSTOMERPRICE SET CURRENCYCODE='EUR', PRICE=" + div("PRICE", "CURRENCYCODE") +
                 ", DISCOUNTAMOUNT=" + div("DISCOUNTAMOUNT", "CURRENCYCODE") + " WHERE CURRENCYCODE IN (" + codes +
                 ") AND " + valid + " AND BUSINESSPARTNERID IN (" + partners + ");\n";
  if (!partnerLeftInEmu)
    s["QVendo"] += Step("QVendo.CleanUpTableProductPrice") + "UPDATE PRODUCTPRICE SET EXPIRYDATE=" + now +
                   " WHERE CURRENCYCODE IN (" + emuCodes + ") AND " +
                   valid + ";\n";
  // Open requisitions: lines by their header's currency, then the headers.
  const std::string reqCurrency =
      "(SELECT h.CURRENCYCODE FROM REQUISITIONHEADER h WHERE h.REQUISITIONID = REQUISITIONLINE.REQUISITIONID)";
  const std::string openEmu = "SELECT REQUISITIONID FROM REQUISITIONHEADER WHERE CURRENCYCODE IN (" + codes +
                              ") AND STATUS <> 2";
  std::string acq = Step("QAcq.ConvertTableRequisitionHeader") + "UPDATE REQUISITIONLINE SET FREIGHT_COST=" + div("FREIGHT_COST", reqCurrency) + ", UNITCOST=" +
                    div("UNITCOST", reqCurrency) + ", DISCOUNTAMOUNT=" + div("DISCOUNTAMOUNT", reqCurrency) +
                    " WHERE REQUISITIONID IN (" + openEmu + ");\n"
                    "UPDATE REQUISITIONHEADER SET CURRENCYCODE='EUR' WHERE REQUISITIONID IN (" + openEmu + ");\n";
  // Invoice lines that refer to a line of an open requisition: amounts in an EMU
  // currency restated; home amount (the home currency is the euro now) and, for a
  // requisition in euro, the original-transaction amount follow the invoice amount.
  const std::string cast = backend == Backend::SQLite ? "CAST(%s AS TEXT)" : "CAST(%s AS VARCHAR)";
  auto text = [&](const std::string& e) {
    std::string c = cast;
    return c.replace(c.find("%s"), 2, e);
  };
  // The references of the open requisitions' lines (prefix trimmed and as stored),
  // kept in a table of the session with an index.
  const std::string ref = text("h.REQUISITIONID") + " || '-' || %p || '-' || " + text("l.RequisitionLineNumber");
  auto refWith = [&](const std::string& prefix) {
    std::string r = ref;
    return r.replace(r.find("%p"), 2, prefix);
  };
  acq += Step("QAcq.ConvertTableInvoiceLines") + "CREATE TEMPORARY TABLE OPENREFS AS SELECT " + refWith("TRIM(h.REQUISITIONERPREFIX)") +
         " AS REF FROM REQUISITIONHEADER h, REQUISITIONLINE l WHERE h.STATUS <> 2 AND h.REQUISITIONID = "
         "l.REQUISITIONID UNION SELECT " + refWith("h.REQUISITIONERPREFIX") +
         " FROM REQUISITIONHEADER h, REQUISITIONLINE l WHERE h.STATUS <> 2 AND h.REQUISITIONID = l.REQUISITIONID;\n"
         "CREATE INDEX OPENREFS_REF ON OPENREFS (REF);\n";
  const std::string refers = "REQUISITIONREFERENCE IN (SELECT REF FROM OPENREFS)";
  const std::string inEmu = "CURRENCY IN (" + codes + ")";
  const std::string restated = "CASE WHEN " + inEmu + " THEN " + div("AMOUNTINVOICECURRENCY", "CURRENCY") +
                               " ELSE AMOUNTINVOICECURRENCY END";
  const std::string reqOfLine =
      std::string("(SELECT h.CURRENCYCODE FROM REQUISITIONHEADER h WHERE h.REQUISITIONID = CAST(") +
      (backend == Backend::SQLite ? "substr(REQUISITIONREFERENCE, 1, instr(REQUISITIONREFERENCE, '-') - 1)"
                                  : "split_part(REQUISITIONREFERENCE, '-', 1)") +
      " AS INTEGER))";
  acq += "UPDATE INVOICELINES SET "
         "AMOUNTHOMECURRENCY=" + restated + ", "
         "AMOUNTORIGINALTRANSACTIONCURRENCY=CASE WHEN " + reqOfLine + " = 'EUR' THEN " + restated +
         " ELSE AMOUNTORIGINALTRANSACTIONCURRENCY END, "
         "AMOUNTINVOICECURRENCY=" + restated + ", "
         "SHIPPINGCHARGES=CASE WHEN " + inEmu + " THEN " + div("SHIPPINGCHARGES", "CURRENCY") +
         " ELSE SHIPPINGCHARGES END, "
         "TAXAMOUNT=CASE WHEN " + inEmu + " THEN " + div("TAXAMOUNT", "CURRENCY") + " ELSE TAXAMOUNT END, "
         "CURRENCY=CASE WHEN " + inEmu + " THEN 'EUR' ELSE CURRENCY END WHERE " + refers + ";\n";
  const std::string products = "SELECT PRODUCTID FROM MODIFY_PRODUCT WHERE BUSINESSPARTNERID IN (" + partners + ")";
  acq += Step("QAcq.ConvertTableModify_ProdPrice") + "UPDATE MODIFY_PRODPRICE SET CURRENCYCODE='EUR', PRICE=" + div("PRICE", "CURRENCYCODE") +
         ", DISCOUNTAMOUNT=" + div("DISCOUNTAMOUNT", "CURRENCYCODE") + " WHERE CURRENCYCODE IN (" + codes +
         ") AND (PRODUCTID IN (" + products + ") OR NOT EXISTS (" + products + "));\n";
  s["QAcquire"] += acq;
  return s;
}

// One routine of the kit's "--timings" list: depth (0 for the run), name, seconds.
struct KitStep {
  int depth = 0;
  std::string name;
  double seconds = 0;
};

// The lines after "Time of each step (seconds):" in valtrane's output: each
// indented two blanks per depth (two for the run itself), its name, its seconds.
std::vector<KitStep> KitStepTimes(const std::string& out) {
  const std::string head = "Time of each step (seconds):\n";
  const size_t at = out.find(head);
  if (at == std::string::npos) throw Failure("valtrane printed no time of its steps:\n" + out);
  std::vector<KitStep> steps;
  std::istringstream in(out.substr(at + head.size()));
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) break;
    const size_t end = line.find_last_not_of(' ');
    const size_t gap = line.find_last_of(' ', end);
    if (first < 2 || gap == std::string::npos || gap < first)
      throw Failure("valtrane printed an unexpected step line: " + line);
    const std::string seconds = line.substr(gap + 1, end - gap);
    char* stop = nullptr;
    const double value = std::strtod(seconds.c_str(), &stop);
    if (stop == seconds.c_str() || *stop != '\0') throw Failure("valtrane printed a step without its seconds: " + line);
    std::string name = line.substr(first, gap - first);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    steps.push_back({static_cast<int>(first - 2) / 2, name, value});
  }
  if (steps.empty()) throw Failure("valtrane listed no step:\n" + out);
  return steps;
}

// Adds one run's steps to the kit's list: the same routine's seconds are summed
// over the runs, in the order the routines first appear.
void AddKitSteps(const std::vector<KitStep>& run, std::vector<KitStep>& all) {
  for (const KitStep& step : run) {
    auto at = std::find_if(all.begin(), all.end(), [&](const KitStep& s) { return s.name == step.name; });
    if (at == all.end()) all.push_back(step);
    else at->seconds += step.seconds;
  }
}

// The offices whose members' limits the kit's internal run converts, in its
// order (currency codes, then offices), with the factors the script uses. Read
// before the offices switch to the euro.
std::vector<qvbench::OfficeFactor> OfficesToConvert(const Site& site,
                                                    const std::vector<std::pair<std::string, std::string>>& rates) {
  std::vector<qvbench::OfficeFactor> offices;
  for (const auto& [code, factor] : rates) {
    if (code.empty() || code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
      throw Failure("unexpected currency code " + code);
    std::istringstream in(site.Query("QVCommon", "SELECT OFFICEDESCRIPTION FROM OFFICE WHERE OFFICETYPE = 1 AND "
                                                 "CURRENCYCODE = '" + code +
                                                 "' AND OFFICEDESCRIPTION IS NOT NULL ORDER BY OFFICEID"));
    for (std::string line; std::getline(in, line);) offices.push_back({line, std::strtod(factor.c_str(), nullptr)});
  }
  return offices;
}

// The first lines in which two sorted listings differ, at most five.
void PrintDifferences(const std::string& what, const std::string& kit, const std::string& base) {
  std::istringstream a(kit), b(base);
  std::string la, lb;
  int shown = 0;
  while (shown < 5) {
    const bool haveA = static_cast<bool>(std::getline(a, la));
    const bool haveB = static_cast<bool>(std::getline(b, lb));
    if (!haveA && !haveB) break;
    if (!haveA) la = "(none)";
    if (!haveB) lb = "(none)";
    if (la != lb) {
      std::cerr << what << ":\n  kit      " << la << "\n  baseline " << lb << "\n";
      ++shown;
    }
  }
}

// Rows of every table, in key order, as the stock client prints them.
std::map<std::string, std::string> Dump(const Site& site) {
  std::map<std::string, std::string> dump;
  for (const auto& [dataSource, tables] : Tables())
    for (const auto& [table, key] : tables)
      dump[dataSource + "." + table] = site.Query(dataSource, "SELECT * FROM " + table + " ORDER BY " + key);
  return dump;
}

int Usage(const std::string& problem) {
  std::cerr << "bench_changeover: " << problem
            << "\nUsage: bench_changeover --backend sqlite|postgresql --scale N [--host HOST] [--keep]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Backend backend = Backend::SQLite;
  std::string scale;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--backend" && i + 1 < argc) {
      const std::string b = argv[++i];
      if (b == "sqlite") backend = Backend::SQLite;
      else if (b == "postgresql") backend = Backend::PostgreSQL;
      else return Usage("unknown backend " + b);
    } else if (a == "--scale" && i + 1 < argc) {
      scale = argv[++i];
    } else if (a == "--host" && i + 1 < argc) {
      // The site's data sources (qvsite create), the kit and the baseline's psql
      // all take the server from the libpq variables.
      if (setenv("PGHOST", argv[++i], 1) != 0) return Usage("cannot set PGHOST");
    } else if (a == "--keep") {
      keep = true;
    } else {
      return Usage("unknown argument " + a);
    }
  }
  if (scale.empty()) return Usage("--scale is missing");
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string qvsite = (bin / "qvsite").string(), valtrane = (bin / "valtrane").string();
  const std::string backendArg = backend == Backend::SQLite ? "sqlite" : "postgresql";
  // Short folders: a site's directory socket lives below its folder.
  std::mt19937_64 rng(std::random_device{}());
  char tag[32];
  std::snprintf(tag, sizeof tag, "qvb%08llx", static_cast<unsigned long long>(rng() & 0xffffffffULL));
  const fs::path work = fs::temp_directory_path() / tag;
  int status = 0;
  try {
    // Both sites' PostgreSQL databases are named by their folders: kit_… and base_…
    // would meet other runs', so each folder carries the run's tag.
    const Site kitSite(backend, work / (std::string(tag) + "k")), baseSite(backend, work / (std::string(tag) + "b"));
    fs::create_directories(work);
    const Timed made = RunTimed({qvsite, "create", kitSite.dir().string(), "--backend", backendArg, "--sample",
                                 "--scale", scale});
    if (!made.result.ok()) throw Failure("qvsite create failed:\n" + made.result.err);
    Must({qvsite, "create", baseSite.dir().string(), "--backend", backendArg, "--sample", "--scale", scale,
          "--no-components"});
    Must({qvsite, "start", kitSite.dir().string()});
    Must({qvsite, "start", baseSite.dir().string()});
    const std::string kitUri = qv::ds::ServerSocketUri((kitSite.dir() / "ldap").string());
    const std::string baseUri = qv::ds::ServerSocketUri((baseSite.dir() / "ldap").string());

    qv::process::Options env;
    env.environment = {"QVELORA_REGISTRY=" + (kitSite.dir() / "registry.reg").string(), std::string("QVELORA_NOW=") + kNow};
    // The partners an external run can take, as the kit lists them (before the run).
    const Timed listed = RunTimed({valtrane, "partners"}, env);
    if (!listed.result.ok()) throw Failure("valtrane partners failed:\n" + listed.result.err);
    std::string partners;
    std::istringstream in(listed.result.out);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      // The ids go into the baseline's statements: only whole numbers are taken.
      const std::string id = line.substr(0, line.find('\t'));
      if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        throw Failure("valtrane partners printed a line without a partner id: " + line);
      partners += (partners.empty() ? "" : ",") + id;
    }
    if (partners.empty()) throw Failure("valtrane partners lists no partner");
    // The kit takes them from a file, as one argument cannot carry a large list.
    const std::string partnerFile = (work / "partners.txt").string();
    std::ofstream(partnerFile, std::ios::binary) << listed.result.out;

    // What the audit trail costs: the same test runs without and with --audit
    // (a test run does all of a real run's work and writes the same trail).
    const std::string trailFile = (work / "audit.csv").string();
    double plainTests = 0, auditedTests = 0;
    long plainPeakKiB = 0, auditedPeakKiB = 0;
    int64_t trailLines = 0;
    for (const bool audited : {false, true}) {
      for (const bool isInternal : {true, false}) {
        std::vector<std::string> args{valtrane, "test", isInternal ? "internal" : "external"};
        if (!isInternal) args.insert(args.end(), {"--partners-from", partnerFile});
        if (audited) args.insert(args.end(), {"--audit", trailFile});
        const Timed t = RunTimed(args, env);
        if (!t.result.ok()) throw Failure("valtrane test failed:\n" + t.result.out + t.result.err);
        (audited ? auditedTests : plainTests) += t.seconds;
        long& peak = audited ? auditedPeakKiB : plainPeakKiB;
        peak = std::max(peak, t.peakKiB);
        if (audited) {
          std::ifstream trail(trailFile);
          trailLines += std::count(std::istreambuf_iterator<char>(trail), std::istreambuf_iterator<char>(), '\n') - 1;
        }
      }
    }

    const auto rates = ValidRates(baseSite);
    const Timed internal = RunTimed({valtrane, "run", "internal", "--no-backup", "--timings"}, env);
    if (!internal.result.ok() || internal.result.out.find("CONVERSION SUCCESSFUL") == std::string::npos)
      throw Failure("valtrane run internal failed:\n" + internal.result.out + internal.result.err);
    const Timed external = RunTimed({valtrane, "run", "external", "--partners-from", partnerFile, "--no-backup", "--timings"}, env);
    if (!external.result.ok() || external.result.out.find("CONVERSION SUCCESSFUL") == std::string::npos)
      throw Failure("valtrane run external failed:\n" + external.result.out + external.result.err);
    std::vector<KitStep> kitSteps;
    AddKitSteps(KitStepTimes(internal.result.out), kitSteps);
    AddKitSteps(KitStepTimes(external.result.out), kitSteps);
    // Each run ends with its transaction; both ends are listed last, as one.
    std::stable_partition(kitSteps.begin(), kitSteps.end(),
                          [](const KitStep& s) { return s.name != "end of the transaction"; });

    // The baseline: the same changes, set-based, through the stock clients.
    // Every EMU currency other than the euro, and whether a partner is left in one
    // once the listed ones are converted (then product prices do not expire).
    std::string emuCodes;
    {
      std::istringstream codes(baseSite.Query("QVCommon", "SELECT CURRENCYCODE FROM CURRENCY WHERE EURO = 0 AND EPC = 1"));
      for (std::string code; std::getline(codes, code);)
        if (!code.empty()) emuCodes += (emuCodes.empty() ? "'" : ",'") + code.substr(0, 3) + "'";
    }
    const bool partnerLeftInEmu =
        std::atol(baseSite
                      .Query("QVCommon", "SELECT COUNT(*) FROM BUSINESSPARTNER WHERE CURRENCYCODE IN (" + emuCodes +
                                             ") AND BUSINESSPARTNERID NOT IN (" + partners + ")")
                      .c_str()) > 0;
    const auto script = BaselineScript(backend, rates, "DEM", partners, emuCodes, partnerLeftInEmu);
    // The members' new limits, from the baseline's directory and the offices of
    // type 1 in an EMU currency before they switch, ready in a file.
    const auto limitChanges = qvbench::ConvertedLimits(qvbench::ReadMembers(baseUri), OfficesToConvert(baseSite, rates));
    const std::string limitsLdif = (work / "spendlimits.ldif").string();
    {
      std::ofstream out(limitsLdif, std::ios::binary | std::ios::trunc);
      out << qvbench::ReplacementLdif(limitChanges);
      if (!out.flush()) throw Failure("cannot write " + limitsLdif);
    }
    std::vector<std::pair<std::string, double>> baseSteps;
    double baseline = 0;
    if (backend == Backend::SQLite) {
      std::string all = ".timer on\nATTACH '" + baseSite.Database("QListing") + "' AS QListing;\nATTACH '" +
                        baseSite.Database("QVendo") + "' AS QVendo;\nATTACH '" + baseSite.Database("QAcquire") +
                        "' AS QAcquire;\nBEGIN;\n";
      for (const char* ds : {"QVCommon", "QListing", "QVendo", "QAcquire"}) all += script.at(ds);
      all += Step("commit") + "COMMIT;\n";
      qv::process::Options o;
      o.input = all;
      const Timed t = RunTimed({"sqlite3", "-batch", "-bail", baseSite.Database("QVCommon")}, o);
      if (!t.result.ok() || !t.result.err.empty()) throw Failure("sqlite3 failed on the baseline script:\n" + t.result.err);
      baseline = t.seconds;
      AddStepTimes(all, t.result.out, baseSteps);
    } else {
      for (const char* ds : {"QVCommon", "QListing", "QVendo", "QAcquire"}) {
        qv::process::Options o;
        o.input = "\\timing on\nBEGIN;\n" + script.at(ds) + Step("commit") + "COMMIT;\n";
        const Timed t = RunTimed({"psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", baseSite.Database(ds), "-f", "-"}, o);
        if (!t.result.ok()) throw Failure(std::string("psql failed on the baseline script of ") + ds + ":\n" + t.result.err);
        baseline += t.seconds;
        AddStepTimes(o.input, t.result.out, baseSteps);
      }
    }
    // The directory: one ldapmodify with every member's new limit.
    const Timed modified = RunTimed(qvbench::LdapmodifyCommand(baseUri, limitsLdif));
    if (!modified.result.ok()) throw Failure("ldapmodify failed on the members' limits:\n" + modified.result.err);
    baseSteps.emplace_back("QBasis.ModifySpendLimit", modified.seconds);

    // Both sites must have ended the same.
    const auto kitDump = Dump(kitSite), baseDump = Dump(baseSite);
    int differences = 0;
    for (const auto& [table, rows] : kitDump) {
      if (rows == baseDump.at(table)) continue;
      PrintDifferences(table, rows, baseDump.at(table));
      ++differences;
    }
    // And the directories: every member's cn and spend limit.
    const std::string kitMembers = qvbench::MemberLimits(kitUri), baseMembers = qvbench::MemberLimits(baseUri);
    if (kitMembers != baseMembers) {
      PrintDifferences("directory (cn, SpendLimit)", kitMembers, baseMembers);
      ++differences;
    }
    if (differences > 0)
      throw Failure("the kit's site and the baseline's differ in " + std::to_string(differences) +
                    " table(s) or the directory");

    const double kitTime = internal.seconds + external.seconds;
    std::printf("backend                      %s\n", backendArg.c_str());
    std::printf("scale                        %s\n", scale.c_str());
    if (backend == Backend::PostgreSQL) {
      const char* host = std::getenv("PGHOST");
      const char* port = std::getenv("PGPORT");
      std::printf("server                       %s%s%s\n", host && *host ? host : "(libpq's default)",
                  port && *port ? " port " : "", port && *port ? port : "");
    }
    std::printf("partners converted           %zu\n",
                static_cast<size_t>(std::count(partners.begin(), partners.end(), ',') + 1));
    std::printf("generate (qvsite create)     %.3f s\n", made.seconds);
    std::printf("kit: valtrane partners       %.3f s\n", listed.seconds);
    std::printf("kit: valtrane run internal   %.3f s\n", internal.seconds);
    std::printf("kit: valtrane run external   %.3f s\n", external.seconds);
    std::printf("audit trail: test runs without --audit %.3f s, with %.3f s (%lld lines): ratio %.2f "
                "(at most 1.20 wanted)\n",
                plainTests, auditedTests, static_cast<long long>(trailLines),
                plainTests > 0 ? auditedTests / plainTests : 0.0);
    std::printf("audit trail: peak memory of the test runs without --audit %ld KiB, with %ld KiB\n", plainPeakKiB,
                auditedPeakKiB);
    double statements = 0;
    for (const auto& [what, seconds] : baseSteps) {
      if (what != "QBasis.ModifySpendLimit") statements += seconds;
    }
    const double baselineSql = baseline;
    baseline += modified.seconds;
    std::printf("baseline: SQL script                     %.3f s\n", baselineSql);
    std::printf("baseline: clients' start and the rest    %.3f s\n", baselineSql - statements);
    std::printf("baseline: ldapmodify (%zu members)        %.3f s\n", limitChanges.size(), modified.seconds);

    // The steps side by side: the kit's routines as its runs list them (seconds
    // summed over both runs), the baseline's statements by the step they stand
    // for; the end of the kit's transaction against the baseline's commit.
    auto baseTime = [&](const std::string& name) -> const double* {
      for (const auto& [what, seconds] : baseSteps)
        if (what == name) return &seconds;
      return nullptr;
    };
    auto cell = [](const double* seconds) {
      char text[32];
      if (seconds) std::snprintf(text, sizeof text, "%10.3f", *seconds);
      else std::snprintf(text, sizeof text, "%10s", "-");
      return std::string(text);
    };
    double kitDirectory = 0;
    std::printf("%-50s %10s %10s\n", "step (seconds)", "kit", "baseline");
    std::vector<std::string> shown;
    for (const KitStep& step : kitSteps) {
      const std::string baseName = step.name == "end of the transaction" ? "commit" : step.name;
      const std::string label = std::string(static_cast<size_t>(2 * step.depth), ' ') +
                                (baseName == step.name ? step.name : step.name + " / " + baseName);
      if (step.name == "QBasis.ModifySpendLimit") kitDirectory += step.seconds;
      std::printf("%-50s %s %s\n", label.c_str(), cell(&step.seconds).c_str(), cell(baseTime(baseName)).c_str());
      shown.push_back(baseName);
    }
    for (const auto& [what, seconds] : baseSteps)
      if (std::find(shown.begin(), shown.end(), what) == shown.end())
        std::printf("%-50s %s %s\n", what.c_str(), cell(nullptr).c_str(), cell(&seconds).c_str());

    std::printf("dump compare                 identical (tables and directory)\n");
    std::printf("kit wall time (two runs)     %.3f s\n", kitTime);
    std::printf("baseline wall time           %.3f s\n", baseline);
    std::printf("kit peak memory              %ld KiB\n", std::max(internal.peakKiB, external.peakKiB));
    std::printf("ratio kit/baseline without the directory: %.2f\n", (kitTime - kitDirectory) / baselineSql);
    std::printf("ratio kit/baseline: %.2f\n", kitTime / baseline);
    if (!keep) {
      for (const Site* s : {&kitSite, &baseSite}) qv::process::Run({qvsite, "drop", s->dir().string()});
    } else {
      std::fprintf(stderr, "bench_changeover: the sites stay in %s\n", work.c_str());
    }
  } catch (const std::exception& e) {
    std::cerr << "bench_changeover: " << e.what() << "\n";
    status = 1;
    if (!keep)
      for (const char* s : {"k", "b"}) qv::process::Run({qvsite, "drop", (work / (std::string(tag) + s)).string()});
  }
  if (!keep) {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return status;
}
