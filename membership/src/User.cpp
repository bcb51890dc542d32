// User: one member entry, bound by common name, with its spend limit and
// administrating office; changes wait on the entry until SetInfo.
#include "Components.h"
#include "LDAP.h"
#include "Lib_ErrorHandling.h"
#include "qv/regional.h"
#include "qv/text.h"

namespace affilio {

namespace {

// The first element of a list of values, as text ("" for an empty element).
std::string FirstText(const qv::Variant& values) {
  const qv::SafeArray& list = values.array();
  if (list.empty()) return {};
  const qv::Variant& first = list.at(list.lowerBound());
  return first.isNull() || first.isEmpty() ? std::string() : first.toString();
}

// "Object not bound to a user": ADsPath and DN of an object without entry.
[[noreturn]] void RaiseNotBound(const char* source) {
  throw qv::ComError(afErrNotBoundToUser, source, "Object not bound to a user. Please call BindAs first");
}

}  // namespace

void User::SetServerInfo(const std::shared_ptr<IServerInfo>& iServerInfo) {
  qv::mts::Call(*this, [&] {
    m_ServerInfo = iServerInfo;
  });
}

void User::OnStartPage(const qv::ObjectPtr&) {}
void User::OnEndPage() {}

void User::BindAs(const std::string& iCommonName, const std::string& iUserName, const std::string& iPwd) {
  qv::mts::Call(*this, [&] {
    try {
      if (!m_ServerInfo) m_ServerInfo = LDAP::GetServerInfo(nullptr, nullptr);
      if (!m_ServerInfo)
        throw qv::ComError(afErrServerInfoNotCreated, "Affilio.User.BindAs", "Affilio.ServerInfo was not created");
      const std::string path = m_ServerInfo->GetQVUserADsPath(iCommonName);
      // Bound with its attributes loaded: no second read.
      m_Entry = qv::ds::OpenDSObject(path, iUserName, iPwd, 0);
    } catch (...) {
      Err_Reraise(PendingError(), "Affilio.User.BindAs");
      throw;
    }
  });
}

void User::Init(const std::string& iCommonName) {
  qv::mts::Call(*this, [&] {
    BindAs(iCommonName, "", "");
    m_Apps = LDAP::GetAttribValue(m_Entry, "QVApps");
    if (FirstText(m_Apps).empty()) m_Apps = qv::Variant();
  });
}

void User::BindToADsObject(const qv::ObjectPtr& iUser) {
  qv::mts::Call(*this, [&] {
    m_Entry = std::dynamic_pointer_cast<qv::ds::Entry>(iUser);
    if (iUser && !m_Entry) qv::RaiseRuntime(qv::err::TypeMismatch, "Affilio.User.BindToADsObject");
  });
}

void User::SetInfo() {
  qv::mts::Call(*this, [&] {
    if (!m_Entry) RaiseNotBound("Affilio.User.SetInfo");
    m_Entry->SetInfo();
  });
}

qv::Variant User::GetAttribValue(const std::string& iAttribName) {
  return qv::mts::Call(*this, [&]() -> qv::Variant {
    return LDAP::GetAttribValue(m_Entry, iAttribName);
  });
}

qv::Currency User::GetSpendLimit() {
  return qv::mts::Call(*this, [&]() -> qv::Currency {
    const std::string text = FirstText(LDAP::GetAttribValue(m_Entry, "SpendLimit"));
    if (text.empty()) return qv::Currency::fromScaled(-10000);
    return qv::regional::ParseCurrency(text);
  });
}

void User::PutSpendLimit(qv::Currency amount) {
  qv::mts::Call(*this, [&] {
    LDAP::SetAttribValue(m_Entry, "SpendLimit",
                         qv::Variant(qv::SafeArray({qv::Variant(qv::regional::CurrencyText(amount))})),
                         qv::ds::kPropertyUpdate);
  });
}

std::string User::GetAdminOffice() {
  return qv::mts::Call(*this, [&]() -> std::string {
    return FirstText(LDAP::GetAttribValue(m_Entry, "AdminOffice"));
  });
}

void User::PutAdminOffice(const std::string& office) {
  qv::mts::Call(*this, [&] {
    if (!office.empty()) {
      LDAP::SetAttribValue(m_Entry, "AdminOffice", qv::Variant(qv::SafeArray({qv::Variant(office)})),
                           qv::ds::kPropertyUpdate);
    } else {
      LDAP::ClearAttribValue(m_Entry, "AdminOffice");
    }
  });
}

std::string User::GetGUID() {
  return qv::mts::Call(*this, [&]() -> std::string {
    return FirstText(LDAP::GetAttribValue(m_Entry, "GUID"));
  });
}

std::string User::GetProfileCN() {
  return qv::mts::Call(*this, [&]() -> std::string {
    return FirstText(LDAP::GetAttribValue(m_Entry, "ProfileCN"));
  });
}

std::string User::GetADsPath() {
  return qv::mts::Call(*this, [&]() -> std::string {
    try {
      if (!m_Entry) RaiseNotBound("Affilio.User.ADsPath");
      return m_Entry->ADsPath();
    } catch (...) {
      Err_Reraise(PendingError(), "Affilio.User.ADsPath");
      throw;
    }
  });
}

std::string User::GetDN() {
  return qv::mts::Call(*this, [&]() -> std::string {
    try {
      if (!m_Entry) RaiseNotBound("Affilio.User.DN");
      const std::string name = m_Entry->Name();
      const std::string parent = m_Entry->Parent();
      // The container's distinguished name starts at its first "ou", in any letter
      // case. It is looked for after the server part ("LDAP://host/"), so that a
      // server name holding the letters "ou" (a host, or a socket path such as
      // /srv/house/ldap/ldapi) does not cut the name there.
      const size_t scheme = parent.find("://");
      const size_t slash = parent.find('/', scheme == std::string::npos ? 0 : scheme + 3);
      const size_t from = slash == std::string::npos ? parent.size() : slash + 1;
      const size_t pos = qv::text::AsciiLower(parent).find("ou", from);
      if (pos == std::string::npos) qv::RaiseRuntime(qv::err::InvalidArgument, "Affilio.User.DN");
      return name + "," + parent.substr(pos);
    } catch (...) {
      Err_Reraise(PendingError(), "Affilio.User.DN");
      throw;
    }
  });
}

}  // namespace affilio
