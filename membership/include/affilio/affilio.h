// The membership library's type library "Affilio" 1.0: class ids, interface ids,
// ProgIDs, the interfaces of its four classes and its enumerations. The engine
// and other programs include this header and create the classes at run time by
// class id or ProgID; they never link the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "qv/db.h"
#include "qv/object.h"
#include "qv/variant.h"

namespace affilio {

inline constexpr const char* kLibraryName = "Affilio";
inline constexpr const char* kLibraryDescription = "Affilio DLL for spendlimit";
inline constexpr const char* kTypeLibId = "{12B632B9-E2F6-456A-B2B1-8AF59FDC315D}";

inline constexpr const char* kProgIdMembers = "Affilio.Members";
inline constexpr const char* kProgIdServerInfo = "Affilio.ServerInfo";
inline constexpr const char* kProgIdUser = "Affilio.User";
inline constexpr const char* kProgIdRegistry = "Affilio.Registry";

inline constexpr const char* kClsidMembers = "{57866A24-AA1C-4172-A404-4D2C0541E9F7}";
inline constexpr const char* kClsidServerInfo = "{D10C999F-D621-4539-B010-38AFA217074C}";
inline constexpr const char* kClsidUser = "{845AE1D1-60BC-44BC-ADB4-8266771AE85D}";
inline constexpr const char* kClsidRegistry = "{87AD5B8B-68F8-4EAC-825E-61EF77C7875D}";

inline constexpr const char* kIidMembers = "{098B0C6A-E2B8-469B-B260-F0C102CDE0C5}";
inline constexpr const char* kIidServerInfo = "{8790D243-D975-46C0-9B94-E1BA37DC3675}";
inline constexpr const char* kIidUser = "{B2DBE718-C80F-4A7D-920F-59090EC4AF91}";
inline constexpr const char* kIidRegistry = "{5BC4DD39-6864-45C6-A00B-8DB07A3EDBC8}";

inline constexpr const char* kEnumIdQVMemErrors = "{3FFAF1F2-0180-452E-B045-B62EB03E2AB9}";
inline constexpr const char* kEnumIdQVMemUserRoles = "{6F2338D9-3EB3-4037-A68B-0B5B2F747C54}";
inline constexpr const char* kEnumIdQVBPTypes = "{BB25D791-DC02-4714-9876-0F97DAD44534}";

// QVMemErrors: the object-error base 0x80040000 plus an offset. The library
// raises afErrNotBoundToUser and afErrServerInfoNotCreated; the others are
// published for the suite's pages.
enum QVMemErrors : int32_t {
  afErrNotBoundToUser = static_cast<int32_t>(0x80040320u),
  afErrServerInfoNotCreated = static_cast<int32_t>(0x80040321u),
  afErrUserAlreadyExists = static_cast<int32_t>(0x80040322u),
  afErrNotBoundToMembers = static_cast<int32_t>(0x80040323u),
  afErrUserDoesNotExist = static_cast<int32_t>(0x80040324u),
  afErrPwdNotCorrect = static_cast<int32_t>(0x80040325u),
  afErrNotBoundToGroup = static_cast<int32_t>(0x80040326u),
  afErrNotBoundToProfile = static_cast<int32_t>(0x80040327u),
  afErrNotBoundToProfiles = static_cast<int32_t>(0x80040328u),
  afErrProfileNotSet = static_cast<int32_t>(0x80040329u),
  afErrAppNoAccess = static_cast<int32_t>(0x8004032Cu),
};

// QVMemUserRoles.
enum QVMemUserRoles : int32_t {
  afRoleCreditCardUser = 1,
  afRoleBuyer = 2,
  afRoleRequisitioner = 3,
  afRoleApprover = 4,
  afRoleFinancial = 5,
  afRoleExternal = 6,
  afRoleSales = 7,
  afRoleLocalAdmin = 8,
};

// QVBPTypes.
enum QVBPTypes : int32_t {
  afBPTypeAnonymous = 1,
  afBPTypeNew = 2,
  afBPTypeExisting = 3,
};

// The type library names the default interfaces with a leading underscore
// (_Registry, _ServerInfo, _User, _Members), which C++ reserves, so the C++
// types carry an I instead.

// Errors of the suite registry reads (not members of QVMemErrors).
inline constexpr int32_t kErrKeyNotInRegistry = static_cast<int32_t>(0x80040001u);
inline constexpr int32_t kErrMemScriptCodeNotInRegistry = static_cast<int32_t>(0x80040006u);
// A member or members path asked of a ServerInfo whose directory server prefix
// is not set (Init was not called).
inline constexpr int32_t kErrServerNameNotSet = static_cast<int32_t>(0x80040330u);

// IRegistry: the suite's registry settings under
// HKEY_LOCAL_MACHINE "SOFTWARE\Morvik\Morvik Q-Velora".
class IRegistry : public virtual qv::Object {
 public:
  virtual std::string GetInstallDir() = 0;
  virtual std::string GetSiteURL() = 0;
  virtual std::string getHostName() = 0;
  virtual int16_t GetLogging() = 0;
  virtual bool UpdateLogging(bool iEnable) = 0;
  virtual std::string GetIISVirtID() = 0;
  virtual std::string GetMemScriptCode() = 0;
  virtual bool IsModuleInstalled(const std::string& iModule) = 0;
  virtual bool IsAppQVendoInstalled() = 0;
};

// IServerInfo: the directory server of the suite's web site, the member paths
// built on it and the script account. An empty server name passed to Init is
// derived through the membership administration objects.
class IServerInfo : public virtual qv::Object {
 public:
  virtual void OnStartPage(const qv::ObjectPtr& ctx) = 0;
  virtual void Init(int32_t iIISVirtID, const std::string& iLDAPServerName) = 0;
  virtual std::string GetMappedMembershipServer() = 0;
  virtual std::string GetLDAPServerName() = 0;
  virtual std::string GetQVMembersADsPath() = 0;
  // Sets iUser and iPwd; the result is always empty.
  virtual qv::Variant GetQVScriptUserPwd(std::string& iUser, std::string& iPwd) = 0;
  // prefix "/cn=" common name ",ou=Members,o=Q-Velora"; the common name is
  // escaped as a DN value (RFC 4514): "Smith, John" gives "cn=Smith\, John".
  virtual std::string GetQVUserADsPath(const std::string& iCommonName) = 0;
  virtual std::string GetQVMembersDN() = 0;
  virtual void OnEndPage() = 0;
};

// IUser: one member entry of the directory.
class IUser : public virtual qv::Object {
 public:
  virtual void SetServerInfo(const std::shared_ptr<IServerInfo>& iServerInfo) = 0;
  virtual void PutSpendLimit(qv::Currency amount) = 0;
  virtual qv::Currency GetSpendLimit() = 0;  // -1 for a member without spend limit
  virtual void PutAdminOffice(const std::string& office) = 0;
  virtual std::string GetAdminOffice() = 0;
  virtual std::string GetADsPath() = 0;
  virtual std::string GetGUID() = 0;
  virtual std::string GetDN() = 0;
  virtual void OnStartPage(const qv::ObjectPtr& ctx) = 0;
  virtual void OnEndPage() = 0;
  virtual void Init(const std::string& iCommonName) = 0;
  virtual void BindAs(const std::string& iCommonName, const std::string& iUserName, const std::string& iPwd) = 0;
  virtual void BindToADsObject(const qv::ObjectPtr& iUser) = 0;
  virtual void SetInfo() = 0;
  virtual qv::Variant GetAttribValue(const std::string& iAttribName) = 0;
  virtual std::string GetProfileCN() = 0;
};

// IMembers: the suite's members as a recordset.
class IMembers : public virtual qv::Object {
 public:
  virtual void OnStartPage(const qv::ObjectPtr& ctx) = 0;
  virtual void Init() = 0;
  virtual void SetServerInfo(const std::shared_ptr<IServerInfo>& iServerInfo) = 0;
  virtual void OnEndPage() = 0;
  // iCriteria: empty, or a list of texts "attribute=value"; iSortFields: empty or
  // field names.
  virtual qv::db::RecordsetPtr GetQVUsers(const qv::Variant& iCriteria, const std::string& iSortFields) = 0;
  // GetQVUsers for each of several criteria lists, the results in their order,
  // with the directory's searches outstanding together instead of one round
  // trip each. Raises what GetQVUsers raises for the first list (in order)
  // whose search fails.
  virtual std::vector<qv::db::RecordsetPtr> GetQVUsersEach(const std::vector<qv::Variant>& iCriteria,
                                                           const std::string& iSortFields) = 0;
  virtual qv::Variant GetAttribValue(const std::string& iAttribName) = 0;
};

}  // namespace affilio
