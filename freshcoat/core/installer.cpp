/*
 * Runs the installer: loads the settings, finds the host image, then walks the step table in
 * order, skipping each row whose gated setting is false. A shared atomic bitmask records every
 * step that started, so InstallerStepsStarted shows how far a run got, and ResetInstallerProgress
 * clears it before another run.
 */
#include "freshcoat/core/installer.h"

#include <atomic>
#include <exception>

namespace {

std::atomic<std::uint32_t> stepsStarted{0};

void MarkStarted(int step)
{
    // fetch_or keeps the bits of earlier steps. Step numbers go up to 25, so 1 << step fits in 32
    // bits; for example, step 3 sets 8.
    stepsStarted.fetch_or(std::uint32_t{1} << step);
}

} // namespace

std::uint32_t InstallerStepsStarted()
{
    return stepsStarted.load();
}

void ResetInstallerProgress()
{
    stepsStarted.store(0);
}

void RunInstaller(HMODULE freshcoatModule)
{
    InstallContext context;
    context.freshcoatModule = freshcoatModule;

    MarkStarted(1);
    context.settings = LoadFreshcoatSettings(freshcoatModule);

    MarkStarted(2);
    context.hostImage = GetModuleHandleW(nullptr);
    // Without a host image no table row runs, and only bits 1 and 2 stay set.
    if (context.hostImage == nullptr)
        return;

    for (const InstallerStep& step : InstallerSteps()) {
        if (step.gate != nullptr && !(context.settings.*step.gate))
            continue;
        MarkStarted(step.number);
        if (step.action != nullptr)
            step.action(context);
    }
}

DWORD WINAPI InstallerThread(LPVOID freshcoatModule)
{
    // Whatever escapes a step (memory exhaustion while composing a line)
    // ends the installer there; the steps already done stay in force.
    try {
        RunInstaller(static_cast<HMODULE>(freshcoatModule));
    } catch (...) {
        return 1;
    }
    return 0;
}
