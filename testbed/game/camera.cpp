#include "testbed/game/image_internal.h"

namespace standin_game::detail {

void LayCamera()
{
}

void ResetCamera()
{
}

} // namespace standin_game::detail
