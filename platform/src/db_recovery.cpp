// Recovery of a site's in-doubt transactions. A run that was killed between the
// two phases of its commit leaves prepared transactions in some PostgreSQL
// databases and, when the decision had been taken, a COMMIT line in the
// decision log. Before a transaction of the site starts work (and when an
// administrator asks for it), every PostgreSQL database that a data source of
// the site names is visited, whether or not the new run will use it: prepared
// transactions of the kit are committed where the log says so and rolled back
// otherwise. A decision that cannot be finished because a database cannot be
// reached stops the new run, naming the data source and the reason.
#include <set>

#include "db_impl.h"
#include "qv/env.h"
#include "qv/registry.h"

namespace qv::db::detail {

namespace {

constexpr const char* kDataSources = "HKLM\\SOFTWARE\\ODBC\\ODBC.INI";

}  // namespace

int RecoverSite(const std::shared_ptr<Env>& env) {
  const DecisionLog log = env->decisionLog();
  // Read only when a database cannot be visited: a site with nothing to
  // recover does not depend on its decision records being readable.
  auto pending = [&log] { return log.Pending(); };
  int ended = 0;
  std::set<std::string> visited;
  std::vector<std::string> names;
  try {
    names = reg::SubKeys(*env, kDataSources);
  } catch (const ComError&) {
    if (!pending().empty()) throw;
    return 0;
  }
  for (const std::string& name : names) {
    Target target;
    try {
      target = ParseConnectionString(*env, "DSN=" + name);
    } catch (const ComError&) {
      continue;  // not a data source of a database (no Database value)
    }
    const Provider& provider = ProviderOf(target.backend);
    if (!provider.KeepsPreparedWork() || !visited.insert(target.key()).second) continue;
    try {
      ended += provider.Recover(target, log);
    } catch (const ComError& e) {
      const std::vector<std::string> decided = pending();
      if (decided.empty()) continue;  // nothing decided can be waiting there
      std::string ids;
      for (const std::string& id : decided) ids += (ids.empty() ? "" : ", ") + id;
      Raise(e.number(), std::string(decided.size() == 1 ? "The transaction " : "The transactions ") + ids +
                            " of this site may be in doubt and cannot be finished: the data source \"" + name +
                            "\" cannot be reached (" + e.description() +
                            "). Nothing was changed; run again once it can be reached.");
    }
  }
  // A decision stays in the log after recovery: which databases took part in
  // it is not recorded, so it cannot be known to be finished everywhere.
  return ended;
}

}  // namespace qv::db::detail

namespace qv::db {

int RecoverSite(const std::shared_ptr<Env>& env) {
  return detail::WithRunLock(*env, [&] { return detail::RecoverSite(env); });
}

}  // namespace qv::db
