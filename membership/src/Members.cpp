// Members: the suite's members as an in-memory recordset, narrowed by criteria
// and sorted; and the attributes of the members container.
#include "Components.h"
#include "LDAP.h"
#include "Lib_ErrorHandling.h"
#include "qv/asp.h"

namespace affilio {

namespace {

constexpr const char* kMemberAttributes = "ADsPath,cn,BusinessPartnerID,mail,givenName,sn";

void CloseRecordset(const qv::db::RecordsetPtr& recordset) {
  if (recordset && recordset->State() == qv::db::adStateOpen) recordset->Close();
}

// One criterion as its filter term: the text the calling page wrote, between
// parentheses ("cn=h*", "mail=*", "|(AdminOffice=Berlin)(AdminOffice=Paris)"),
// wildcards and compound terms included. It must be one well-formed term, so that
// it cannot close the surrounding "(&" group or add terms beside itself; values
// that come from data are escaped by whoever builds the criterion.
std::string CriterionTerm(const std::string& criterion) {
  const std::string term = "(" + criterion + ")";
  if (const std::string problem = qv::ds::FilterProblem(term); !problem.empty())
    throw qv::ComError(qv::ds::kErrFilterUnknown, "Affilio.Members.GetQVUsers",
                       "The criterion \"" + criterion + "\" is not one search filter term: " + problem);
  return term;
}

}  // namespace

void Members::OnStartPage(const qv::ObjectPtr&) {}
void Members::OnEndPage() {}

void Members::SetServerInfo(const std::shared_ptr<IServerInfo>& iServerInfo) {
  qv::mts::Call(*this, [&] {
    m_ServerInfo = iServerInfo;
  });
}

void Members::Init() {
  qv::mts::Call(*this, [&] {
    try {
      if (!m_ServerInfo) {
        auto ctx = qv::mts::GetObjectContext();
        if (!ctx)
          throw qv::ComError(qv::err::ObjectRequired, "Affilio.Members.Init",
                             "No object context: the object does not run under the transaction server");
        auto request = std::dynamic_pointer_cast<qv::asp::IRequest>(ctx->Item("Request"));
        auto application = std::dynamic_pointer_cast<qv::asp::IApplication>(ctx->Item("Application"));
        if (!request || !application)
          throw qv::ComError(qv::err::ObjectRequired, "Affilio.Members.Init",
                             "The object context holds no page Request and Application");
        m_ServerInfo = LDAP::GetServerInfo(request, application);
      }
      if (!m_ServerInfo)
        throw qv::ComError(afErrServerInfoNotCreated, "Affilio.Members.Init", "Could not retrieve LDAP server information");
      std::string user, password;
      m_ServerInfo->GetQVScriptUserPwd(user, password);
      const std::string path = m_ServerInfo->GetQVMembersADsPath();
      m_Container = qv::ds::OpenDSObject(path, user, password, 0);
    } catch (...) {
      m_Container.reset();
      Err_Reraise(PendingError(), "Affilio.Members.Init");
      throw;
    }
  });
}

std::string Members::FilterOf(const qv::Variant& criteria) {
  std::string filter = "(QVUserType=*)";
  if (!criteria.isObject() && !criteria.isEmpty()) {
    const qv::SafeArray& list = criteria.array();  // a single text is no list: 13
    for (int32_t i = list.lowerBound(); i <= list.upperBound(); ++i) filter += CriterionTerm(list.at(i).toString());
  }
  return filter;
}

// The search of the members that `filter` narrows, as command text, with the
// credentials it runs with.
std::string Members::SearchText(const std::string& filter, std::string& user, std::string& password) {
  if (!m_ServerInfo)
    throw qv::ComError(afErrServerInfoNotCreated, "Affilio.Members.GetQVUsers",
                       "Could not retrieve LDAP server information: call SetServerInfo or Init first");
  m_ServerInfo->GetQVScriptUserPwd(user, password);
  const std::string base = m_ServerInfo->GetQVMembersADsPath();
  return LDAP::QueryText(base, "Member", filter, kMemberAttributes, "onelevel");
}

void Members::AddUserToResultSet(const qv::db::RecordsetPtr& source, const qv::db::RecordsetPtr& target) {
  target->SetValue("ADsPath", source->Value("ADsPath"));
  try {
    target->SetValue("BusinessPartnerID", source->Value("BusinessPartnerID"));
  } catch (...) {
    const qv::ComError pending = PendingError();
    target->SetValue("BusinessPartnerID", qv::Variant(int32_t{0}));
    const qv::Variant cn = source->Value("cn");
    std::string first;
    if (cn.isArray() && !cn.array().empty()) first = cn.array().at(cn.array().lowerBound()).toString();
    Err_WriteLog(pending, "Affilio.Members.AddUserToResultSet",
                 qv::Variant("Invalid BusinessPartnerID for user " + first + " -- value set to 0 in resultset"));
  }
  for (const char* field : {"mail", "cn", "sn", "givenName"}) {
    try {
      target->SetValue(field, LDAP::GetLastFieldValue(source->Value(field)));
    } catch (const qv::ComError& e) {
      // Still the end of the listing, but saying which member and which value.
      const qv::Variant path = source->Value("ADsPath");
      throw qv::ComError(e.number(), e.source(),
                         e.description() + " (member \"" + (path.isNull() ? std::string() : path.toString()) +
                             "\", attribute \"" + field + "\"" +
                             (source->Value(field).isNull() ? ": no value" : "") + ")");
    }
  }
}

// The listing of the members that a search found (`source`, closed here),
// sorted by `sortFields`. The caller reports a failure.
qv::db::RecordsetPtr Members::ListOf(qv::db::RecordsetPtr source, const std::string& sortFields) {
  qv::db::RecordsetPtr target;
  try {
    target = std::make_shared<qv::db::Recordset>();
    target->AppendField("ADsPath", qv::db::adVarChar, 255, -1);
    target->AppendField("BusinessPartnerID", qv::db::adInteger, 0, qv::db::adFldIsNullable);
    target->AppendField("mail", qv::db::adVarChar, 255, -1);
    target->AppendField("cn", qv::db::adVarChar, 255, -1);
    target->AppendField("givenName", qv::db::adVarChar, 255, -1);
    target->AppendField("sn", qv::db::adVarChar, 255, -1);
    target->OpenInMemory();
    while (!source->IsEOF()) {
      target->AddNew();
      AddUserToResultSet(source, target);
      source->MoveNext();
    }
    CloseRecordset(source);
    if (target->RecordCount() != 0) {
      target->MoveFirst();
      if (!sortFields.empty()) target->Sort(sortFields);
    }
    return target;
  } catch (...) {
    CloseRecordset(target);
    CloseRecordset(source);
    throw;
  }
}

qv::db::RecordsetPtr Members::GetQVUsers(const qv::Variant& iCriteria, const std::string& iSortFields) {
  return qv::mts::Call(*this, [&]() -> qv::db::RecordsetPtr {
    try {
      std::string user, password;
      const std::string command = SearchText(FilterOf(iCriteria), user, password);
      return ListOf(qv::ds::Search(command, user, password), iSortFields);
    } catch (...) {
      Err_Reraise(PendingError(), "Affilio.Members.GetQVUsers");
      throw;
    }
  });
}

std::vector<qv::db::RecordsetPtr> Members::GetQVUsersEach(const std::vector<qv::Variant>& iCriteria,
                                                          const std::string& iSortFields) {
  // Searches the server answers while the next ones are on their way.
  constexpr size_t kSearchWindow = 64;
  return qv::mts::Call(*this, [&]() -> std::vector<qv::db::RecordsetPtr> {
    std::vector<qv::db::RecordsetPtr> lists;
    try {
      // A list whose criteria are no filter fails where its own search would
      // have: after the lists before it were searched (searching changes nothing).
      std::vector<std::string> commands;
      std::exception_ptr badCriteria;
      std::string user, password;
      for (const qv::Variant& criteria : iCriteria) {
        try {
          commands.push_back(SearchText(FilterOf(criteria), user, password));
        } catch (...) {
          badCriteria = std::current_exception();
          break;
        }
      }
      const std::shared_ptr<qv::Env> site = qv::mts::SiteOf(*this);
      const std::vector<qv::ds::SearchOutcome> found =
          qv::ds::SearchAll(commands, user, password, kSearchWindow, [&](const char* point) {
            if (site) qv::mts::CommitPoint(*site, point);
          });
      for (const qv::ds::SearchOutcome& f : found) {
        if (f.failure) std::rethrow_exception(f.failure);
        lists.push_back(ListOf(f.result, iSortFields));
      }
      if (badCriteria) std::rethrow_exception(badCriteria);
      return lists;
    } catch (...) {
      const qv::ComError pending = PendingError();
      for (const qv::db::RecordsetPtr& list : lists) CloseRecordset(list);
      Err_Reraise(pending, "Affilio.Members.GetQVUsers");
      throw;
    }
  });
}

qv::Variant Members::GetAttribValue(const std::string& iAttribName) {
  return qv::mts::Call(*this, [&]() -> qv::Variant {
    return LDAP::GetAttribValue(m_Container, iAttribName);
  });
}

}  // namespace affilio
