// ServerInfo: the directory server of the suite's web site, found through the
// membership administration objects once per object, the member paths built on
// it, and the script account read once per object.
#include <array>

#include "Components.h"
#include "Lib_ErrorHandling.h"
#include "Lib_General.h"
#include "memadmin/memadmin.h"
#include "qv/com.h"
#include "qv/ds.h"
#include "qv/text.h"
#include "qvelora/qvelora.h"

namespace affilio {

namespace {

constexpr const char* kOrganization = "o=Q-Velora";
constexpr const char* kMembersContainer = "ou=Members";
constexpr const char* kScriptUser = "cn=QVMemScriptUser,ou=members,o=Q-Velora";
constexpr const char* kServerNameNotSet = "The directory server prefix is empty";

bool IsBlank(const std::string& s) { return qv::text::Trim(s).empty(); }

// The failure of a path asked of an object whose server prefix is not set.
[[noreturn]] void RaiseServerNameNotSet(const char* source, const char* method, const char* caller) {
  Err_Reraise(qv::ComError(kErrServerNameNotSet, source, kServerNameNotSet), method,
              qv::Variant(std::string("LDAP Server Name has not been set. Call Init() before calling ") + caller));
  throw qv::ComError(kErrServerNameNotSet, source, kServerNameNotSet);  // not reached: the number is not 0
}

// Mid(p, start, stop - start) of the host part, positions counting from 1 as
// InStr gives them: start after the first "://" (3 when there is none), stop at
// the first "/" at or after start; no such "/" is an invalid argument (5).
std::string HostPart(const std::string& p) {
  const size_t scheme = p.find("://");
  const size_t start = (scheme == std::string::npos ? 0 : scheme + 1) + 3;  // 1-based
  size_t stop = 0;                                                          // 1-based, 0: none
  if (start <= p.size()) {
    const size_t slash = p.find('/', start - 1);
    if (slash != std::string::npos) stop = slash + 1;
  }
  if (stop < start) qv::RaiseRuntime(qv::err::InvalidArgument);
  return p.substr(start - 1, stop - start);
}

}  // namespace

void ServerInfo::OnStartPage(const qv::ObjectPtr&) {}
void ServerInfo::OnEndPage() {}

void ServerInfo::Init(int32_t iIISVirtID, const std::string& iLDAPServerName) {
  qv::mts::Call(*this, [&] {
    try {
      m_IISVirtID = iIISVirtID;
      m_LDAPServerName = iLDAPServerName;
      if (IsBlank(m_LDAPServerName)) m_LDAPServerName = GetLDAPServerName();
    } catch (...) {
      Err_Reraise(PendingError(), "Affilio.ServerInfo.Init");
    }
  });
}

int32_t ServerInfo::GetIISVirtIDFromSuite() {
  auto suite = qv::com::QueryInterface<qvelora::IQVRegistry>(Gen_GetComponent(qvelora::kProgIdRegistry));
  const std::string text = suite->QueryIISVirtID();
  suite.reset();
  return qv::Variant(text).toLong();
}

std::string ServerInfo::GetMappedMembershipServer() {
  return qv::mts::Call(*this, [&]() -> std::string {
    std::shared_ptr<memadmin::IBrokServers> brokServers;
    try {
      if (m_IISVirtID == 0) m_IISVirtID = GetIISVirtIDFromSuite();
      if (m_IISVirtID <= 0) return "";
      brokServers = qv::com::QueryInterface<memadmin::IBrokServers>(qv::com::CreateObject(memadmin::kProgIdBrokServers));
      qv::Variant membershipServer, ignored;
      brokServers->MapToMembershipServer("W3SVC", m_IISVirtID, membershipServer, ignored);
      brokServers.reset();
      return membershipServer.toString();
    } catch (...) {
      brokServers.reset();
      Err_Reraise(PendingError(), "Affilio.ServerInfo.GetMappedMembershipServer");
      return "";
    }
  });
}

std::string ServerInfo::GetLDAPServerName() {
  return qv::mts::Call(*this, [&]() -> std::string {
    if (!IsBlank(m_LDAPServerName)) return m_LDAPServerName;
    std::shared_ptr<memadmin::IAUOConfig> config;
    try {
      const int32_t membershipServer = qv::Variant(GetMappedMembershipServer()).toLong();
      config = qv::com::QueryInterface<memadmin::IAUOConfig>(qv::com::CreateObject(memadmin::kProgIdAUOConfig));
      config->Load(membershipServer);
      std::array<qv::Variant, 8> entry;
      config->GetEntry("", entry);
      config.reset();
      m_LDAPServerName = "LDAP://" + HostPart(entry[0].toString());
      return m_LDAPServerName;
    } catch (...) {
      config.reset();
      Err_Reraise(PendingError(), "Affilio.ServerInfo.GetLDAPServerName");
      return "";
    }
  });
}

std::string ServerInfo::GetQVMembersADsPath() {
  return qv::mts::Call(*this, [&]() -> std::string {
    if (IsBlank(m_LDAPServerName))
      RaiseServerNameNotSet("Affilio.ServerInfo.GetQVMembersADsPath", "Affilio.ServerInfo.GetQVMemberslADsPath",
                            "GetQVMembersADsPath");
    return m_LDAPServerName + "/" + kMembersContainer + "," + kOrganization;
  });
}

std::string ServerInfo::GetQVUserADsPath(const std::string& iCommonName) {
  return qv::mts::Call(*this, [&]() -> std::string {
    if (IsBlank(m_LDAPServerName))
      RaiseServerNameNotSet("Affilio.ServerInfo.GetQVUserADsPath", "Affilio.ServerInfo.GetQVUserADsPath",
                            "GetQVUserADsPath");
    // The common name is a value of the member's DN: escaped, so that "Müller, Hans"
    // or "a=b" names that member and no other.
    return m_LDAPServerName + "/cn=" + qv::ds::EscapeDnValue(iCommonName) + "," + kMembersContainer + "," +
           kOrganization;
  });
}

std::string ServerInfo::GetQVMembersDN() {
  return qv::mts::Call(*this, [&]() -> std::string {
    return std::string(kMembersContainer) + "," + kOrganization;
  });
}

qv::Variant ServerInfo::GetQVScriptUserPwd(std::string& iUser, std::string& iPwd) {
  return qv::mts::Call(*this, [&]() -> qv::Variant {
    if (IsBlank(m_ScriptPwd)) {
      iUser = kScriptUser;
      auto registry = qv::com::QueryInterface<IRegistry>(qv::com::CreateObject(kProgIdRegistry));
      iPwd = registry->GetMemScriptCode();
      m_ScriptUser = iUser;
      m_ScriptPwd = iPwd;
    } else {
      iUser = m_ScriptUser;
      iPwd = m_ScriptPwd;
    }
    return qv::Variant();
  });
}

}  // namespace affilio
