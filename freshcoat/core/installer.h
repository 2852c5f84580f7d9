// Freshcoat's installer: the worker thread and the fixed order of its steps.
#pragma once

#include "freshcoat/core/settings.h"
#include "winapi/winapi.h"

#include <array>
#include <cstdint>

struct InstallContext {
    HMODULE freshcoatModule = nullptr;
    HMODULE hostImage = nullptr;
    FreshcoatSettings settings;
};

// One row of the installer: it runs when its gate is null or the gated
// setting is true. A feature fills its row's action; a row without one is
// a feature not present in this build.
struct InstallerStep {
    int number;
    bool FreshcoatSettings::*gate;
    void (*action)(InstallContext& context);
};

constexpr int kFirstTableStep = 3;
constexpr int kLastStep = 25;

// Steps 3 to 25 in their order (steps 1 and 2, the settings and the host
// image, come first in RunInstaller itself).
std::array<InstallerStep, kLastStep - kFirstTableStep + 1>& InstallerSteps();

// Bit n is set once step n has started (its gate was open).
std::uint32_t InstallerStepsStarted();
void ResetInstallerProgress();

void RunInstaller(HMODULE freshcoatModule);

// Thread routine: exit code 0 when the installer ran to its end, 1 when an
// exception escaped it.
DWORD WINAPI InstallerThread(LPVOID freshcoatModule);
