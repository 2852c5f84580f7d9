// Switches the installer publishes to the process platform settings.
#pragma once

#include <atomic>

// Gates the platform lines that depend on LogPlatformModernization.
extern std::atomic<bool> platformLogEnabled;
