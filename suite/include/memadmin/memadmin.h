// The membership administration objects of the web server's membership service,
// as far as the kit uses them: "MemAdmin.BrokServers.1" maps a web-site instance
// to the membership server instance that serves it, "MemAdmin.AUOConfig.1" gives
// a membership server's user-object configuration. On Linux they are stand-ins in
// libMemAdmin.so that read per-site values under HKEY_LOCAL_MACHINE:
//
//   "SOFTWARE\Site Server\Membership\BrokServers\<service>"
//       value "<web-site instance>" = membership server instance (decimal text)
//   "SOFTWARE\Site Server\Membership\AUOConfig\<membership instance>"
//       value "ADsPath" = the members' directory path in URL form,
//       "LDAP://host:port/o=..." (a host part "%2F..." names a local socket)
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "qv/object.h"
#include "qv/variant.h"

namespace memadmin {

inline constexpr const char* kTypeLibId = "{BE625750-DAD0-4AC7-AA9C-25FFC7FBF35E}";
inline constexpr const char* kProgIdBrokServers = "MemAdmin.BrokServers.1";
inline constexpr const char* kProgIdAUOConfig = "MemAdmin.AUOConfig.1";
inline constexpr const char* kClsidBrokServers = "{55451397-DB5C-4CCB-8414-35AC19B0A573}";
inline constexpr const char* kClsidAUOConfig = "{929E83A2-2207-4C94-A7FA-F23E8EFF3E1D}";
inline constexpr const char* kIidBrokServers = "{099226A0-C4A7-11D0-BBDA-00C04FB615E5}";
inline constexpr const char* kIidAUOConfig = "{4B928606-B685-11D0-BBD7-00C04FB615E5}";

inline constexpr const char* kMembershipKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Site Server\\Membership";
inline constexpr const char* kBrokServersKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Site Server\\Membership\\BrokServers";
inline constexpr const char* kAUOConfigKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Site Server\\Membership\\AUOConfig";
inline constexpr const char* kADsPathValue = "ADsPath";

// Numbers of the stand-ins' failures.
inline constexpr int32_t kErrNotMapped = static_cast<int32_t>(0x80070002u);   // no such mapping or instance
inline constexpr int32_t kErrNotLoaded = static_cast<int32_t>(0x8000FFFFu);   // GetEntry before Load

// MemAdmin.BrokServers.1.
class IBrokServers : public virtual qv::Object {
 public:
  // The membership server instance (a 32-bit integer) that serves the web-site
  // instance `instance` of the service `service` ("W3SVC"); `second` is empty.
  virtual void MapToMembershipServer(const std::string& service, int32_t instance, qv::Variant& membershipServer,
                                     qv::Variant& second) = 0;
};

// MemAdmin.AUOConfig.1.
class IAUOConfig : public virtual qv::Object {
 public:
  // Loads the user-object configuration of a membership server instance.
  virtual void Load(int32_t membershipServer) = 0;
  virtual void Save() = 0;
  virtual int32_t Count() = 0;
  // Reads the user-object entry `name` ("" for the default one): results[0] is
  // its directory path in URL form, results[1] its name; the others are empty.
  virtual void GetEntry(const std::string& name, std::array<qv::Variant, 8>& results) = 0;
};

}  // namespace memadmin
