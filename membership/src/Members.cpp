#include "Components.h"

namespace affilio {

void Members::OnStartPage(const qv::ObjectPtr&) {}
void Members::Init() { RaiseNotImplemented("Affilio.Members.Init"); }
void Members::SetServerInfo(const std::shared_ptr<IServerInfo>& iServerInfo) {
  qv::mts::MethodScope scope(*this);
  m_ServerInfo = iServerInfo;
}
void Members::OnEndPage() {}
qv::db::RecordsetPtr Members::GetQVUsers(const qv::Variant&, const std::string&) {
  RaiseNotImplemented("Affilio.Members.GetQVUsers");
}
qv::Variant Members::GetAttribValue(const std::string&) { RaiseNotImplemented("Affilio.Members.GetAttribValue"); }

}  // namespace affilio
