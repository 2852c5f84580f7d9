#include "testbed/game/image_internal.h"

namespace standin_game::detail {

void LayFrontEnd()
{
}

void ResetFrontEnd()
{
}

} // namespace standin_game::detail
