// The metabase: the suite's record of what was installed where, an SQL database
// reached through the data source "QVMetabase". The installer reads the checksum
// each installed file had at its installation from the table OBJECT, and records
// there the checksum of every file it installs (and forgets the files it removes).
#pragma once

#include <string>

namespace qv::db {
class Connection;
}

namespace qvinstall {

struct InstallerRun;

// The login with which the installer reads the metabase: the suite's registry
// values "MetabaseUser" and "MetabasePassword" under its root key, by default
// "WWWappsMetabase" with an empty password.
inline constexpr const char* kMetabaseUserDefault = "WWWappsMetabase";
std::string MetabaseConnectionString(const InstallerRun& run);

// The CHECKSUM of the first row of OBJECT for the machine, server role and
// object (a target path); "0" when there is none or it cannot be read (no data
// source, database unreachable, NULL). The values are data: quotes in them are
// doubled. `connection` is opened and closed again for the look-up.
std::string readMetabaseChecksum(const InstallerRun& run, qv::db::Connection& connection,
                                 const std::string& machine, const std::string& server,
                                 const std::string& object, std::string* problem = nullptr);
// `problem`, when given, receives why the metabase could not be read ("" when
// it could: a missing row is no problem).

// Records the checksum of an installed file in the form the look-up reads: the
// rows of the machine, the server role and the object get the checksum and the
// time; when there is none, one is added. It writes with the data source's own
// login ("DSN=QVMetabase"), which the suite's components write with. Failures go
// to the caller.
void RecordMetabaseChecksum(const InstallerRun& run, qv::db::Connection& connection, const std::string& machine,
                            const std::string& server, const std::string& object, const std::string& checksum);
// Removes the rows of a file that was deleted. Failures go to the caller.
void ForgetMetabaseChecksum(const InstallerRun& run, qv::db::Connection& connection, const std::string& machine,
                            const std::string& server, const std::string& object);

// A text as an SQL string literal: between single quotes, quotes doubled.
std::string SqlText(const std::string& value);

}  // namespace qvinstall
