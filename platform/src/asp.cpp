/*
 * Stores a request's server variables and an application's values in maps keyed by the
 * ASCII-lowercased name, so a name matches in any case and setting it again in another case
 * replaces the value.
 */
#include "qv/asp.h"

#include "qv/text.h"

namespace qv::asp {

void Request::SetServerVariable(const std::string& name, Variant value) {
  variables_[text::AsciiLower(name)] = std::move(value);
}

Variant Request::ServerVariables(const std::string& name) const {
  // A name never set reads as Empty, not Null.
  auto it = variables_.find(text::AsciiLower(name));
  return it == variables_.end() ? Variant() : it->second;
}

void Application::SetValue(const std::string& name, Variant value) {
  values_[text::AsciiLower(name)] = std::move(value);
}

Variant Application::Value(const std::string& name) const {
  auto it = values_.find(text::AsciiLower(name));
  return it == values_.end() ? Variant() : it->second;
}

}  // namespace qv::asp
