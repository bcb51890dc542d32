// The common module's converter: currency settings, home-currency rates, catalog
// prices, contract lines and offices (internal); business partners (external).
#include <cmath>
#include <filesystem>

#include "Components.h"
#include "MemberOffices.h"
#include "SpendLimits.h"
#include "affilio/affilio.h"
#include "qv/com.h"
#include "qv/ds.h"
#include "qv/ds_server.h"
#include "qv/env.h"
#include "qv/text.h"

namespace valtrane {

namespace {
// The member's spend limit; one that is no amount still stops the run, saying
// which member (its path) and which attribute.
qv::Currency SpendLimitOf(affilio::IUser& user, const std::string& path) {
  try {
    return user.GetSpendLimit();
  } catch (const qv::ComError& e) {
    const std::string text = e.description().empty() ? qv::RuntimeDescription(e.number()) : e.description();
    throw qv::ComError(e.number(), e.source(), text + " (member \"" + path + "\", attribute \"SpendLimit\")");
  }
}

// How many modifications the spend-limit step keeps outstanding on its
// connection: QVELORA_DIRECTORY_WRITES "window" (the default) up to
// kDirectoryWindow; "single" one, each answer awaited before the next
// modification is sent, as ldapmodify does.
constexpr size_t kDirectoryWindow = 64;
size_t DirectoryWriteWindow(const qv::Env& site) {
  const std::string mode = site.Variable("QVELORA_DIRECTORY_WRITES").value_or("");
  if (mode.empty() || mode == "window") return kDirectoryWindow;
  if (mode == "single") return 1;
  throw qv::ComError(qv::err::InvalidArgument, kOrigin,
                     "QVELORA_DIRECTORY_WRITES is \"" + mode + "\": give window or single");
}

// Records the members `pending` in the journal, then writes their new limits
// through the objects bound to them (`bound`, on `entries`), with up to
// `window` modifications outstanding (and, when `ahead` is given, its entries
// read meanwhile). A member the server refuses stops the writes there: written
// one at a time, no member after it would have been written, so those the
// server wrote all the same get their values (`oldValues`) back at once and the
// refusal is raised. One that cannot be put back (or a run that ends here) is
// restored from the journal with the others.
void WriteMembers(const qv::Env& site, RunJournal& journal, const std::vector<JournalEntry>& pending,
                  const std::vector<std::shared_ptr<affilio::IUser>>& bound,
                  const std::vector<qv::ds::EntryPtr>& entries, const std::vector<qv::Variant>& oldValues,
                  size_t window, qv::ds::ReadAhead* ahead) {
  journal.Record(pending);
  for (size_t m = 0; m < pending.size(); ++m) bound[m]->PutSpendLimit(pending[m].newLimit);
  const qv::ds::WriteOutcome written = qv::ds::SetInfoAll(
      entries, window, [&](const char* point) { qv::mts::CommitPoint(site, point); }, ahead);
  if (!written.failure) return;
  qv::mts::CommitPoint(site, "directory-write-refused");
  for (size_t m : written.writtenAfter) {
    try {
      entries[m]->PutEx(qv::ds::kPropertyUpdate, "SpendLimit", oldValues[m]);
      entries[m]->SetInfo();
    } catch (...) {
    }
  }
  std::rethrow_exception(written.failure);
}

// What to do when the members' directory server could not be reached and it is
// the site's own: the server whose socket lies in the site's folder
// (DIR/ldap/ldapi, as the site tool sets a site up), not running. Empty for any
// other server, or when the site's own one runs.
std::string OwnDirectoryServerHint(const std::shared_ptr<qv::Env>& site, const std::string& membersPath) {
  if (!site) return "";
  namespace fs = std::filesystem;
  // The folder as the registry file is named and as it resolves: either may be
  // the one the membership settings were written with.
  for (const fs::path& dir : {fs::path(site->registryPath()).parent_path(), fs::path(site->siteFolder())}) {
    const std::string folder = (dir / "ldap").string();
    const std::string prefix = qv::ds::ServerPathPrefix(folder) + "/";
    if (membersPath.size() < prefix.size() || !qv::text::EqualsNoCase(membersPath.substr(0, prefix.size()), prefix))
      continue;
    if (qv::ds::ServerRunning(folder)) return "";
    std::string word = dir.string();
    if (word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+:,@%=") !=
        std::string::npos) {
      std::string quoted = "'";
      for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
      word = quoted + "'";
    }
    return " The site's own directory server is not running; \"qvsite start " + word + "\" starts it.";
  }
  return "";
}
}  // namespace

void QBasis::ConvertInternal() {
  qv::mts::Call(*this, [&] {
    Handled("QBasis.ConvertInternal", [&] {
      ConvertTableCurrency();
      ConvertTableCurrencyRate();
      ConvertTableCatalogProductPrice();
      ConvertTableContractLines();
      ConvertTableOffice();
    });
  });
}

void QBasis::ConvertExternal(const qv::Variant& i_aSelectedBPs) {
  qv::mts::Call(*this, [&] {
    Handled("QBasis.ConvertExternal", [&] { ConvertTableBusinessPartner(i_aSelectedBPs); });
  });
}

void QBasis::ConvertTableCurrency() {
  Handled("QBasis.ConvertTableCurrency", [&] {
    ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE CURRENCY SET HOMECURRENCY=0 WHERE HOMECURRENCY=1");
    ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE CURRENCY SET HOMECURRENCY=1 WHERE EURO=1");
  });
}

void QBasis::ConvertTableCurrencyRate() {
  Handled("QBasis.ConvertTableCurrencyRate", [&] {
    ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE CURRENCYRATE SET HOMESALESRATE=NULL WHERE CURRENCYCODE='" +
                                          SqlText(m_sHomeCode) + "' AND " + kValidityWindow);
    HeldRecordset rates;
    rates = GetSingleValidEuroRate(m_sHomeCode);
    rates.require(Error_NoValidEuroSalesRates);
    // The home currency's factor comes from the first row; an empty set fails here.
    const std::string factor = FactorText(FactorOf(*rates));
    rates = nullptr;
    ExecuteSQLStr(Run().g_sCnnCommon, RuleStatement(Rule("QBasis.ConvertTableCurrencyRate"), {"", "", factor, ""}));
  });
}

void QBasis::ConvertTableCatalogProductPrice() {
  Handled("QBasis.ConvertTableCatalogProductPrice", [&] {
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates;
    rates = GetValidEuroRates();
    const ConversionRule& rule = Rule("QBasis.ConvertTableCatalogProductPrice");
    ForEachRate(rates, [&](const std::string& code, const std::string& f) {
      ExecuteSQLStr(Run().g_sCnnCatalog, RuleStatement(rule, {euro, code, f, ""}));
    });
  });
}

void QBasis::ConvertTableContractLines() {
  Handled("QBasis.ConvertTableContractLines", [&] {
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates;
    rates = GetValidEuroRates();
    const ConversionRule& rule = Rule("QBasis.ConvertTableContractLines");
    ForEachRate(rates, [&](const std::string& code, const std::string& f) {
      ExecuteSQLStr(Run().g_sCnnCatalog, RuleStatement(rule, {euro, code, f, ""}));
    });
  });
}

void QBasis::ConvertTableOffice() {
  Handled("QBasis.ConvertTableOffice", [&] {
    std::vector<std::string> officeList;
    std::vector<double> factorList;
    const std::string euro = SqlText(GetEuroCode());
    HeldRecordset rates, offices;
    rates = GetValidEuroRates();
    rates.require(Error_NoValidEuroSalesRates);
    for (; !rates->IsEOF(); rates->MoveNext()) {
      const std::string code = SqlText(rates->Value("CURRENCYCODE").toString());
      const double factor = FactorOf(*rates);
      // The descriptions are collected before the offices switch to the euro, so
      // each member's limit is converted with the factor of its office's currency.
      offices = GetDisconnectedRecordset(
          Run().g_sCnnCommon,
          "SELECT  OFFICEDESCRIPTION FROM OFFICE  WHERE OFFICETYPE = 1 AND CURRENCYCODE='" + code + "'");
      for (; !offices->IsEOF(); offices->MoveNext()) {
        // Members name the office that administers them by its description; an
        // office without one administers nobody, and is only switched below.
        const qv::Variant description = offices->Value("OFFICEDESCRIPTION");
        if (description.isNull()) continue;
        // The lists hold as many offices as the table does: nothing stored or
        // sent to the directory depends on their count.
        officeList.push_back(description.toString());
        factorList.push_back(factor);
      }
      offices = nullptr;
      ExecuteSQLStr(Run().g_sCnnCommon, "UPDATE OFFICE SET CURRENCYCODE='" + euro +
                                            "'  WHERE OFFICETYPE = 1 AND CURRENCYCODE='" + code + "'");
    }
    rates = nullptr;
    m_aOffices = officeList;
    m_aFactors = factorList;
    ModifySpendLimit(officeList, factorList);
  });
}

void QBasis::ConvertTableBusinessPartner(const qv::Variant& i_aSelectedBPs) {
  const std::string list = PartnerListOf(i_aSelectedBPs, "ConvertTableBusinessPartner");
  Handled("QBasis.ConvertTableBusinessPartner", [&] {
    const std::string euro = SqlText(GetEuroCode());
    ExecuteSQLStr(Run().g_sCnnCommon,
                  "UPDATE BUSINESSPARTNER SET CURRENCYCODE='" + euro + "' WHERE BUSINESSPARTNERID IN (" + list + ")");
  });
}

void QBasis::ModifySpendLimit(const std::vector<std::string>& offices, const std::vector<double>& factors) {
  // The offices' switch must have run before any member is written.
  CollectStatements();
  TimedStep timed("QBasis.ModifySpendLimit");
  std::shared_ptr<affilio::IServerInfo> info;
  std::shared_ptr<affilio::IUser> user;
  std::shared_ptr<affilio::IMembers> members;
  HeldRecordset siteOffices;
  auto release = [&] {
    siteOffices = nullptr;
    members.reset();
    user.reset();
    info.reset();
  };
  try {
    // The membership library's objects, created directly by class: the
    // directory takes no part in the run's transaction.
    info = qv::com::QueryInterface<affilio::IServerInfo>(qv::com::CreateObjectByClsid(affilio::kClsidServerInfo));
    user = qv::com::QueryInterface<affilio::IUser>(qv::com::CreateObjectByClsid(affilio::kClsidUser));
    members = qv::com::QueryInterface<affilio::IMembers>(qv::com::CreateObjectByClsid(affilio::kClsidMembers));
    info->Init(1, "");
    user->SetServerInfo(info);
    members->SetServerInfo(info);

    if (offices.size() != factors.size())
      throw qv::ComError(qv::err::InvalidArgument, kOrigin,
                         "The office list (" + std::to_string(offices.size()) + ") and the factor list (" +
                             std::to_string(factors.size()) + ") differ in length");

    if (!Run().directoryNotes) Run().directoryNotes = std::make_shared<DirectoryNotes>();
    // Members that an earlier run wrote without committing get their old limits
    // back first, or this run would divide them a second time.
    FinishEarlierRun(*qv::mts::SiteOf(*this), info, user, *Run().directoryNotes);
    if (offices.empty()) {
      release();
      return;
    }

    // Every office of the site, converted or not: a member whose value the
    // directory matches with offices that treat it differently is ambiguous.
    std::vector<std::string> site;
    siteOffices = GetDisconnectedRecordset(Run().g_sCnnCommon, "SELECT OFFICEDESCRIPTION FROM OFFICE");
    for (; !siteOffices->IsEOF(); siteOffices->MoveNext()) {
      const qv::Variant description = siteOffices->Value("OFFICEDESCRIPTION");
      if (!description.isNull()) site.push_back(description.toString());
    }
    siteOffices = nullptr;

    // Every member is found, and its office decided, before any is written.
    const MemberPlan plan = PlanMembers(*members, *user, offices, factors, site);
    if (!plan.ambiguous.empty()) {
      if (!Run().g_bIsTest) throw qv::ComError(qv::err::Fail, kOrigin, AmbiguityFailure(plan.ambiguous));
      for (std::string& line : AmbiguityLines(plan.ambiguous)) Run().directoryNotes->Add(std::move(line));
    }

    auto ctx = qv::mts::GetObjectContext();
    RunJournal journal(ctx ? ctx->transaction() : nullptr, Run().directoryNotes);
    // Each member is bound through its own entry's path (which reads the
    // entry), never by a name, and stays bound in a User object of its own.
    // The members are taken a thousand at a time: their entries are read, the
    // new limits of those to be written are recorded in the journal (one
    // durable write), and only then written through those objects, while the
    // entries of the next thousand are read on the same connection. The reads
    // and the writes keep several requests outstanding instead of waiting for
    // each answer; one at a time (QVELORA_DIRECTORY_WRITES=single), the next
    // entries are read after the writes.
    constexpr size_t kMembersAtOnce = 1000;
    const std::shared_ptr<qv::Env> runSite = qv::mts::SiteOf(*this);
    const size_t writeWindow = DirectoryWriteWindow(*runSite);
    auto pathsFrom = [&](size_t from) {
      std::vector<std::string> paths;
      for (size_t n = from; n < plan.members.size() && paths.size() < kMembersAtOnce; ++n)
        paths.push_back(plan.members[n].path);
      return paths;
    };
    std::vector<qv::ds::OpenedEntry> opened = qv::ds::OpenDSObjects(pathsFrom(0), "", "", kDirectoryWindow);
    for (size_t from = 0; from < plan.members.size(); from += kMembersAtOnce) {
      std::vector<JournalEntry> pending;
      std::vector<std::shared_ptr<affilio::IUser>> bound;
      std::vector<qv::ds::EntryPtr> entries;
      std::vector<qv::Variant> oldValues;  // each pending member's SpendLimit as it was read
      for (size_t k = from; k < from + opened.size(); ++k) {
        const PlannedMember& member = plan.members[k];
        const qv::ds::OpenedEntry& entry = opened[k - from];
        if (entry.failure) std::rethrow_exception(entry.failure);
        user->BindToADsObject(entry.entry);
        const qv::Currency limit = SpendLimitOf(*user, member.path);
        if (limit.scaled <= 0) continue;
        const double factor = member.factor;
        if (factor == 0) qv::RaiseRuntime(qv::err::DivisionByZero);
        // Halves go to the even neighbour (the default rounding mode).
        const double x = std::nearbyint((static_cast<double>(limit.scaled) / 10000.0) / factor);
        if (std::isnan(x)) qv::RaiseRuntime(qv::err::Overflow);
        if (x <= 9999999999.0)
          Run().directoryNotes->AddFigure(member.office, FactorText(factor), limit, static_cast<int64_t>(x));
        if (Run().g_bIsTest) continue;
        if (x <= 9999999999.0) {
          pending.push_back({qv::ds::ParsePath(member.path).dn, limit,
                             qv::Currency::fromScaled(static_cast<int64_t>(x) * 10000)});
          bound.push_back(user);
          entries.push_back(entry.entry);
          oldValues.push_back(entry.entry->GetEx("SpendLimit"));
          user = qv::com::QueryInterface<affilio::IUser>(qv::com::CreateObjectByClsid(affilio::kClsidUser));
          user->SetServerInfo(info);
        } else {
          user->SetInfo();  // nothing is pending on the entry: nothing is written
        }
      }
      qv::ds::ReadAhead next{pathsFrom(from + kMembersAtOnce), "", "", {}};
      if (pending.empty() || writeWindow == 1) {
        if (!pending.empty()) WriteMembers(*runSite, journal, pending, bound, entries, oldValues, writeWindow, nullptr);
        opened = qv::ds::OpenDSObjects(next.paths, "", "", kDirectoryWindow);
      } else {
        WriteMembers(*runSite, journal, pending, bound, entries, oldValues, writeWindow, &next);
        opened = std::move(next.opened);
      }
    }
    release();
  } catch (...) {
    // A server that cannot be reached: when it is the site's own, say how to start it.
    std::string hint;
    try {
      throw;
    } catch (const qv::ComError& e) {
      if (e.number() == qv::err::DsServerDown && info) {
        try {
          hint = OwnDirectoryServerHint(qv::mts::SiteOf(*this), info->GetQVMembersADsPath());
        } catch (...) {
        }
      }
    } catch (...) {
    }
    release();
    AbortIfInContext();
    RaiseError("QBasis.ModifySpendLimit", hint);
  }
}

}  // namespace valtrane
