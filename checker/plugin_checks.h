// Each plug-in's checks of the game file, from its host/ header.
#pragma once

#include "checker/game_check.h"

namespace corvelle_check {

PluginReport CheckFreshcoat(const MappedImage& image);
PluginReport CheckBindery(const MappedImage& image);
PluginReport CheckFarsight(const MappedImage& image);
PluginReport CheckStainward(const MappedImage& image);
PluginReport CheckFaultbox(const MappedImage& image);

// Freshcoat's import rows: every import it hooks, by DLL and name, found
// in the descriptor shapes its import hook accepts; each row names the
// feature that stays off without it.
void AddFreshcoatImportRows(const MappedImage& image, PluginReport& report);

} // namespace corvelle_check
