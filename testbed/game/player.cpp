#include "testbed/game/image_internal.h"

namespace standin_game::detail {

void LayPlayer()
{
}

void ResetPlayer()
{
}

} // namespace standin_game::detail
