/*
 * Reads, records and removes per-file checksums in the table OBJECT. Each function opens the given
 * connection inside a `qv::EnvScope` for the run's site, runs one or two statements and closes the
 * connection again. Reading logs in with the configured user and turns every failure into "0" plus
 * an optional problem text. Writing and deleting use the data source's own login, close the
 * connection and rethrow. Values enter the SQL as literals built by `SqlText`, and
 * connection-string values are braced.
 */
#include "Metabase.h"

#include "InstallerRun.h"
#include "SiteInfo.h"
#include "qv/db.h"
#include "qv/env.h"

namespace qvinstall {

namespace {
// A connection-string value between braces, so that ';' and '=' in it stay data.
std::string Braced(const std::string& value) {
  // Closing braces inside are doubled, so "a}b;c" becomes "{a}}b;c}" and the ';' cannot end the
  // value.
  std::string out = "{";
  for (char c : value) {
    out += c;
    if (c == '}') out += '}';
  }
  return out + "}";
}
}  // namespace

std::string SqlText(const std::string& value) {
  // For example, O'Brien becomes 'O''Brien'.
  std::string out = "'";
  for (char c : value) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string MetabaseConnectionString(const InstallerRun& run) {
  const std::string user = ReadSuiteSetting(run, "MetabaseUser", kMetabaseUserDefault);
  const std::string password = ReadSuiteSetting(run, "MetabasePassword", "");
  return "DSN=QVMetabase;UID=" + Braced(user) + ";PWD=" + Braced(password) + ";";
}

std::string readMetabaseChecksum(const InstallerRun& run, qv::db::Connection& connection,
                                 const std::string& machine, const std::string& server,
                                 const std::string& object, std::string* problem) {
  std::string result = "0";
  if (problem) problem->clear();
  // The scope object lives until return, so the open, the query and the close all happen inside
  // it.
  qv::EnvScope scope(run.site);
  try {
    connection.Open(MetabaseConnectionString(run));
    const auto rs = connection.Query("SELECT * from OBJECT WHERE MACHINE = " + SqlText(machine) +
                                     " AND SERVER = " + SqlText(server) + " AND OBJECT = " + SqlText(object));
    // Only the first row is read; a NULL checksum keeps "0".
    if (!rs->IsEOF() && !rs->BOF()) {
      const qv::Variant v = rs->Value("CHECKSUM");
      if (!v.isNull()) result = v.toString();
    }
  } catch (const std::exception& e) {
    // Any exception, from the open or from the query, yields "0" and, when asked for, its message.
    result = "0";
    if (problem) *problem = e.what();
  }
  try {
    // A failing close is ignored, so the result and the problem already settled stay as they are.
    if (connection.State() == qv::db::adStateOpen) connection.Close();
  } catch (const std::exception&) {
  }
  return result;
}

namespace {

// The data source's own login: the one the suite's components write with.
constexpr const char* kMetabaseWriter = "DSN=QVMetabase";

std::string Where(const std::string& machine, const std::string& server, const std::string& object) {
  return " WHERE MACHINE = " + SqlText(machine) + " AND SERVER = " + SqlText(server) +
         " AND OBJECT = " + SqlText(object);
}

void Closed(qv::db::Connection& connection) {
  try {
    if (connection.State() == qv::db::adStateOpen) connection.Close();
  } catch (const std::exception&) {
  }
}

}  // namespace

void RecordMetabaseChecksum(const InstallerRun& run, qv::db::Connection& connection, const std::string& machine,
                            const std::string& server, const std::string& object, const std::string& checksum) {
  qv::EnvScope scope(run.site);
  try {
    connection.Open(kMetabaseWriter);
    const int64_t updated = connection.Execute("UPDATE OBJECT SET CHECKSUM = " + SqlText(checksum) +
                                               ", INSTALLDATE = GETDATE()" + Where(machine, server, object));
    // Update first, insert second: when no row of machine, server and object exists, exactly one
    // is added; existing rows are all updated.
    if (updated == 0)
      connection.Execute("INSERT INTO OBJECT (MACHINE, SERVER, OBJECT, CHECKSUM, INSTALLDATE) VALUES (" +
                         SqlText(machine) + ", " + SqlText(server) + ", " + SqlText(object) + ", " +
                         SqlText(checksum) + ", GETDATE())");
  } catch (...) {
    // Closes before rethrowing, so a failed write does not leave the connection open.
    Closed(connection);
    throw;
  }
  Closed(connection);
}

void ForgetMetabaseChecksum(const InstallerRun& run, qv::db::Connection& connection, const std::string& machine,
                            const std::string& server, const std::string& object) {
  qv::EnvScope scope(run.site);
  try {
    connection.Open(kMetabaseWriter);
    connection.Execute("DELETE FROM OBJECT" + Where(machine, server, object));
  } catch (...) {
    Closed(connection);
    throw;
  }
  Closed(connection);
}

}  // namespace qvinstall
