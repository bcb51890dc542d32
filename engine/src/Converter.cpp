#include "Components.h"
#include "SpendLimits.h"

#include <optional>

namespace valtrane {

namespace {
// The objects a run creates, released on every way out of Main.
struct RunObjects {
  std::shared_ptr<IModuleConverter> basis, vendo, acq;
  std::shared_ptr<IAppInfo> appInfo;
  void release() {
    basis.reset();
    vendo.reset();
    acq.reset();
    appInfo.reset();
  }
};

template <class T>
std::shared_ptr<T> CreateIn(const std::shared_ptr<qv::mts::ObjectContext>& ctx, const char* progId) {
  return qv::com::QueryInterface<T>(ctx->CreateInstance(progId));
}

// A converter creates its own connections; one that does not share the run's
// transaction (a catalog entry that does not let it join, or none at all) would
// commit its statements on its own, a test run's included.
std::shared_ptr<IModuleConverter> CreateConverterIn(const std::shared_ptr<qv::mts::ObjectContext>& ctx,
                                             const char* progId) {
  qv::ObjectPtr obj = ctx->CreateInstance(progId);
  auto configured = std::dynamic_pointer_cast<qv::mts::ConfiguredObject>(obj);
  if (!configured || !configured->objectContext() ||
      configured->objectContext()->transaction() != ctx->transaction())
    RaiseEngineError(Error_InvalidMTSConfiguration);
  return qv::com::QueryInterface<IModuleConverter>(obj);
}
}  // namespace

void Converter::Main(int32_t i_nConversionType, const qv::Variant& i_aSelectedBPs, bool i_bIsTest) {
  {
    std::lock_guard<std::mutex> lock(m_StepsMu);
    m_Steps = std::make_shared<StepTimes>();
    Run().stepTimes = m_Steps;
  }
  // Declared before the method scope, so that both include the end of the
  // run's transaction (its commit or rollback at the scope's End).
  TimedStep whole("Converter.Main");
  std::optional<TimedStep> ending;
  // Set when the run's own failure leaves with its source chain; any other error
  // out of the block below comes from the end of the transaction (a commit that
  // failed) and gets its chain here.
  bool chained = false;
  try {
    qv::mts::MethodScope scope(*this);
    RunState& run = Run();
    run.g_bIsTest = i_bIsTest;
    // Filled while the run works and when its transaction resolves (at the end of
    // this call); read by the caller afterwards.
    m_Notes = std::make_shared<DirectoryNotes>();
    run.directoryNotes = m_Notes;
    RunObjects objs;
    try {
      auto ctx = qv::mts::GetObjectContext();
      // Without a transaction every statement would commit at once, also in a test run.
      if (!ctx || !ctx->IsInTransaction()) RaiseEngineError(Error_InvalidMTSConfiguration);

      run.g_sCnnCommon = GetCNN("QVCommon");
      run.g_sCnnCatalog = GetCNN("QListing");

      bool bHomeIsEPC = false;
      const std::string sHomeCode = GetHomeCode(bHomeIsEPC);
      // What an earlier run left in the spend-limit journal is finished first,
      // whatever this run converts (its databases were finished when this
      // run's transaction began).
      FinishEarlierSpendLimits(*ctx->env(), *m_Notes);

      if (!(sHomeCode.empty() && i_nConversionType != External)) {
        objs.basis = CreateConverterIn(ctx, kProgIdQBasis);
        objs.vendo = CreateConverterIn(ctx, kProgIdQVendo);
        objs.acq = CreateConverterIn(ctx, kProgIdQAcq);
        objs.appInfo = CreateIn<IAppInfo>(ctx, kProgIdAppInfo);

        objs.basis->put_HomeCode(sHomeCode);
        objs.vendo->put_HomeCode(sHomeCode);
        objs.acq->put_HomeCode(sHomeCode);

        if (objs.appInfo->IsModuleInstalled("Q-Vendo")) run.g_sCnnSales = GetCNN("QVendo");
        if (objs.appInfo->IsModuleInstalled("Q-Acquire")) run.g_sCnnProcurement = GetCNN("QAcquire");

        auto internalSequence = [&] {
          objs.basis->ConvertInternal();
          if (objs.appInfo->IsModuleInstalled("Q-Vendo")) objs.vendo->ConvertInternal();
          if (objs.appInfo->IsModuleInstalled("Q-Acquire")) objs.acq->ConvertInternal();
        };
        if (i_nConversionType == Internal) {
          if (!bHomeIsEPC) RaiseEngineError(Warning_HomeNotEPC);
          internalSequence();
        } else {
          if (bHomeIsEPC) internalSequence();
          objs.basis->ConvertExternal(i_aSelectedBPs);
          if (objs.appInfo->IsModuleInstalled("Q-Vendo")) objs.vendo->ConvertExternal(i_aSelectedBPs);
          if (objs.appInfo->IsModuleInstalled("Q-Acquire")) objs.acq->ConvertExternal(i_aSelectedBPs);
        }
        objs.release();
      }

      CollectStatements();
      ending.emplace("end of the transaction");
      if (auto end = qv::mts::GetObjectContext()) {
        if (i_bIsTest)
          end->SetAbort();
        else
          end->SetComplete();
      }
    } catch (...) {
      objs.release();
      AbortIfInContext();
      chained = true;
      RaiseError("Converter.Main");
    }
    // The call ends: the run's transaction commits or rolls back by the vote,
    // and a commit that fails raises here.
    scope.End();
  } catch (...) {
    if (chained) throw;
    RaiseError("Converter.Main");
  }
}

std::string Converter::FinishEarlierRuns() {
  std::string out;
  const std::shared_ptr<qv::Env> site = qv::mts::SiteOf(*this);
  const int ended = qv::db::RecoverSite(site);
  if (ended > 0)
    out = std::to_string(ended) + (ended == 1 ? " database transaction" : " database transactions") +
          " left in doubt by an earlier run finished.";
  DirectoryNotes notes;
  const std::string journal = FinishEarlierSpendLimits(*site, notes);
  for (const std::string& text : {journal, notes.Text()})
    if (!text.empty()) out += (out.empty() ? "" : "\r\n") + text;
  return out;
}

std::string Converter::GetDirectoryNotes() { return m_Notes ? m_Notes->Text() : std::string(); }

std::string Converter::GetSpendLimitFigures() { return m_Notes ? m_Notes->Figures() : std::string(); }

std::string Converter::GetStepTimes() {
  std::lock_guard<std::mutex> lock(m_StepsMu);
  return m_Steps ? m_Steps->Text() : std::string();
}

std::string Converter::GetCurrentStep() {
  std::shared_ptr<StepTimes> steps;
  {
    std::lock_guard<std::mutex> lock(m_StepsMu);
    steps = m_Steps;
  }
  return steps ? steps->Current() : std::string();
}

std::string Converter::GetHomeCode(bool& bHomeIsEPC) {
  qv::db::RecordsetPtr euro, home;
  try {
    std::string result;
    euro = GetDisconnectedRecordset(Run().g_sCnnCommon, "SELECT CURRENCYCODE FROM CURRENCY WHERE EURO=1");
    if (euro->IsEOF()) RaiseEngineError(Warning_NoEuroDefined);
    home = GetDisconnectedRecordset(Run().g_sCnnCommon,
                                    "SELECT CURRENCYCODE, EURO, EPC FROM CURRENCY WHERE HOMECURRENCY=1");
    if (home->IsEOF()) RaiseEngineError(Warning_NoHomeDefined);
    if (IsSet(home->Value("EURO"))) {
      CloseIfOpen(euro);
      CloseIfOpen(home);
      return {};
    }
    if (IsSet(home->Value("EPC"))) bHomeIsEPC = true;
    result = home->Value("CURRENCYCODE").toString();
    CloseIfOpen(euro);
    CloseIfOpen(home);
    return result;
  } catch (...) {
    CloseIfOpen(euro);
    CloseIfOpen(home);
    AbortIfInContext();
    RaiseError("Converter.GetHomeCode");
  }
}

}  // namespace valtrane
