// The membership library's classes.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "affilio/affilio.h"
#include "qv/ds.h"
#include "qv/mts.h"
#include "qv/registry.h"

namespace affilio {

// Registry: the suite's registry settings; no state, every call opens, reads and
// closes the keys it needs.
class Registry : public qv::mts::ConfiguredObject, public IRegistry {
 public:
  std::string GetInstallDir() override;
  std::string GetSiteURL() override;
  std::string getHostName() override;
  int16_t GetLogging() override;
  bool UpdateLogging(bool iEnable) override;
  std::string GetIISVirtID() override;
  std::string GetMemScriptCode() override;
  bool IsModuleInstalled(const std::string& iModule) override;
  bool IsAppQVendoInstalled() override;

 private:
  // The suite key opened for writing or for query; null when it was not opened.
  qv::reg::HKEY OpenSuiteKey(bool forWriting);
};

class ServerInfo : public qv::mts::ConfiguredObject, public IServerInfo {
 public:
  void OnStartPage(const qv::ObjectPtr& ctx) override;
  void Init(int32_t iIISVirtID, const std::string& iLDAPServerName) override;
  std::string GetMappedMembershipServer() override;
  std::string GetLDAPServerName() override;
  std::string GetQVMembersADsPath() override;
  qv::Variant GetQVScriptUserPwd(std::string& iUser, std::string& iPwd) override;
  std::string GetQVUserADsPath(const std::string& iCommonName) override;
  std::string GetQVMembersDN() override;
  void OnEndPage() override;

 private:
  int32_t GetIISVirtIDFromSuite();

  int32_t m_IISVirtID = 0;
  std::string m_LDAPServerName;
  std::string m_ScriptUser;
  std::string m_ScriptPwd;
};

// User: one member entry, bound through the directory service.
class User : public qv::mts::ConfiguredObject, public IUser {
 public:
  void SetServerInfo(const std::shared_ptr<IServerInfo>& iServerInfo) override;
  void PutSpendLimit(qv::Currency amount) override;
  qv::Currency GetSpendLimit() override;
  void PutAdminOffice(const std::string& office) override;
  std::string GetAdminOffice() override;
  std::string GetADsPath() override;
  std::string GetGUID() override;
  std::string GetDN() override;
  void OnStartPage(const qv::ObjectPtr& ctx) override;
  void OnEndPage() override;
  void Init(const std::string& iCommonName) override;
  void BindAs(const std::string& iCommonName, const std::string& iUserName, const std::string& iPwd) override;
  void BindToADsObject(const qv::ObjectPtr& iUser) override;
  void SetInfo() override;
  qv::Variant GetAttribValue(const std::string& iAttribName) override;
  std::string GetProfileCN() override;

 private:
  qv::ds::EntryPtr m_Entry;
  std::shared_ptr<IServerInfo> m_ServerInfo;
  qv::Variant m_Apps;  // the member's "QVApps" as Init read them; Empty when none
};

// Members: the members as a recordset, found by a directory search.
class Members : public qv::mts::ConfiguredObject, public IMembers {
 public:
  void OnStartPage(const qv::ObjectPtr& ctx) override;
  void Init() override;
  void SetServerInfo(const std::shared_ptr<IServerInfo>& iServerInfo) override;
  void OnEndPage() override;
  qv::db::RecordsetPtr GetQVUsers(const qv::Variant& iCriteria, const std::string& iSortFields) override;
  std::vector<qv::db::RecordsetPtr> GetQVUsersEach(const std::vector<qv::Variant>& iCriteria,
                                                   const std::string& iSortFields) override;
  qv::Variant GetAttribValue(const std::string& iAttribName) override;

 private:
  std::string FilterOf(const qv::Variant& criteria);
  std::string SearchText(const std::string& filter, std::string& user, std::string& password);
  qv::db::RecordsetPtr ListOf(qv::db::RecordsetPtr source, const std::string& sortFields);
  void AddUserToResultSet(const qv::db::RecordsetPtr& source, const qv::db::RecordsetPtr& target);

  std::shared_ptr<IServerInfo> m_ServerInfo;
  qv::ds::ContainerPtr m_Container;  // bound by Init, used by GetAttribValue
};

}  // namespace affilio
