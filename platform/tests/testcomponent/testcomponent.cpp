/*
 * Builds the class table of a test component library and exports it through QV_COMPONENT_MODULE.
 * Each row pairs a class id and ProgID with a transaction attribute and a factory. Five factories
 * build a Worker named after its row, whose Run executes the caller's body through qv::mts::Call
 * on that worker. The other two fail instead: one throws a ComError with kBrokenNumber, the other
 * goes through RaiseRuntime.
 */
#include "testcomponent.h"

#include "qv/com.h"

namespace qvtest {
namespace {

class Worker : public qv::mts::ConfiguredObject, public IWorker {
 public:
  explicit Worker(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  void Run(const std::function<void()>& body) override {
    qv::mts::Call(*this, body);
  }
  std::shared_ptr<qv::mts::ObjectContext> Context() const override { return objectContext(); }

 private:
  std::string name_;
};

// The name is a template argument, so each row gets a plain function pointer with no captured
// state. The character arrays below have static storage, as a pointer template argument needs.
template <const char* Name>
qv::ObjectPtr Make() {
  return std::make_shared<Worker>(Name);
}

qv::ObjectPtr MakeBroken() { throw qv::ComError(kBrokenNumber, "QvTest.Broken", "The test factory refuses"); }
qv::ObjectPtr MakeRuntimeError() { qv::RaiseRuntime(qv::err::InvalidArgument, "QvTest.RuntimeError"); }

constexpr char kRoot[] = "Root";
constexpr char kChild[] = "Child";
constexpr char kPlain[] = "Plain";
constexpr char kIsolated[] = "Isolated";
constexpr char kHidden[] = "Hidden";

using qv::com::TransactionAttribute;

const qv::com::ClassInfo kClasses[] = {
    {kClsidRoot, kProgIdRoot, "QvTest root worker", TransactionAttribute::Required, &Make<kRoot>},
    {kClsidChild, kProgIdChild, "QvTest child worker", TransactionAttribute::Supported, &Make<kChild>},
    {kClsidPlain, kProgIdPlain, "QvTest plain worker", TransactionAttribute::None, &Make<kPlain>},
    {kClsidIsolated, kProgIdIsolated, "QvTest isolated worker", TransactionAttribute::RequiresNew,
     &Make<kIsolated>},
    {kClsidHidden, nullptr, "QvTest worker without ProgID", TransactionAttribute::None, &Make<kHidden>},
    {kClsidBroken, kProgIdBroken, "QvTest failing factory", TransactionAttribute::None, &MakeBroken},
    {kClsidRuntime, kProgIdRuntime, "QvTest factory with a run-time error", TransactionAttribute::None,
     &MakeRuntimeError},
};

// The class count is taken from the array, so it follows rows added or removed.
const qv::com::ModuleInfo kModule = {"QvTest", "QvTest 1.0 Type Library", kTypeLibId, kClasses,
                                     sizeof kClasses / sizeof kClasses[0]};

}  // namespace
}  // namespace qvtest

QV_COMPONENT_MODULE(qvtest::kModule)
