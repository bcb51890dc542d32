// bench_spendlimits [MEMBERS] [OFFICES]: the cost of the spend-limit conversion
// against ldapmodify writing the same limits.
//
// A sample site on SQLite gets OFFICES more DEM offices of type 1 (default 200)
// and MEMBERS members spread over them (default 20000), loaded into the site's
// own directory server. Then, once each:
//   baseline  ldapmodify: one LDIF file with every member's new limit as a
//             replacement, applied over one connection (SASL EXTERNAL on the
//             site's socket); the old limits are put back afterwards, untimed
//   kit       Valtrane.Converter.Main, internal conversion, real run: the
//             databases hold only the sample's few rows, so nearly all of it is
//             the spend-limit step (one search per office, a bind, a read, a
//             journal record and a write per member)
// It checks a few converted limits and prints both times; its last line is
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

std::string Replacements(int members, bool converted) {
  std::string ldif;
  ldif.reserve(static_cast<size_t>(members) * 100);
  for (int i = 0; i < members; ++i)
    ldif += "dn: cn=" + Cn(i) + ",ou=Members,o=Q-Velora\nchangetype: modify\nreplace: SpendLimit\nSpendLimit: " +
            std::to_string(converted ? NewLimit(i) : OldLimit(i)) + "\n-\n\n";
  return ldif;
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
    qv::Env::SetDefault(qv::Env::Open((site / "registry.reg").string()));
    {
      qv::db::Connection c;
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

    const std::string newLdif = (site / "new.ldif").string(), oldLdif = (site / "old.ldif").string();
    std::ofstream(newLdif) << Replacements(members, true);
    std::ofstream(oldLdif) << Replacements(members, false);

    auto b0 = Clock::now();
    const auto applied = Run({"ldapmodify", "-Q", "-Y", "EXTERNAL", "-H", uri, "-f", newLdif});
    auto b1 = Clock::now();
    if (applied.status != 0) throw std::runtime_error("ldapmodify failed: " + applied.err);
    if (Run({"ldapmodify", "-Q", "-Y", "EXTERNAL", "-H", uri, "-f", oldLdif}).status != 0)
      throw std::runtime_error("ldapmodify (old limits) failed");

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

    const double b = Seconds(b0, b1), k = Seconds(k0, k1);
    std::printf("members %d in %d offices\n", members, offices);
    std::printf("ldapmodify (one file, one connection)  %.3f s\n", b);
    std::printf("kit (Converter.Main, real run)         %.3f s\n", k);
    std::printf("spend-limits kit/ldapmodify: %.2f\n", k / b);
    status = 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_spendlimits: " << e.what() << "\n";
  }
  qv::Env::SetDefault(nullptr);
  Run({qvsite, "drop", site.string()});
  std::error_code ec;
  fs::remove_all(site.parent_path(), ec);
  return status;
}
