/*
 * Holds the wizard's program-wide conversion type, the selected partner ids and the partner
 * recordset. It also turns the ids into the engine's array variant and into readable list entries.
 */
#include "ProgramState.h"

#include "valtrane/valtrane.h"

namespace eurowiz {

int32_t g_nConversionType = valtrane::Internal;
std::vector<int32_t> g_aSelectedBPs;
qv::db::RecordsetPtr g_rsBPs;

qv::Variant SelectedBPsVariant() {
  std::vector<qv::Variant> items;
  items.reserve(g_aSelectedBPs.size());
  for (int32_t id : g_aSelectedBPs) items.emplace_back(id);
  return qv::Variant(qv::SafeArray(std::move(items), 0));
}

std::vector<std::string> SelectedPartnerEntries() {
  std::vector<std::string> entries(g_aSelectedBPs.size());
  std::vector<bool> found(g_aSelectedBPs.size(), false);
  auto text = [](const qv::Variant& v) { return v.isNull() ? std::string() : v.toString(); };
  try {
    // Reads only an open, non-empty recordset, starting from its first record.
    if (g_rsBPs && g_rsBPs->State() == qv::db::adStateOpen && !g_rsBPs->IsEOF()) {
      g_rsBPs->MoveFirst();
      for (; !g_rsBPs->IsEOF(); g_rsBPs->MoveNext()) {
        const qv::Variant id = g_rsBPs->Value("BUSINESSPARTNERID");
        if (id.isNull()) continue;
        for (size_t k = 0; k < g_aSelectedBPs.size(); ++k) {
          // Each record fills every selected slot whose id it matches and that is not yet filled.
          if (found[k] || id.toLong() != g_aSelectedBPs[k]) continue;
          entries[k] = text(g_rsBPs->Value("NAME")) + " (" + text(g_rsBPs->Value("CURRENCYCODE")) + ")";
          found[k] = true;
        }
      }
      // Rewinds so that later readers find the recordset at its start.
      g_rsBPs->MoveFirst();
    }
  } catch (const std::exception&) {
    // The ids say enough where the names cannot be read.
  }
  // Ids left unmatched, or all of them when reading failed, become "business partner 17".
  for (size_t k = 0; k < entries.size(); ++k)
    if (!found[k]) entries[k] = "business partner " + std::to_string(g_aSelectedBPs[k]);
  return entries;
}

void ReleaseBPs() {
  if (g_rsBPs && g_rsBPs->State() == qv::db::adStateOpen) g_rsBPs->Close();
  g_rsBPs.reset();
}

}  // namespace eurowiz
