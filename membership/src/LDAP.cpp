// The module LDAP (attribute access, search, ServerInfo for pages).
#include "LDAP.h"

#include "Lib_ErrorHandling.h"
#include "Lib_General.h"
#include "qv/com.h"
#include "qvelora/qvelora.h"

namespace affilio::LDAP {

namespace {

// A list holding one empty text, so an attribute the entry lacks still yields a list, shaped like
// any value that was found.
qv::Variant OneEmptyElement() { return qv::Variant(qv::SafeArray({qv::Variant(std::string())})); }

// The values as the failure text of SetAttribValue shows them: the one element,
// or the elements separated by ", ".
std::string ValuesText(const qv::Variant& values) {
  // A scalar gives its own text and Null gives an empty text; for a list, a Null element after the
  // first still gets its separator, e.g. {"a", Null, "b"} gives "a, , b".
  if (!values.isArray()) return values.isNull() ? std::string() : values.toString();
  std::string text;
  for (const qv::Variant& v : values.array().items()) {
    if (!text.empty()) text += ", ";
    text += v.isNull() ? std::string() : v.toString();
  }
  return text;
}

}  // namespace

qv::Variant GetAttribValue(const qv::ds::EntryPtr& entry, const std::string& name) {
  try {
    // The missing entry is thrown rather than returned, so it passes through the same catch as a
    // directory failure and is logged and re-raised there.
    if (!entry)
      throw qv::ComError(afErrNotBoundToUser, "Affilio.LDAP.GetAttribValue", "Not bound to an Active Directory Object");
    return entry->GetEx(name);
  } catch (...) {
    // PendingError turns whatever was thrown into a ComError; only the directory's
    // property-not-found number becomes a result, so an absent attribute is neither logged nor
    // raised.
    const qv::ComError pending = PendingError();
    if (pending.number() == qv::err::DsPropertyNotFound) return OneEmptyElement();
    Err_Reraise(pending, "Affilio.LDAP.GetAttribValue", qv::Variant("Getting value of property: " + name));
    throw pending;  // not reached: a caught error has a number
  }
}

void SetAttribValue(const qv::ds::EntryPtr& entry, const std::string& name, const qv::Variant& values,
                    int32_t control) {
  try {
    if (!entry)
      throw qv::ComError(afErrNotBoundToUser, "Affilio.LDAP.SetAttribValue",
                         "Object not bound to an Active Directory Object");
    entry->PutEx(control, name, values);
  } catch (...) {
    // The failure text lists the values through ValuesText, so a failed put of {"x", "y"} to mail
    // reads "Setting value of property: mail to x, y".
    Err_Reraise(PendingError(), "Affilio.User.SetAttribValue",
                qv::Variant("Setting value of property: " + name + " to " + ValuesText(values)));
  }
}

void ClearAttribValue(const qv::ds::EntryPtr& entry, const std::string& name) {
  try {
    if (!entry)
      throw qv::ComError(afErrNotBoundToUser, "Affilio.LDAP.ClearAttribValue",
                         "Object not bound to an Active Directory Object");
    // The clear is issued only when HasAttribValue finds a value, so clearing an absent attribute
    // changes nothing; a failure inside HasAttribValue is logged there and logged again as it
    // passes this catch.
    if (HasAttribValue(entry, name)) entry->PutEx(qv::ds::kPropertyClear, name, qv::Variant::null());
  } catch (...) {
    Err_Reraise(PendingError(), "Affilio.User.ClearAttribValue", qv::Variant("Clearing property: " + name));
  }
}

bool HasAttribValue(const qv::ds::EntryPtr& entry, const std::string& name) {
  try {
    if (!entry)
      throw qv::ComError(afErrNotBoundToUser, "QVMembership.LDAP.HasAttribValue",
                         "Not bound to an Active Directory Object");
    // Presence is tested by reading: the values are discarded and only whether GetEx throws
    // matters.
    entry->GetEx(name);
    return true;
  } catch (...) {
    const qv::ComError pending = PendingError();
    // Only property-not-found means absent; any other failure is logged and raised, so false never
    // stands for a failed read.
    if (pending.number() == qv::err::DsPropertyNotFound) return false;
    Err_Reraise(pending, "QVMembership.LDAP.HasAttribValue",
                qv::Variant("Determination of presence of property: " + name));
    throw pending;
  }
}

std::shared_ptr<IServerInfo> GetServerInfo(const std::shared_ptr<qv::asp::IRequest>& request,
                                           const std::shared_ptr<qv::asp::IApplication>& application) {
  // Declared outside the try so the catch can release the registry component before logging.
  std::shared_ptr<qvelora::IQVRegistry> registry;
  try {
    qv::Variant instance;
    std::string serverName;
    if (!request) {
      registry = qv::com::QueryInterface<qvelora::IQVRegistry>(Gen_GetComponent(qvelora::kProgIdRegistry));
      instance = qv::Variant(registry->QueryIISVirtID());
      registry.reset();
    } else {
      // With a request, INSTANCE_ID is the site number, and the application's LDAPServerName, when
      // present and not Null, is the server name; otherwise serverName stays empty for Init to
      // derive.
      instance = request->ServerVariables("INSTANCE_ID");
      if (application) {
        const qv::Variant name = application->Value("LDAPServerName");
        if (!name.isNull()) serverName = name.toString();
      }
    }
    auto info = qv::com::QueryInterface<IServerInfo>(Gen_GetComponent(kProgIdServerInfo));
    info->Init(instance.toLong(), serverName);
    return info;
  } catch (...) {
    registry.reset();
    Err_Reraise(PendingError(), "Affilio.LDAP.GetServerInfo");
    // Err_Reraise throws for any error with a nonzero number; only for number 0 does this bare
    // throw rethrow the original exception.
    throw;
  }
}

std::string QueryText(const std::string& base, const std::string& objectClass, const std::string& filter,
                      const std::string& attributeList, const std::string& scope) {
  // The filter is inserted as is and must carry its own parentheses: base B, class user, filter
  // (cn=Smith), attributes cn,mail and scope subtree give
  // "<B>;(&(objectClass=user)(cn=Smith));cn,mail;subtree".
  return "<" + base + ">" + ";" + "(&(objectClass=" + objectClass + ")" + filter + ")" + ";" + attributeList + ";" +
         scope;
}

qv::db::RecordsetPtr ExecuteLDAPQuery(const std::string& base, const std::string& objectClass,
                                      const std::string& filter, const std::string& attributeList,
                                      const std::string& scope, const std::string& user,
                                      const std::string& password) {
  // The user and password go to the search itself, not into the command text.
  return qv::ds::Search(QueryText(base, objectClass, filter, attributeList, scope), user, password);
}

qv::Variant GetLastFieldValue(const qv::Variant& fieldValue) {
  const qv::SafeArray& values = fieldValue.array();  // 13 when it is not a list
  // Each element overwrites last, so {"a", "b", "c"} gives "c"; an empty list keeps this starting
  // empty text.
  qv::Variant last = qv::Variant(std::string());
  for (const qv::Variant& v : values.items()) last = v;
  return last;
}

}  // namespace affilio::LDAP
