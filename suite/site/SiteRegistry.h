// The registry file of a new site: the suite's settings, the installed modules
// and the ODBC data sources, written through the platform's registry.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Site.h"

namespace qvsite {

struct DataSourceEntry {
  std::string name;
  std::string server;
  std::string database;
  std::string user;
  std::string password;
  std::string sslMode;      // "SSLMode", written when given
  std::string sslRootCert;  // "SSLRootCert", written when given
};

// A random secret of 32 letters and digits (the site's MemScriptCode).
std::string RandomSecret();

// Refuses a site folder whose path the suite cannot read back (control
// characters; longer than the 255-byte buffers of InstallDir/InstMainDir).
void CheckPathText(const std::filesystem::path& dir);

// Creates `file` (refused when it exists) with mode 0600, since it holds database
// passwords and the MemScriptCode, and writes the settings of a site in `dir`;
// its membership settings name the site's own directory server
// (OwnDirectoryPrefix + "/o=Q-Velora"), or the server of `directory` with its
// TLS settings and script account password.
void WriteSiteRegistry(const std::filesystem::path& file, const std::filesystem::path& dir,
                       const std::vector<DataSourceEntry>& sources, const DirectorySettings& directory = {});

}  // namespace qvsite
