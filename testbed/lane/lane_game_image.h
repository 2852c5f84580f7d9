// Lays the stand-in game's code and data into the host's own image.
#pragma once

#include <string>

namespace lane {

// False, with the reason, when the host is not the game-shaped image.
bool LayGame(std::string* why);

} // namespace lane
