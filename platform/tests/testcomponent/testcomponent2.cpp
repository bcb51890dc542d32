// A second test component library, so that a process can load two libraries
// that export the same functions.
#include "qv/com.h"
#include "testcomponent.h"

namespace qvtest {
namespace {

class Second : public qv::mts::ConfiguredObject, public IWorker {
 public:
  std::string Name() const override { return "Second"; }
  void Run(const std::function<void()>& body) override {
    qv::mts::Call(*this, body);
  }
  std::shared_ptr<qv::mts::ObjectContext> Context() const override { return objectContext(); }
};

const qv::com::ClassInfo kClasses[] = {
    {kClsidSecond, kProgIdSecond, "QvTest second library's worker", qv::com::TransactionAttribute::None,
     [] { return qv::ObjectPtr(std::make_shared<Second>()); }},
};

const qv::com::ModuleInfo kModule = {"QvTest2", "QvTest2 1.0 Type Library", kTypeLibIdSecond, kClasses, 1};

}  // namespace
}  // namespace qvtest

QV_COMPONENT_MODULE(qvtest::kModule)
