// The database backends of the kit, one entry each. Everything that depends on
// which kind of database a data source names goes through its backend's entry:
// the data access (a session outside a run, the session of a run's transaction,
// the end of work a crash left prepared, the SQL Server functions a database
// needs), and what the site tool does with a site's databases (make one with
// the site schema and its first rows, remove one, copy it into a backup and put
// the copy back).
//
// The entries are listed once, in db_backend.cpp; each backend's own file
// (db_sqlite.cpp, db_postgres.cpp) holds its entry. A new backend is a value of
// `Backend` (qv/db.h), a file with its entry, its line in the list, and its
// site schema (suite/schema/<name>/).
//
// Failures raise ComError: source "QVelora.Data" (the backup's copies:
// "QVelora.Backup", err::Fail), with a text that names the database and that
// the site tool shows as it is.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/db.h"

namespace qv {
class DecisionLog;
namespace mts {
class Transaction;
}
}  // namespace qv

namespace qv::db {

namespace detail {
class Session;
}

// Rows written into a new database, a table at a time.
class RowLoader {
 public:
  virtual ~RowLoader() = default;
  virtual void Begin(const std::string& table, const std::vector<std::string>& columns) = 0;
  // One value per column of Begin, as text; nullopt is NULL.
  virtual void Row(const std::vector<std::optional<std::string>>& values) = 0;
  virtual void End() = 0;
};

// Who may read a database that is a file: its mode, and its group when given.
struct FileAccess {
  unsigned mode = 0600;
  std::optional<unsigned> gid;
};

using Progress = std::function<void(const std::string&)>;

class Provider {
 public:
  virtual ~Provider() = default;

  virtual Backend backend() const = 0;
  // "sqlite", "postgresql": the name "qvsite create --backend" takes, the
  // folder of the site schema, and the kind of a backup's copies.
  virtual const char* name() const = 0;

  // ---- data access ----

  // Whether a connection string's SERVER value names a database of this backend.
  virtual bool Selects(const std::string& server) const = 0;
  // Whether the database is a file, named relative to the site's folder.
  virtual bool FileDatabase() const = 0;
  // The identity of `target` for enlistment (never with the password).
  virtual std::string Key(const Target& target) const = 0;
  // A session of its own, in autocommit, whose GETDATE() is the clock of `env`.
  virtual std::shared_ptr<detail::Session> Open(std::shared_ptr<Env> env, const Target& target) const = 0;
  // The session of `target` in `tx`, made at its first use.
  virtual std::shared_ptr<detail::Session> Enlist(mts::Transaction& tx, const Target& target) const = 0;
  // Whether a crash can leave work of a run prepared in the database (two-phase
  // commit), which Recover ends.
  virtual bool KeepsPreparedWork() const = 0;
  // Ends the prepared work of the kit in the database by the outcomes in `log`;
  // the number of transactions ended.
  virtual int Recover(const Target& target, const DecisionLog& log) const = 0;
  // Waits for the results of the statements this thread sent without waiting.
  virtual void CollectSent() const {}
  // Statements every database of the backend needs before the kit's SQL Server
  // text runs there (none: ""); idempotent.
  virtual const char* DialectSql() const = 0;

  // ---- a site's databases ----

  // The database of `dataSource` in a new site in `siteFolder` (absolute), on
  // the server and with the login of `server` (what a connection to it reports:
  // see Reach): what the data source names.
  virtual Target SiteDatabase(const std::string& siteFolder, const std::string& dataSource,
                              const Target& server) const = 0;
  // `server` (its SERVER, login and TLS settings; libpq's defaults where empty)
  // with the server and login that a connection there takes; raises when it
  // cannot be reached. A file database needs no server: `server` as it is.
  virtual Target Reach(const Target& server) const = 0;
  // The Database value of the data source of `target` in the site's registry.
  virtual std::string DatabaseValue(const std::string& siteFolder, const Target& target) const = 0;
  // "SQLite database /srv/shop/qvcommon.db", "PostgreSQL database "shop_qvcommon" on host:5432".
  virtual std::string Describe(const Target& target) const = 0;
  // The reason a new site in `siteFolder` is refused when the database of
  // `target` is there already; nullopt when it is not.
  virtual std::optional<std::string> AlreadyThere(const std::string& siteFolder, const Target& target) const = 0;
  // Makes the database (never one that is there: that fails, untouched), then
  // runs `script` (the site schema) and `fill` in one transaction. A failure
  // after the database was made removes it again.
  virtual void Create(const Target& target, const std::string& script, const std::function<void(RowLoader&)>& fill,
                      const FileAccess& access) const = 0;
  // Removes the database of `target` (what a crash left beside or prepared in it
  // as well), saying what it does; one that is not there is said so.
  virtual void Drop(const Target& target, const Progress& progress) const = 0;
  // Whether the backend has logins of its own (a server's roles).
  virtual bool HasLogins() const = 0;
  // Makes the login `login` (no password, shared by the server's databases) on
  // the server of `server` when it is not there.
  virtual void MakeLogin(const Target& server, const std::string& login) const = 0;
  // Lets `login` read `table` in the database of `target`; a failure raises
  // `what` with the database's reason.
  virtual void GrantSelect(const Target& target, const std::string& table, const std::string& login,
                           const std::string& what) const = 0;

  // ---- backups ----

  // The file name of a copy of `target` in a backup ("qvcommon.db",
  // "shop_qvcommon.dump"), made unique with `n` > 1.
  virtual std::string CopyName(const Target& target, int n) const = 0;
  // What a backup's manifest names the database by: the file; the database.
  virtual std::string CopyTarget(const Target& target) const = 0;
  // Writes a copy of each database into its file, all of the backend's
  // databases at one moment where the backend can.
  virtual void BackUp(const std::vector<std::pair<Target, std::string>>& targetAndCopy,
                      const Progress& progress) const = 0;
  // Puts the copy beside `target` (a file beside it, a database beside it on
  // its server) with the target's access, saying so; returns what it made.
  virtual Target RestoreBeside(const Target& target, const std::string& copy, const Progress& progress) const = 0;
  // Removes what RestoreBeside made; never raises.
  virtual void Discard(const Target& beside) const noexcept = 0;
  // Puts what RestoreBeside made in the place of `target`.
  virtual void Replace(const Target& target, const Target& beside, const Progress& progress) const = 0;
};

// Every backend, in the order their work is done (SQLite first).
const std::vector<const Provider*>& Providers();
const Provider& ProviderOf(Backend backend);
// The backend of a name ("sqlite", "postgresql"); nullptr for none.
const Provider* FindProvider(std::string_view name);
// The backend a connection string's SERVER value selects.
const Provider& ProviderOfServer(const std::string& server);

}  // namespace qv::db
