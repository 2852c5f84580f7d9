/*
 * Defines the platform log switch, off until the installer publishes it.
 */
#include "freshcoat/platform/platform_switches.h"

std::atomic<bool> platformLogEnabled{false};
