// bench_conversion [ROWS]: the cost of a conversion run through the kit against
// the same statements sent straight to SQLite.
//
// A sample site on SQLite is filled with ROWS catalog prices, contract lines,
// product prices and customer prices (default 20000 each). Then, three times each:
//   kit       Valtrane.Converter.Main, internal conversion, test run (rolled back)
//   baseline  the conversion's UPDATE statements on one sqlite3 connection with
//             the other files attached, in one transaction, rolled back
// and it prints the medians, their ratio, and the peak memory of this process.
// The sample site has members: its directory server is started for the runs and
// stopped afterwards, and the site's folder is removed whatever happened.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "qv/com.h"
#include "qv/db.h"
#include "qv/env.h"
#include "qv/error.h"
#include "qv/process.h"
#include "qv/variant.h"
#include "valtrane/valtrane.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

int Run(const std::vector<std::string>& args) { return qv::process::Run(args).status; }

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    throw std::runtime_error(msg + " in: " + sql.substr(0, 120));
  }
}

void Fill(const fs::path& site, int rows) {
  sqlite3* db = nullptr;
  sqlite3_open((site / "qlisting.db").c_str(), &db);
  Exec(db, "ATTACH '" + (site / "qvendo.db").string() + "' AS sales");
  Exec(db, "BEGIN");
  const char* codes[] = {"DEM", "FRF", "NLG", "ITL", "USD"};
  for (int i = 0; i < rows; ++i) {
    const std::string code = codes[i % 5];
    const std::string amount = std::to_string(10 + (i % 9000)) + "." + std::to_string(i % 100);
    const std::string id = std::to_string(1000 + i);
    Exec(db, "INSERT INTO CATALOGPRODUCTPRICE (CATALOGPRODUCTPRICEID, PRODUCTID, CURRENCYCODE, PRICE, "
             "DISCOUNTAMOUNT, FREIGHTCOST, PRICEEFFECTIVEDATE) VALUES (" + id + ", " + id + ", '" + code + "', " +
             amount + ", 1.5, 2.25, '1999-01-01 00:00:00.000')");
    Exec(db, "INSERT INTO CONTRACTLINES (CONTRACTLINEID, CURRENCYCODE, MAXIMUMVALUE, CURRENTVALUE, CLOSEDVALUE) "
             "VALUES (" + id + ", '" + code + "', " + amount + ", NULL, 0)");
    Exec(db, "INSERT INTO sales.PRODUCTPRICE (PRODUCTPRICEID, PRODUCTID, CURRENCYCODE, PRICE, DISCOUNTAMOUNT, "
             "EFFECTIVEDATE) VALUES (" + id + ", " + id + ", '" + code + "', " + amount + ", 0, '1999-01-01 00:00:00.000')");
    Exec(db, "INSERT INTO sales.CUSTOMERPRICE (CUSTOMERPRICEID, BUSINESSPARTNERID, PRODUCTID, CURRENCYCODE, PRICE, "
             "DISCOUNTAMOUNT, EFFECTIVEDATE) VALUES (" + id + ", 7, " + id + ", '" + code + "', " + amount +
             ", 0, '1999-01-01 00:00:00.000')");
  }
  Exec(db, "COMMIT");
  sqlite3_close(db);
}

// What the internal conversion of the sample site sends, with the clock and the
// rates written in.
double Baseline(const fs::path& site) {
  const auto start = Clock::now();
  sqlite3* db = nullptr;
  sqlite3_open((site / "qvcommon.db").c_str(), &db);
  sqlite3_busy_timeout(db, 60000);
  for (const char* f : {"qlisting", "qvendo", "qacquire"})
    Exec(db, std::string("ATTACH '") + (site / (std::string(f) + ".db")).string() + "' AS " + f);
  Exec(db, "BEGIN IMMEDIATE");
  const std::string now = "'2026-06-15 12:00:00.000'";
  const std::string valid = "(EFFECTIVEDATE <= " + now + ") AND (EXPIRYDATE > " + now + " OR EXPIRYDATE IS NULL)";
  const std::string priceValid =
      "(PRICEEFFECTIVEDATE <= " + now + ") AND (PRICEEXPIRYDATE > " + now + " OR PRICEEXPIRYDATE IS NULL)";
  Exec(db, "UPDATE CURRENCY SET HOMECURRENCY=0 WHERE HOMECURRENCY=1");
  Exec(db, "UPDATE CURRENCY SET HOMECURRENCY=1 WHERE EURO=1");
  Exec(db, "UPDATE CURRENCYRATE SET HOMESALESRATE=NULL WHERE CURRENCYCODE='DEM' AND " + valid);
  Exec(db, "UPDATE CURRENCYRATE SET HOMESALESRATE=ROUND(HOMESALESRATE*1.95583, 4) WHERE (CURRENCYCODE IN "
           "(SELECT CURRENCYCODE FROM CURRENCY WHERE EPC=0 AND EURO=0)) AND " + valid);
  const std::pair<const char*, const char*> rates[] = {
      {"DEM", "1.95583"}, {"FRF", "6.55957"}, {"ITL", "1936.27"}, {"NLG", "2.20371"}};
  for (const auto& [code, f] : rates) {
    const std::string c = code, x = f;
    Exec(db, "UPDATE CATALOGPRODUCTPRICE SET CURRENCYCODE='EUR',PRICE=ROUND(PRICE/" + x + ",2), DISCOUNTAMOUNT=ROUND("
             "DISCOUNTAMOUNT/" + x + ",2), FREIGHTCOST=ROUND(FREIGHTCOST/" + x + ",2) WHERE CURRENCYCODE='" + c +
             "' AND " + priceValid);
    Exec(db, "UPDATE CONTRACTLINES SET CURRENCYCODE='EUR', MAXIMUMVALUE=NULLIF(ROUND(MAXIMUMVALUE/" + x +
             ",2),NULL), CURRENTVALUE=NULLIF(ROUND(CURRENTVALUE/" + x + ",2),NULL), CLOSEDVALUE=NULLIF(ROUND("
             "CLOSEDVALUE/" + x + ",2),NULL) WHERE CURRENCYCODE='" + c + "'");
    Exec(db, "UPDATE OFFICE SET CURRENCYCODE='EUR'  WHERE OFFICETYPE = 1 AND CURRENCYCODE='" + c + "'");
  }
  Exec(db, "UPDATE PRODUCTPRICE SET CURRENCYCODE='EUR',PRICE=ROUND(PRICE/1.95583,2), DISCOUNTAMOUNT=ROUND("
           "DISCOUNTAMOUNT/1.95583,2) WHERE CURRENCYCODE='DEM' AND " + valid);
  Exec(db, "UPDATE FREIGHTPRICE SET DELIVERYFREIGHTCOST=ROUND(DELIVERYFREIGHTCOST/1.95583,2), "
           "ITEMFREIGHTCOST=ROUND(ITEMFREIGHTCOST/1.95583,2)");
  Exec(db, "UPDATE FREIGHTPRODUCT SET ADDITIONALCOST=ROUND(ADDITIONALCOST/1.95583,2)");
  Exec(db, "ROLLBACK");
  sqlite3_close(db);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Kit() {
  const auto start = Clock::now();
  auto converter =
      qv::com::QueryInterface<valtrane::IConverter>(qv::com::CreateObject(valtrane::kProgIdConverter));
  converter->Main(valtrane::Internal, qv::Variant(qv::SafeArray()), true);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rows = 20000;
  if (argc > 2 || (argc == 2 && (rows = std::atoi(argv[1])) < 1)) {
    std::cerr << "Usage: bench_conversion [ROWS]   (ROWS at least 1, default 20000)\n";
    return 2;
  }
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const std::string qvsite = (bin / "qvsite").string();
  // A short folder: the directory server's socket lives below it.
  const fs::path work = fs::temp_directory_path() / ("qvbench-" + std::to_string(getpid()));
  const fs::path site = work / "site";
  int status = 0;
  try {
    const qv::process::Result made = qv::process::Run({qvsite, "create", site.string(), "--sample"});
    if (!made.ok()) throw std::runtime_error("qvsite create failed:\n" + made.err);
    const qv::process::Result started = qv::process::Run({qvsite, "start", site.string()});
    if (!started.ok()) throw std::runtime_error("qvsite start failed:\n" + started.err);
    qv::Env::Options siteOptions;
    siteOptions.registryPath = (site / "registry.reg").string();
    siteOptions.now = qv::db::ParseDateText("2026-06-15 12:00:00.000");
    qv::EnvScope scope(qv::Env::Open(siteOptions));  // the site the kit's objects are activated on
    Fill(site, rows);
    std::vector<double> kit, base;
    for (int i = 0; i < 3; ++i) {
      base.push_back(Baseline(site));
      kit.push_back(Kit());
    }
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const double k = Median(kit), b = Median(base);
    std::printf("rows per table          %d\n", rows);
    std::printf("baseline (plain SQLite) %.3f s\n", b);
    std::printf("kit (Converter.Main)    %.3f s\n", k);
    std::printf("ratio kit/baseline      %.2f\n", k / b);
    std::printf("peak memory             %ld KiB\n", usage.ru_maxrss);
  } catch (const qv::ComError& e) {
    std::cerr << "bench_conversion: " << e.what() << " (" << e.source() << ")\n";
    status = 1;
  } catch (const std::exception& e) {
    std::cerr << "bench_conversion: " << e.what() << "\n";
    status = 1;
  }
  // Drop stops the directory server and removes the databases; whatever a failed
  // create left goes with the folder.
  if (fs::exists(site / "registry.reg")) Run({qvsite, "drop", site.string()});
  std::error_code ec;
  fs::remove_all(work, ec);
  return status;
}
