// A directory server of a test's own: a slapd configured in a temporary folder,
// listening on a socket there, loaded with LDIF and stopped (its folder removed)
// when the object goes.
//
//   qv::test::TestDirectory dir;             // suffix o=Q-Velora
//   dir.Load("dn: o=Q-Velora\n...");         // while stopped (slapadd)
//   dir.Start();
//   auto e = qv::ds::OpenDSObject(dir.prefix() + "/o=Q-Velora", "", "");
//
// Access: the process identity (SASL EXTERNAL on the socket) may write
// everything; any other bound user may read everything but passwords, which
// serve only to bind. Tests that need other rules pass them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "qv/ds.h"
#include "qv/ds_server.h"

namespace qv::test {

inline std::string DefaultTestAccessRules() {
  const std::string me = qv::ds::ProcessIdentityDn();
  return "access to attrs=userPassword\n"
         "  by dn.exact=\"" + me + "\" write\n"
         "  by anonymous auth\n"
         "  by * none\n"
         "access to dn.base=\"\" by users read by * none\n"
         "access to dn.base=\"cn=Subschema\" by users read by * none\n"
         "access to *\n"
         "  by dn.exact=\"" + me + "\" write\n"
         "  by users read\n"
         "  by * none\n";
}

class TestDirectory {
 public:
  explicit TestDirectory(std::vector<std::string> schemaFiles = {}, std::string suffix = "o=Q-Velora",
                         std::string accessRules = DefaultTestAccessRules()) {
    // Short and below /tmp: a Unix socket path has at most 107 bytes.
    char templ[] = "/tmp/qvds-XXXXXX";
    if (::mkdtemp(templ) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = templ;
    qv::ds::ServerConfig config;
    config.folder = folder_;
    config.suffix = std::move(suffix);
    config.schemaFiles = std::move(schemaFiles);
    config.accessRules = std::move(accessRules);
    qv::ds::WriteServerConfig(config);
  }
  ~TestDirectory() {
    try {
      qv::ds::StopServer(folder_);
    } catch (...) {
    }
    qv::ds::CloseConnections();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  TestDirectory(const TestDirectory&) = delete;
  TestDirectory& operator=(const TestDirectory&) = delete;

  void Load(const std::string& ldif) { qv::ds::LoadLdif(folder_, ldif); }
  void Start(int port = 0) { qv::ds::StartServer(folder_, port); }
  void Stop() { qv::ds::StopServer(folder_); }

  const std::string& folder() const { return folder_; }
  // "LDAP://%2Ftmp%2Fqvds-...%2Fldapi": the server part of a path.
  std::string prefix() const { return qv::ds::ServerPathPrefix(folder_); }
  std::string uri() const { return qv::ds::ServerSocketUri(folder_); }

 private:
  std::string folder_;
};

}  // namespace qv::test
