#include "winapi/winapi.h"

PLUGIN_EXPORT void InitializeASI()
{
}
