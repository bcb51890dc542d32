// The site tool's PostgreSQL client: an administrator's libpq connection that
// creates, checks and drops a site's databases, and the role through which the
// installer reads the metabase.
#pragma once

#include <libpq-fe.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "SampleCompany.h"
#include "Site.h"

namespace qvsite {

struct PgServer {
  std::string host;  // host name, address or socket folder
  std::string port;
  std::string user;
  std::string password;
  std::string sslMode;      // libpq's sslmode; empty: PGSSLMODE or libpq's default
  std::string sslRootCert;  // CA file the server's certificate must verify against
};

class PgConnection {
 public:
  // Connects to `database`; parameters not given in `server` come from the libpq
  // environment (PGHOST, PGPORT, PGUSER, PGPASSWORD, ~/.pgpass).
  PgConnection(const std::optional<PgServer>& server, const std::string& database) {
    std::vector<const char*> keys;
    std::vector<const char*> values;
    auto add = [&](const char* key, const std::string& value) {
      if (value.empty()) return;
      keys.push_back(key);
      values.push_back(value.c_str());
    };
    if (server) {
      add("host", server->host);
      add("port", server->port);
      add("user", server->user);
      add("password", server->password);
      add("sslmode", server->sslMode);
      add("sslrootcert", server->sslRootCert);
    }
    add("dbname", database);
    keys.push_back("fallback_application_name");
    values.push_back("qvsite");
    keys.push_back(nullptr);
    values.push_back(nullptr);
    conn_ = PQconnectdbParams(keys.data(), values.data(), 0);
    if (conn_ == nullptr) throw SiteError("PostgreSQL: out of memory");
    if (PQstatus(conn_) != CONNECTION_OK) {
      std::string message = Trim(PQerrorMessage(conn_));
      PQfinish(conn_);
      conn_ = nullptr;
      throw SiteError("cannot connect to the PostgreSQL database \"" + database + "\": " + message);
    }
  }
  ~PgConnection() {
    if (conn_ != nullptr) PQfinish(conn_);
  }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  void Execute(const std::string& sql, const std::string& what) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_, sql.c_str()), &PQclear);
    ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw SiteError(what + ": " + Trim(result ? PQresultErrorMessage(result.get())
                                                : PQerrorMessage(conn_)));
    }
  }

  // COPY … FROM STDIN: Start with the statement, then text-format rows, then End.
  void CopyStart(const std::string& sql, const std::string& what) {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn_, sql.c_str()), &PQclear);
    if (!result || PQresultStatus(result.get()) != PGRES_COPY_IN) {
      throw SiteError(what + ": " + Trim(result ? PQresultErrorMessage(result.get())
                                                : PQerrorMessage(conn_)));
    }
  }
  void CopyData(const std::string& data, const std::string& what) {
    if (PQputCopyData(conn_, data.data(), static_cast<int>(data.size())) != 1)
      throw SiteError(what + ": " + Trim(PQerrorMessage(conn_)));
  }
  void CopyEnd(const std::string& what) {
    if (PQputCopyEnd(conn_, nullptr) != 1) throw SiteError(what + ": " + Trim(PQerrorMessage(conn_)));
    std::string error;
    while (PGresult* result = PQgetResult(conn_)) {
      if (PQresultStatus(result) != PGRES_COMMAND_OK && error.empty()) error = Trim(PQresultErrorMessage(result));
      PQclear(result);
    }
    if (!error.empty()) throw SiteError(what + ": " + error);
  }

  bool DatabaseExists(const std::string& name) {
    const char* params[] = {name.c_str()};
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexecParams(conn_, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, params,
                     nullptr, nullptr, 0),
        &PQclear);
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      throw SiteError("cannot list the PostgreSQL databases: " +
                      Trim(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn_)));
    }
    return PQntuples(result.get()) > 0;
  }

  std::string QuoteIdentifier(const std::string& name) {
    char* quoted = PQescapeIdentifier(conn_, name.c_str(), name.size());
    if (quoted == nullptr) throw SiteError("invalid database name \"" + name + "\"");
    std::string text(quoted);
    PQfreemem(quoted);
    return text;
  }

  void DropDatabase(const std::string& name) {
    std::string sql = "DROP DATABASE IF EXISTS " + QuoteIdentifier(name);
    // Sessions still open on the database (a crashed test, a psql) would block it.
    if (PQserverVersion(conn_) >= 130000) sql += " WITH (FORCE)";
    Execute(sql, "cannot drop the database \"" + name + "\"");
  }

  // Rolls back the transactions prepared in this database (two-phase commit) that no
  // decision will finish any more.
  void RollbackPrepared() {
    std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexec(conn_, "SELECT gid FROM pg_prepared_xacts WHERE database = current_database()"),
        &PQclear);
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) return;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      const char* gid = PQgetvalue(result.get(), row, 0);
      char* quoted = PQescapeLiteral(conn_, gid, std::strlen(gid));
      if (quoted == nullptr) continue;
      std::string sql = std::string("ROLLBACK PREPARED ") + quoted;
      PQfreemem(quoted);
      Execute(sql, "cannot roll back the prepared transaction " + std::string(gid));
    }
  }

  // The server as the site's data sources name it: host (or socket folder) and port.
  std::string ServerText() const {
    std::string host = PQhost(conn_) ? PQhost(conn_) : "";
    std::string port = PQport(conn_) ? PQport(conn_) : "";
    return port.empty() ? host : host + ":" + port;
  }
  std::string User() const { return PQuser(conn_) ? PQuser(conn_) : ""; }

  static std::string Trim(std::string text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return text;
  }

 private:
  PGconn* conn_ = nullptr;
};

inline constexpr const char* kMaintenanceDatabase = "postgres";

// Sends sample rows into a database with COPY, a table at a time.
class PgCopySink : public SampleRowSink {
 public:
  PgCopySink(PgConnection& connection, std::string database)
      : connection_(connection), database_(std::move(database)) {}
  void Begin(const std::string& table, const std::vector<std::string>& columns) override {
    what_ = "cannot write the sample rows of " + table + " into \"" + database_ + "\"";
    std::string sql = "COPY " + table + " (";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i];
    connection_.CopyStart(sql + ") FROM STDIN", what_);
  }
  void Row(const std::vector<std::optional<std::string>>& values) override {
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) buffer_ += '\t';
      if (!values[i]) {
        buffer_ += "\\N";
        continue;
      }
      for (char c : *values[i]) {
        switch (c) {
          case '\\': buffer_ += "\\\\"; break;
          case '\t': buffer_ += "\\t"; break;
          case '\n': buffer_ += "\\n"; break;
          case '\r': buffer_ += "\\r"; break;
          default: buffer_ += c;
        }
      }
    }
    buffer_ += '\n';
    if (buffer_.size() >= (1 << 20)) Flush();
  }
  void End() override {
    Flush();
    connection_.CopyEnd(what_);
  }

 private:
  void Flush() {
    if (!buffer_.empty()) connection_.CopyData(buffer_, what_);
    buffer_.clear();
  }
  PgConnection& connection_;
  std::string database_;
  std::string what_;
  std::string buffer_;
};

// A data source's SERVER value ("host", "host:port", "host,port", a socket folder …)
// with the data source's login and TLS settings.
PgServer ParseServer(const std::string& server, const std::string& user, const std::string& password,
                     const std::string& sslMode = "", const std::string& sslRootCert = "");

// PostgreSQL objects the kit's SQL Server text relies on in every database
// (GETDATE() and its kin), as the data-access layer defines them.
std::string PostgresDialectDdl();

// Lets the installer's metabase login read OBJECT in `metabase` (see PgAdmin.cpp).
void GrantMetabaseReader(PgConnection& admin, const std::optional<PgServer>& server, const std::string& metabase,
                         const std::function<void(const std::string&)>& progress);

// After sample rows with explicit ids: every identity column continues after its
// highest value.
extern const char* const kRestartIdentities;

}  // namespace qvsite
