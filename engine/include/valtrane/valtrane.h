// The conversion engine's type library "Valtrane" 1.0: class ids, ProgIDs,
// interfaces and enumerations. Programs include this header and create the
// classes at run time by ProgID (qv::com::CreateObject); they never link the
// engine library.
#pragma once

#include <cstdint>
#include <string>

#include "qv/db.h"
#include "qv/object.h"
#include "qv/variant.h"

namespace valtrane {

inline constexpr const char* kLibraryName = "Valtrane";
inline constexpr const char* kTypeLibId = "{032FEDFA-3498-49A4-8B7E-D6B7555889D0}";

inline constexpr const char* kProgIdConverter = "Valtrane.Converter";
inline constexpr const char* kProgIdEnums = "Valtrane.Enums";
inline constexpr const char* kProgIdQUtils = "Valtrane.QUtils";
inline constexpr const char* kProgIdAppInfo = "Valtrane.AppInfo";
inline constexpr const char* kProgIdQBasis = "Valtrane.QBasis";
inline constexpr const char* kProgIdQVendo = "Valtrane.QVendo";
inline constexpr const char* kProgIdQAcq = "Valtrane.QAcq";

inline constexpr const char* kClsidConverter = "{1B5BFFD2-EC03-46AC-B274-F89DBB234559}";
inline constexpr const char* kClsidEnums = "{2DA2F614-9A5C-40ED-B5B6-A009129E0044}";
inline constexpr const char* kClsidQUtils = "{4441DF66-19ED-41B4-8839-3C457E6DD1C1}";
inline constexpr const char* kClsidAppInfo = "{C02BAAC0-4CCD-43A2-A7CE-8D2C825BB53A}";
inline constexpr const char* kClsidQBasis = "{C4440F76-B99D-426D-8FBF-C9A046268496}";
inline constexpr const char* kClsidQVendo = "{BA2003E5-789B-45D1-9054-679123F79F34}";
inline constexpr const char* kClsidQAcq = "{89711B79-7A2F-448D-95B8-E1C65A70F624}";

// EEuroConvErrors: the object-error base 0x80040000 plus an offset.
enum EEuroConvErrors : int32_t {
  EuroConvWarning = static_cast<int32_t>(0x80040401u),
  Warning_NoEuroDefined = static_cast<int32_t>(0x80040402u),
  Warning_NoHomeDefined = static_cast<int32_t>(0x80040403u),
  Warning_HomeNotEPC = static_cast<int32_t>(0x80040404u),
  EuroConvError = static_cast<int32_t>(0x80040465u),
  Error_InvalidBPArray = static_cast<int32_t>(0x80040466u),
  Error_NoValidEuroSalesRates = static_cast<int32_t>(0x80040467u),
  Error_InvalidRegistry = static_cast<int32_t>(0x80040468u),
  Error_InvalidMTSConfiguration = static_cast<int32_t>(0x80040469u),
  EuroConvMaxValue = static_cast<int32_t>(0x800404C9u),
};

// EEuroConvTypes.
enum EEuroConvTypes : int32_t {
  Internal = 1,
  External = 2,
};

inline bool IsWarning(int32_t n) { return n >= EuroConvWarning && n < EuroConvError; }
inline bool IsEngineError(int32_t n) { return n >= EuroConvError && n <= EuroConvMaxValue; }

// The interfaces of the library. Their type-library names begin with an
// underscore (_Converter, _Enums, _QUtils, _AppInfo, _IConvert), which C++
// reserves, so the C++ types carry an I instead.

// IConverter: one conversion run (test runs roll back, real runs commit).
// Failures are raised as qv::ComError with the number, the source chain (lines
// beginning with "- ", joined by CR LF, origin first) and the description.
class IConverter : public virtual qv::Object {
 public:
  virtual void Main(int32_t i_nConversionType, const qv::Variant& i_aSelectedBPs,
                    bool i_bIsTest) = 0;
};

// IRunNotes: what the converter's last run did to members' spend limits beyond
// the conversion, and how long its steps took: limits written by a run that did not commit and restored, or
// that could not be restored. Lines joined by CR LF; empty when there is nothing
// to say. The Converter class offers it beside IConverter.
class IRunNotes : public virtual qv::Object {
 public:
  virtual std::string GetDirectoryNotes() = 0;
  // The members whose limits the last run divided (a test run: would divide),
  // one line each: the office's description, the factor, the old limit and the
  // new one, separated by tabs; lines joined by LF. For the run's reconciliation.
  virtual std::string GetSpendLimitFigures() = 0;
  // How long the last run's routines took, in the order they began, one line
  // each: the depth (0 for Converter.Main, which includes the end of the
  // transaction), the routine's name ("QBasis.ConvertTableOffice", "end of the
  // transaction") and the seconds with a period and three decimals, separated
  // by tabs; lines joined by LF.
  virtual std::string GetStepTimes() = 0;
  // While Main runs, from another thread: how many of the run's routines have
  // ended, a tab, and the routine under way now ("" before the first); after
  // the run, the count of them all and "".
  virtual std::string GetCurrentStep() = 0;
};

// IRecovery: finishes what earlier runs of the site left unfinished, exactly as
// the next run would before it converts anything: database transactions left
// in doubt (committed where the run had decided to commit, rolled back
// elsewhere) and the spend-limit journal (closed when its run committed, its
// members' old limits restored when it did not). Returns what it did, lines
// joined by CR LF; empty when nothing was left. Failures are raised; what could
// not be finished stays for the next run or the next call. The Converter class
// offers it beside IConverter.
class IRecovery : public virtual qv::Object {
 public:
  virtual std::string FinishEarlierRuns() = 0;
};

// IEnums: the engine's texts for its own error numbers; error 5 for any other.
class IEnums : public virtual qv::Object {
 public:
  virtual std::string GetErrorDescr(int32_t i_nErrNum) = 0;
};

// IQUtils: the business partners eligible for an external conversion
// (BUSINESSPARTNERID, NAME, CURRENCYCODE ordered by NAME), detached.
class IQUtils : public virtual qv::Object {
 public:
  virtual qv::db::RecordsetPtr GetValidBPs() = 0;
};

// IAppInfo: whether a suite module ("Q-Vendo", "Q-Acquire") is installed.
class IAppInfo : public virtual qv::Object {
 public:
  virtual bool IsModuleInstalled(const std::string& iModule) = 0;
};

// IModuleConverter (the type library's _IConvert): what every module converter
// implements; not creatable, QBasis, QVendo and QAcq carry it.
class IModuleConverter : public virtual qv::Object {
 public:
  virtual void ConvertInternal() = 0;
  virtual void ConvertExternal(const qv::Variant& i_aSelectedBPs) = 0;
  virtual void put_HomeCode(const std::string& i_sHomeCode) = 0;
};

}  // namespace valtrane
