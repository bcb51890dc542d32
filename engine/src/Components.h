// The engine's classes.
#pragma once

#include <mutex>

#include <string>
#include <vector>

#include "Routines.h"
#include "qv/mts.h"
#include "valtrane/valtrane.h"

namespace valtrane {

class DirectoryNotes;

// One object serves the run, its notes, its step times and recovery, so IRunNotes calls made after
// Main describe that object's last run.
class Converter : public qv::mts::ConfiguredObject, public IConverter, public IRunNotes, public IRecovery {
 public:
  void Main(int32_t i_nConversionType, const qv::Variant& i_aSelectedBPs, bool i_bIsTest) override;
  std::string FinishEarlierRuns() override;
  std::string GetDirectoryNotes() override;
  std::string GetSpendLimitFigures() override;
  std::string GetStepTimes() override;
  std::string GetCurrentStep() override;

 private:
  std::string GetHomeCode(bool& bHomeIsEPC);

  std::shared_ptr<DirectoryNotes> m_Notes;
  // Any code that touches m_Steps, not only GetCurrentStep, must hold m_StepsMu, because
  // GetCurrentStep reads it from another thread while Main is still running.
  std::shared_ptr<StepTimes> m_Steps;
  std::mutex m_StepsMu;  // GetCurrentStep comes from another thread
};

class Enums : public qv::mts::ConfiguredObject, public IEnums {
 public:
  std::string GetErrorDescr(int32_t i_nErrNum) override;
};

class QUtils : public qv::mts::ConfiguredObject, public IQUtils {
 public:
  qv::db::RecordsetPtr GetValidBPs() override;
};

class AppInfo : public qv::mts::ConfiguredObject, public IAppInfo {
 public:
  bool IsModuleInstalled(const std::string& iModule) override;
};

class QBasis : public qv::mts::ConfiguredObject, public IModuleConverter {
 public:
  void ConvertInternal() override;
  void ConvertExternal(const qv::Variant& i_aSelectedBPs) override;
  void put_HomeCode(const std::string& i_sHomeCode) override { m_sHomeCode = i_sHomeCode; }

 private:
  // Routines named in ConversionRules() as "QBasis.<routine>" are found by that exact text, and
  // Rule() throws std::logic_error when a name is not in the table, so a renamed routine needs its
  // row renamed as well.
  void ConvertTableCurrency();
  void ConvertTableCurrencyRate();
  void ConvertTableCatalogProductPrice();
  void ConvertTableContractLines();
  void ConvertTableOffice();
  void ConvertTableBusinessPartner(const qv::Variant& i_aSelectedBPs);
  // Takes offices and factors as two separate vectors, the same shape as m_aOffices and
  // m_aFactors.
  void ModifySpendLimit(const std::vector<std::string>& offices, const std::vector<double>& factors);

  std::string m_sHomeCode;
  std::vector<std::string> m_aOffices;
  std::vector<double> m_aFactors;
};

class QVendo : public qv::mts::ConfiguredObject, public IModuleConverter {
 public:
  void ConvertInternal() override;
  void ConvertExternal(const qv::Variant& i_aSelectedBPs) override;
  void put_HomeCode(const std::string& i_sHomeCode) override { m_sHomeCode = i_sHomeCode; }

 private:
  // Apart from ConvertTableCustomerPrice, these routines use ConversionRules() rows that have no
  // list condition, so they restate every matching row of their table.
  void ConvertTableProductPrice();
  void ConvertTableFreightPrice();
  void ConvertTableFreightProduct();
  void ConvertTableCustomerPrice(const qv::Variant& i_aSelectedBPs);
  void CleanUpTableProductPrice();

  std::string m_sHomeCode;
};

class QAcq : public qv::mts::ConfiguredObject, public IModuleConverter {
 public:
  void ConvertInternal() override;
  void ConvertExternal(const qv::Variant& i_aSelectedBPs) override;
  void put_HomeCode(const std::string& i_sHomeCode) override { m_sHomeCode = i_sHomeCode; }

 private:
  void ConvertTableBudget();
  void ConvertTableDocumentRules();
  // The external steps take the partner list text ("7,9"); only the last reads it.
  void ConvertTableRequisitionHeader(const std::string& sBPList);
  void ConvertTableInvoiceLines(const std::string& sBPList);
  // Its rule appends "and PRODUCTID in (...)" only when RuleStatement gets a non-empty list.
  void ConvertTableModify_ProdPrice(const std::string& sBPList);

  std::string m_sHomeCode;
};

}  // namespace valtrane
