// What a web page host hands to the components a page uses: the request (its
// server variables, such as "INSTANCE_ID", the number of the web site serving the
// page) and the application (its variables, such as "LDAPServerName"). A host
// makes them the items "Request" and "Application" of the page's object context
// (qv::mts::PageScope); a configured component reaches them through the
// ObjectContext::Item of its own context, which it inherits from the page.
#pragma once

#include <map>
#include <string>

#include "qv/object.h"
#include "qv/variant.h"

namespace qv::asp {

class IRequest : public virtual Object {
 public:
  // The server variable `name` as text; Empty when the server has none.
  virtual Variant ServerVariables(const std::string& name) const = 0;
};

class IApplication : public virtual Object {
 public:
  // The application variable `name`; Empty when it is not set.
  virtual Variant Value(const std::string& name) const = 0;
};

// A request and an application whose values the host sets (names compare
// without regard to case).
class Request : public IRequest {
 public:
  void SetServerVariable(const std::string& name, Variant value);
  Variant ServerVariables(const std::string& name) const override;

 private:
  std::map<std::string, Variant> variables_;  // by lower-case name
};

class Application : public IApplication {
 public:
  void SetValue(const std::string& name, Variant value);
  Variant Value(const std::string& name) const override;

 private:
  std::map<std::string, Variant> values_;  // by lower-case name
};

}  // namespace qv::asp
