// The program-wide state of the wizard, alive from start to end of the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "qv/db.h"
#include "qv/variant.h"

namespace eurowiz {

// 1 = internal, 2 = external (EEuroConvTypes). Page 1 resets it to internal on
// every load; page 2's option buttons set it.
extern int32_t g_nConversionType;

// BUSINESSPARTNERID of every partner selected on page 3, in list order; empty
// ("erased") when nothing is selected.
extern std::vector<int32_t> g_aSelectedBPs;

// The eligible partners shown on page 3 (GetValidBPs), or nothing.
extern qv::db::RecordsetPtr g_rsBPs;

// The selection as the engine takes it: a variant holding a zero-based array
// of 32-bit integers. A fresh array every call, so that a run on another thread
// owns its copy.
qv::Variant SelectedBPsVariant();

// The list entries ("NAME (CURRENCYCODE)") of the selected partners, in the
// order of the selection, as g_rsBPs holds them; a partner g_rsBPs does not hold
// is named by its id.
std::vector<std::string> SelectedPartnerEntries();

// Closes (when open) and releases g_rsBPs.
void ReleaseBPs();

}  // namespace eurowiz
