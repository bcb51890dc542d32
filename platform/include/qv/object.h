// Base of every component object. Objects are reference counted through
// shared_ptr; interfaces are abstract classes that derive virtually from Object,
// and a caller reaches an interface with std::dynamic_pointer_cast (or
// Variant::as / qv::com::QueryInterface).
#pragma once

#include <memory>

namespace qv {

class Object {
 public:
  Object() = default;
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  virtual ~Object() = default;
};

using ObjectPtr = std::shared_ptr<Object>;

}  // namespace qv
