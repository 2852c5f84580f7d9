#include "testbed/game/image_internal.h"

namespace standin_game::detail {

void LayDecals()
{
}

void ResetDecals()
{
}

} // namespace standin_game::detail
