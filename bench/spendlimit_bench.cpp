// bench_spendlimits [MEMBERS] [OFFICES]: the cost of the spend-limit conversion
// against ldapmodify writing the same limits.
//
// A sample site on SQLite gets OFFICES more DEM offices of type 1 (default 200)
// and MEMBERS members spread over them (default 20000), loaded into the site's
// own directory server. Then, once each:
//   baseline  ldapmodify: one LDIF file with every member's new limit as a
//             replacement (computed from the directory and the site's offices
//             and rates as the kit computes it), applied over one connection
//             (SASL EXTERNAL on the site's socket); the old limits are put back
//             afterwards, untimed
//   kit       Valtrane.Converter.Main, internal conversion, real run: the
//             databases hold only the sample's few rows, so nearly all of it is
//             the spend-limit step (one search per office, a bind, a read, a
//             journal record and a write per member)
// Every member's limit after the kit must equal what ldapmodify wrote, and a few
// are checked against figures worked out here. It prints both times; its last line is
// "spend-limits kit/ldapmodify: R".
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "directory_baseline.h"
#include "qv/com.h"
#include "qv/db.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/process.h"
#include "qv/variant.h"
#include "valtrane/valtrane.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

qv::process::Result Run(const std::vector<std::string>& args) { return qv::process::Run(args); }

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string Cn(int i) {
  char cn[16];
  std::snprintf(cn, sizeof cn, "m%05d", i);
  return cn;
}

long OldLimit(int i) { return 1000 + 7 * (i % 5000); }
long NewLimit(int i) { return static_cast<long>(std::nearbyint(OldLimit(i) / 1.95583)); }

// The offices whose members the kit's internal run converts, in its order: type 1
// in a currency with a valid euro rate, with that rate's factor.
std::vector<qvbench::OfficeFactor> OfficesToConvert() {
  qv::db::Connection c;
  c.Open("DSN=QVCommon;");
  std::vector<qvbench::OfficeFactor> offices;
  auto rates = c.Query(
      "SELECT DISTINCT CURRENCYCODE, EUROSALESRATE, RATEFACTOR FROM CURRENCYRATE WHERE (NOT EUROSALESRATE IS NULL) "
      "AND (EFFECTIVEDATE <= GETDATE()) AND (EXPIRYDATE > GETDATE() OR EXPIRYDATE IS NULL) AND CURRENCYCODE IN "
      "(SELECT CURRENCYCODE FROM CURRENCY WHERE EURO = 0 AND EPC = 1) ORDER BY CURRENCYCODE");
  for (; !rates->IsEOF(); rates->MoveNext()) {
    const std::string code = rates->Value("CURRENCYCODE").toString();
    const double factor = rates->Value("EUROSALESRATE").toDouble() * rates->Value("RATEFACTOR").toDouble();
    // The codes come from the site's own currency table: three letters.
    if (code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
      throw std::runtime_error("unexpected currency code " + code);
    auto found = c.Query("SELECT OFFICEDESCRIPTION FROM OFFICE WHERE OFFICETYPE = 1 AND CURRENCYCODE = '" + code +
                         "' AND OFFICEDESCRIPTION IS NOT NULL ORDER BY OFFICEID");
    for (; !found->IsEOF(); found->MoveNext()) offices.push_back({found->Value("OFFICEDESCRIPTION").toString(), factor});
  }
  c.Close();
  return offices;
}

std::string LimitOf(const std::string& uri, const std::string& cn) {
  const auto r = Run({"ldapsearch", "-Q", "-Y", "EXTERNAL", "-H", uri, "-LLL", "-b", "ou=Members,o=Q-Velora",
                      "(cn=" + cn + ")", "SpendLimit"});
  const size_t at = r.out.find("SpendLimit: ");
  return at == std::string::npos ? "" : r.out.substr(at + 12, r.out.find('\n', at) - at - 12);
}

}  // namespace

int main(int argc, char** argv) {
  const int members = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int offices = argc > 2 ? std::atoi(argv[2]) : 200;
  if (members <= 0 || offices <= 0) {
    std::cerr << "usage: bench_spendlimits [MEMBERS] [OFFICES]\n";
    return 2;
  }
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  char tmpl[] = "/tmp/qvslbench-XXXXXX";
  const fs::path site = fs::path(::mkdtemp(tmpl)) / "site";
  const std::string qvsite = (bin / "qvsite").string();
  if (Run({qvsite, "create", site.string(), "--sample"}).status != 0) {
    std::cerr << "bench_spendlimits: qvsite create failed\n";
    return 1;
  }
  int status = 1;
  try {
    // The site the kit's objects are activated on (on this thread).
    const std::shared_ptr<qv::Env> env = qv::Env::Open((site / "registry.reg").string());
    qv::EnvScope scope(env);
    {
      qv::db::Connection c(env);
      c.Open("DSN=QVCommon;");
      for (int o = 0; o < offices; ++o)
        c.Execute("INSERT INTO OFFICE (OFFICEID, OFFICEDESCRIPTION, OFFICETYPE, CURRENCYCODE) VALUES (" +
                  std::to_string(1000 + o) + ", 'Office " + std::to_string(o) + "', 1, 'DEM')");
      c.Close();
    }
    const std::string folder = (site / "ldap").string();
    std::string ldif;
    for (int i = 0; i < members; ++i)
      ldif += "dn: cn=" + Cn(i) + ",ou=Members,o=Q-Velora\nobjectClass: Member\ncn: " + Cn(i) +
              "\nsn: S\ngivenName: G\nQVUserType: 2\nmail: " + Cn(i) + "@example.com\nAdminOffice: Office " +
              std::to_string(i % offices) + "\nSpendLimit: " + std::to_string(OldLimit(i)) + "\n\n";
    qv::ds::LoadLdif(folder, ldif);
    if (Run({qvsite, "start", site.string()}).status != 0) throw std::runtime_error("qvsite start failed");
    const std::string uri = qv::ds::ServerSocketUri(folder);

    // Every member's new limit, as the kit computes it, from the directory and
    // the site's offices and rates.
    const auto changes = qvbench::ConvertedLimits(qvbench::ReadMembers(uri), OfficesToConvert());
    const std::string before = qvbench::MemberLimits(uri);
    const std::string newLdif = (site / "new.ldif").string(), oldLdif = (site / "old.ldif").string();
    std::ofstream(newLdif) << qvbench::ReplacementLdif(changes, true);

    auto b0 = Clock::now();
    const auto applied = Run(qvbench::LdapmodifyCommand(uri, newLdif));
    auto b1 = Clock::now();
    if (applied.status != 0) throw std::runtime_error("ldapmodify failed: " + applied.err);
    const std::string expected = qvbench::MemberLimits(uri);
    qvbench::ApplyLdif(uri, oldLdif, qvbench::ReplacementLdif(changes, false));
    if (qvbench::MemberLimits(uri) != before) throw std::runtime_error("the old limits did not come back");

    auto k0 = Clock::now();
    {
      auto converter =
          qv::com::QueryInterface<valtrane::IConverter>(qv::com::CreateObject(valtrane::kProgIdConverter));
      converter->Main(valtrane::Internal, qv::Variant(qv::SafeArray()), false);
    }
    auto k1 = Clock::now();

    for (int i : {0, members / 2, members - 1})
      if (LimitOf(uri, Cn(i)) != std::to_string(NewLimit(i)))
        throw std::runtime_error(Cn(i) + " holds " + LimitOf(uri, Cn(i)) + ", not " + std::to_string(NewLimit(i)));
    // The kit and ldapmodify must have written the same limits.
    if (qvbench::MemberLimits(uri) != expected)
      throw std::runtime_error("the kit's limits differ from those ldapmodify wrote");

    const double b = Seconds(b0, b1), k = Seconds(k0, k1);
    std::printf("members %d in %d offices, %zu limits converted\n", members, offices, changes.size());
    std::printf("ldapmodify (one file, one connection)  %.3f s\n", b);
    std::printf("kit (Converter.Main, real run)         %.3f s\n", k);
    std::printf("spend-limits kit/ldapmodify: %.2f\n", k / b);
    status = 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_spendlimits: " << e.what() << "\n";
  }
  Run({qvsite, "drop", site.string()});
  std::error_code ec;
  fs::remove_all(site.parent_path(), ec);
  return status;
}
