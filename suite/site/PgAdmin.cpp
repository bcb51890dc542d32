#include "PgAdmin.h"

#include "SetupSteps.h"
#include "qv/db.h"

namespace qvsite {


PgServer ParseServer(const std::string& server, const std::string& user, const std::string& password,
                     const std::string& sslMode, const std::string& sslRootCert) {
  const qv::db::PostgresEndpoint endpoint = qv::db::SplitPostgresServer(server);
  return PgServer{endpoint.host, endpoint.port, user, password, sslMode, sslRootCert};
}

std::string PostgresDialectDdl() { return qv::db::kPostgresDialectSql; }

// The installer reads the metabase as its own login (kMetabaseUser, no password).
// The role is shared by every site of the server; it may only read OBJECT. When the
// administrator may not create roles, the site works without it and the installer
// finds no recorded checksums.
void GrantMetabaseReader(PgConnection& admin, const std::optional<PgServer>& server, const std::string& metabase,
                         const std::function<void(const std::string&)>& progress) {
  const std::string role = admin.QuoteIdentifier(kMetabaseUser);
  try {
    admin.Execute(std::string("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '") +
                      kMetabaseUser + "') THEN CREATE ROLE " + role +
                      " LOGIN; END IF; EXCEPTION WHEN duplicate_object THEN NULL; END$$",
                  "cannot create the login role " + role);
  } catch (const SiteError& e) {
    Report(progress, std::string("warning: ") + e.what() +
                         "; the installer will find no recorded checksums in the metabase");
    return;
  }
  PgConnection site(server, metabase);
  site.Execute("GRANT SELECT ON OBJECT TO " + role,
               "cannot let " + role + " read the metabase \"" + metabase + "\"");
}

// After rows with explicit ids: every identity column continues after its
// highest value, so that the next row without an id gets a free one.
extern const char* const kRestartIdentities;
const char* const kRestartIdentities = R"(;
DO $$DECLARE c record; BEGIN
  FOR c IN SELECT table_name, column_name FROM information_schema.columns
           WHERE table_schema = current_schema() AND is_identity = 'YES' LOOP
    EXECUTE format('SELECT setval(pg_get_serial_sequence(%L, %L), '
                   'COALESCE((SELECT max(%I) FROM %I), 0) + 1, false)',
                   c.table_name, c.column_name, c.column_name, c.table_name);
  END LOOP;
END$$;
)";

}  // namespace qvsite
