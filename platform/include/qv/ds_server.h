// A private directory server: an OpenLDAP slapd that runs as the current user
// with a configuration of its own in one folder, listening on a local socket in
// that folder (and, when asked, on a loopback port). A site's directory and the
// tests' directories are such servers; the system's own slapd is never touched.
//
// The folder holds:
//   slapd.conf   the configuration (WriteServerConfig)
//   data/        the database
//   ldapi        the socket
//   slapd.pid    while the server runs
//   slapd.log    what slapd said when it last failed to start
//
// Failures raise ComError with source "QVelora.Directory" and err::Fail, naming
// the folder and the cause (slapd's own words where it gave any).
#pragma once

#include <string>
#include <vector>

namespace qv::ds {

struct ServerConfig {
  std::string folder;                    // absolute or relative; made when missing
  std::string suffix;                    // "o=Q-Velora"
  std::vector<std::string> schemaFiles;  // included after core, cosine and inetorgperson
  std::string accessRules;               // slapd.conf "access to" lines
  // The database's indexes, one slapd.conf "index" value each ("cn,mail eq");
  // none given, only objectClass is indexed. An attribute the suite searches
  // by should have one: without it every search reads every entry.
  std::vector<std::string> indexes;
  // TLS for clients over TCP (StartTLS on the loopback port): the server's
  // certificate and key (PEM) and the CA file of the certificates it asks its
  // clients for (a client's certificate then names it for SASL EXTERNAL, as
  // its subject DN). All empty: no TLS.
  std::string tlsCertificateFile;
  std::string tlsKeyFile;
  std::string tlsCaFile;
};

// The DN under which the server knows a process of the current Unix user that
// binds with SASL EXTERNAL over the local socket.
std::string ProcessIdentityDn();

// Writes folder/slapd.conf and makes folder/data. Refuses a folder whose socket
// path would be too long for a Unix socket, or a path holding a double quote or a
// line break.
void WriteServerConfig(const ServerConfig& config);

// The socket, its URI ("ldapi://%2F...") and the path prefix of the directory
// service ("LDAP://%2F...") for a server folder.
std::string ServerSocketPath(const std::string& folder);
std::string ServerSocketUri(const std::string& folder);
std::string ServerPathPrefix(const std::string& folder);

// Loads LDIF into the stopped server's database (slapadd).
void LoadLdif(const std::string& folder, const std::string& ldif);

// A password as the server stores it: salted SHA-1 ("{SSHA}..."), made by
// slappasswd without the password ever being on a command line.
std::string HashPassword(const std::string& password);

// Whether the server of the folder runs (its pid file names a live slapd of this folder).
bool ServerRunning(const std::string& folder);
// Starts the server; returns false (and does nothing) when it already runs.
// `port` > 0 adds a listener on 127.0.0.1:port. Returns once the socket answers.
bool StartServer(const std::string& folder, int port = 0);
// Stops the server and waits for it to end; false when it was not running.
bool StopServer(const std::string& folder);
// A port on 127.0.0.1 that nobody listens on right now (for a server's
// listener, or a client that must find nothing there); 0 when none was given.
int FreeLoopbackPort();

}  // namespace qv::ds
