// libMemAdmin.so: the membership administration objects of the web server's
// membership service, configured per site through the site's registry
// (memadmin/memadmin.h).
#include "memadmin/memadmin.h"

#include <iterator>

#include "qv/com.h"
#include "qv/mts.h"
#include "qv/registry.h"

namespace memadmin {
namespace {

// Reads one value per web-site instance under the service's subkey: service "W3SVC" and instance 1
// read value "1" of BrokServers\W3SVC.
class BrokServers : public qv::mts::ConfiguredObject, public IBrokServers {
 public:
  void MapToMembershipServer(const std::string& service, int32_t instance, qv::Variant& membershipServer,
                             qv::Variant& second) override {
    qv::mts::Call(*this, [&] {
      const auto text = qv::reg::GetString(std::string(kBrokServersKey) + "\\" + service, std::to_string(instance));
      if (!text)
        throw qv::ComError(kErrNotMapped, "MemAdmin.BrokServers",
                           "No membership server is mapped to " + service + " instance " + std::to_string(instance));
      // The text is converted through a Variant to a long, so "3" gives membership server 3;
      // second is always left empty.
      membershipServer = qv::Variant(qv::Variant(*text).toLong());
      second = qv::Variant();
    });
  }
};

// Keeps only the ADsPath of the last successfully loaded membership server; Count and GetEntry
// depend on Load having succeeded first.
class AUOConfig : public qv::mts::ConfiguredObject, public IAUOConfig {
 public:
  void Load(int32_t membershipServer) override {
    qv::mts::Call(*this, [&] {
      const std::string key = std::string(kAUOConfigKey) + "\\" + std::to_string(membershipServer);
      auto path = qv::reg::GetString(key, kADsPathValue);
      if (!path)
        throw qv::ComError(kErrNotMapped, "MemAdmin.AUOConfig",
                           "The membership server instance " + std::to_string(membershipServer) + " has no configuration");
      // A failed Load throws before reaching here, so the configuration from an earlier successful
      // load stays in effect.
      path_ = *path;
      loaded_ = true;
    });
  }
  void Save() override { qv::mts::Call(*this, [] {}); }
  int32_t Count() override {
    return qv::mts::Call(*this, [&]() -> int32_t {
      // One entry once a configuration is loaded, none before.
      return loaded_ ? 1 : 0;
    });
  }
  void GetEntry(const std::string& name, std::array<qv::Variant, 8>& results) override {
    qv::mts::Call(*this, [&] {
      if (!loaded_) throw qv::ComError(kErrNotLoaded, "MemAdmin.AUOConfig", "No configuration is loaded");
      // Every slot is emptied first, so whatever name is asked, only the first two carry values.
      results.fill(qv::Variant());
      results[0] = qv::Variant(path_);
      results[1] = qv::Variant(name);
    });
  }

 private:
  bool loaded_ = false;
  std::string path_;
};

using qv::com::MakeObject;
using qv::com::TransactionAttribute;

// Each entry ties a class id and ProgID to its factory; the table and its size go into kModule,
// which is handed to QV_COMPONENT_MODULE.
const qv::com::ClassInfo kClasses[] = {
    {kClsidBrokServers, kProgIdBrokServers, "MemAdmin.BrokServers", TransactionAttribute::None,
     &MakeObject<BrokServers>},
    {kClsidAUOConfig, kProgIdAUOConfig, "MemAdmin.AUOConfig", TransactionAttribute::None, &MakeObject<AUOConfig>},
};

const qv::com::ModuleInfo kModule = {"MemAdmin", "MemAdmin 1.0 Type Library", kTypeLibId, kClasses,
                                     std::size(kClasses)};

}  // namespace
}  // namespace memadmin

QV_COMPONENT_MODULE(memadmin::kModule)
