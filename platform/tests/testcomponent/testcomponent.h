// A small component library for the platform's tests: configured classes with
// each transaction attribute, whose one method runs a caller's body as a method
// of the object (through qv::mts::Call).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "qv/mts.h"
#include "qv/object.h"

namespace qvtest {

inline constexpr const char* kTypeLibId = "{8D7E5C41-2B3A-4F19-A6D0-5E4C3B2A1F00}";
inline constexpr const char* kClsidRoot = "{8D7E5C41-2B3A-4F19-A6D0-5E4C3B2A1F01}";      // Required
inline constexpr const char* kClsidChild = "{8D7E5C41-2B3A-4F19-A6D0-5E4C3B2A1F02}";     // Supported
inline constexpr const char* kClsidPlain = "{8D7E5C41-2B3A-4F19-A6D0-5E4C3B2A1F03}";     // None
inline constexpr const char* kClsidIsolated = "{8D7E5C41-2B3A-4F19-A6D0-5E4C3B2A1F04}";  // RequiresNew
inline constexpr const char* kClsidHidden = "{8D7E5C41-2B3A-4F19-A6D0-5E4C3B2A1F05}";    // no ProgID
inline constexpr const char* kClsidBroken = "{8D7E5C41-2B3A-4F19-A6D0-5E4C3B2A1F06}";    // factory fails
inline constexpr const char* kClsidRuntime = "{8D7E5C41-2B3A-4F19-A6D0-5E4C3B2A1F07}";   // run-time error

inline constexpr const char* kProgIdRoot = "QvTest.Root";
inline constexpr const char* kProgIdChild = "QvTest.Child";
inline constexpr const char* kProgIdPlain = "QvTest.Plain";
inline constexpr const char* kProgIdIsolated = "QvTest.Isolated";
inline constexpr const char* kProgIdBroken = "QvTest.Broken";
inline constexpr const char* kProgIdRuntime = "QvTest.RuntimeError";

// A second library of the same kind (libqvtestcomponent2.so), with one class.
inline constexpr const char* kTypeLibIdSecond = "{8D7E5C41-2B3A-4F19-A6D0-5E4C3B2A1F10}";
inline constexpr const char* kClsidSecond = "{8D7E5C41-2B3A-4F19-A6D0-5E4C3B2A1F11}";  // None
inline constexpr const char* kProgIdSecond = "QvTest2.Second";

// The error the failing factory raises.
inline constexpr int32_t kBrokenNumber = static_cast<int32_t>(0x80040777u);

class IWorker : public virtual qv::Object {
 public:
  // The class name ("Root", "Child" …).
  virtual std::string Name() const = 0;
  // Runs `body` as a method of this object: its context is current meanwhile.
  virtual void Run(const std::function<void()>& body) = 0;
  // The context the object was handed at creation (null when unconfigured).
  virtual std::shared_ptr<qv::mts::ObjectContext> Context() const = 0;
};

}  // namespace qvtest
