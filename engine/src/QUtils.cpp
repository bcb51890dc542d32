/*
 * Returns the business partners whose currency is a non-euro EPC currency with a valid euro sales
 * rate, ordered by name, for choosing which partners an external conversion takes.
 */
#include "Components.h"

namespace valtrane {

qv::db::RecordsetPtr QUtils::GetValidBPs() {
  return qv::mts::Call(*this, [&]() -> qv::db::RecordsetPtr {
    qv::db::RecordsetPtr rs;
    try {
      // Stores the common connection string in this thread's run state, where the converters'
      // later steps read it.
      Run().g_sCnnCommon = GetCNN("QVCommon");
      rs = GetDisconnectedRecordset(
          Run().g_sCnnCommon,
          std::string("SELECT BUSINESSPARTNERID, NAME, CURRENCYCODE FROM BUSINESSPARTNER WHERE CURRENCYCODE IN ") +
              "(SELECT CURRENCYCODE FROM CURRENCY WHERE (EPC = 1 AND EURO = 0) AND CURRENCYCODE IN " +
              "(SELECT DISTINCT CURRENCYCODE FROM CURRENCYRATE WHERE " + "(NOT EUROSALESRATE IS NULL) AND " +
              kValidityWindow + ")) ORDER BY NAME");
      return rs;
    } catch (...) {
      rs.reset();
      RaiseError("QUtils.GetValidBPs");
    }
  });
}

}  // namespace valtrane
