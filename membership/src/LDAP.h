// The module LDAP: attribute access on a bound directory entry, the directory
// search, and a ServerInfo for objects that were given none. Module level; the
// classes User and Members use it.
#pragma once

#include <memory>
#include <string>

#include "affilio/affilio.h"
#include "qv/asp.h"
#include "qv/db.h"
#include "qv/ds.h"
#include "qv/variant.h"

namespace affilio::LDAP {

// All values of the attribute as a list; a list of one empty text when the entry
// has none (nothing logged). No entry: afErrNotBoundToUser, logged once.
qv::Variant GetAttribValue(const qv::ds::EntryPtr& entry, const std::string& name);
// Puts `values` (a list) with `control` (qv::ds::kPropertyUpdate ...); pending
// until the entry's SetInfo.
void SetAttribValue(const qv::ds::EntryPtr& entry, const std::string& name, const qv::Variant& values,
                    int32_t control);
// Removes the attribute when it has a value (pending until SetInfo).
void ClearAttribValue(const qv::ds::EntryPtr& entry, const std::string& name);
bool HasAttribValue(const qv::ds::EntryPtr& entry, const std::string& name);

// An initialised ServerInfo: the web site's number and the server name from the
// page's request and application when given, else the number from the suite's
// registry component and a server derived through the membership service.
std::shared_ptr<IServerInfo> GetServerInfo(const std::shared_ptr<qv::asp::IRequest>& request,
                                           const std::shared_ptr<qv::asp::IApplication>& application);

// The search command "<base>;(&(objectClass=class)filter);attributes;scope" as a
// detached result set.
qv::db::RecordsetPtr ExecuteLDAPQuery(const std::string& base, const std::string& objectClass,
                                      const std::string& filter, const std::string& attributeList,
                                      const std::string& scope, const std::string& user,
                                      const std::string& password);
// The command text ExecuteLDAPQuery runs.
std::string QueryText(const std::string& base, const std::string& objectClass, const std::string& filter,
                      const std::string& attributeList, const std::string& scope);

// The last element of a field's list of values (empty for an empty list); a value
// that is not a list fails with the run time's type mismatch (13).
qv::Variant GetLastFieldValue(const qv::Variant& fieldValue);

}  // namespace affilio::LDAP
