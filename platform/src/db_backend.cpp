// The list of the kit's database backends (see qv/db_backend.h).
#include "qv/db_backend.h"

#include "db_impl.h"

namespace qv::db {

const std::vector<const Provider*>& Providers() {
  // Built once, on first call. PostgreSQL stays last: its Selects takes any server, so a backend
  // listed after it would never be chosen by ProviderOfServer.
  static const std::vector<const Provider*> all{&detail::SqliteProvider(), &detail::PostgresProvider()};
  return all;
}

const Provider& ProviderOf(Backend backend) {
  for (const Provider* p : Providers())
    if (p->backend() == backend) return *p;
  // Raise never returns, so reaching the end of the function needs no return value.
  detail::Raise(err::Unexpected, "No database backend is registered for this kind of data source");
}

const Provider* FindProvider(std::string_view name) {
  // The comparison is exact and case-sensitive: "postgresql" matches, "PostgreSQL" does not.
  for (const Provider* p : Providers())
    if (name == p->name()) return p;
  return nullptr;
}

const Provider& ProviderOfServer(const std::string& server) {
  // The first backend in list order whose Selects accepts the server wins.
  for (const Provider* p : Providers())
    if (p->Selects(server)) return *p;
  detail::Raise(err::ConnectionFailed, "No database backend serves the server \"" + server + "\"");
}

}  // namespace qv::db
