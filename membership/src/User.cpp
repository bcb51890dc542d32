#include "Components.h"

namespace affilio {

void RaiseNotImplemented(const std::string& source) {
  throw qv::ComError(static_cast<int32_t>(0x80004001u), source, "Not implemented");
}

void User::SetServerInfo(const std::shared_ptr<IServerInfo>& iServerInfo) {
  qv::mts::MethodScope scope(*this);
  m_ServerInfo = iServerInfo;
}
void User::PutSpendLimit(qv::Currency) { RaiseNotImplemented("Affilio.User.SpendLimit"); }
qv::Currency User::GetSpendLimit() { RaiseNotImplemented("Affilio.User.SpendLimit"); }
void User::PutAdminOffice(const std::string&) { RaiseNotImplemented("Affilio.User.AdminOffice"); }
std::string User::GetAdminOffice() { RaiseNotImplemented("Affilio.User.AdminOffice"); }
std::string User::GetADsPath() { RaiseNotImplemented("Affilio.User.ADsPath"); }
std::string User::GetGUID() { RaiseNotImplemented("Affilio.User.GUID"); }
std::string User::GetDN() { RaiseNotImplemented("Affilio.User.DN"); }
void User::OnStartPage(const qv::ObjectPtr&) {}
void User::OnEndPage() {}
void User::Init(const std::string&) { RaiseNotImplemented("Affilio.User.Init"); }
void User::BindAs(const std::string&, const std::string&, const std::string&) {
  RaiseNotImplemented("Affilio.User.BindAs");
}
void User::BindToADsObject(const qv::ObjectPtr&) { RaiseNotImplemented("Affilio.User.BindToADsObject"); }
void User::SetInfo() { RaiseNotImplemented("Affilio.User.SetInfo"); }
qv::Variant User::GetAttribValue(const std::string&) { RaiseNotImplemented("Affilio.User.GetAttribValue"); }
std::string User::GetProfileCN() { RaiseNotImplemented("Affilio.User.ProfileCN"); }

}  // namespace affilio
