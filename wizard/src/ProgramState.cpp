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

void ReleaseBPs() {
  if (g_rsBPs && g_rsBPs->State() == qv::db::adStateOpen) g_rsBPs->Close();
  g_rsBPs.reset();
}

}  // namespace eurowiz
