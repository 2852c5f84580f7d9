// Every entry of the game's import table that Freshcoat replaces, by DLL
// and function name as its import hook looks them up (DLL ignoring case,
// function exactly), grouped by the installer step that hooks them.
// Freshcoat hooks from these rows, and the game-build checker looks for the
// same rows in a Corvelle.exe file.
#pragma once

namespace host::freshcoat {

struct ImportName {
    const char* dll;
    const char* name;
};

// ---- Start-up profiler: file opens, reads, library loads, windows -----------
// In the order of the profiler's hook slots.
constexpr ImportName kStartupImports[7] = {
    {"KERNEL32.dll", "CreateFileA"},
    {"KERNEL32.dll", "CreateFileW"},
    {"KERNEL32.dll", "ReadFile"},
    {"KERNEL32.dll", "LoadLibraryA"},
    {"KERNEL32.dll", "LoadLibraryW"},
    {"USER32.dll", "CreateWindowExA"},
    {"USER32.dll", "CreateWindowExW"},
};

// ---- Version answers: the ANSI form, then the wide form ---------------------
constexpr ImportName kGetVersionExAImport = {"KERNEL32.dll", "GetVersionExA"};
constexpr ImportName kGetVersionExWImport = {"KERNEL32.dll", "GetVersionExW"};

// ---- Audio: FMOD's methods, in the order of Freshcoat's method list ---------
// Decorated names of the member functions, matched exactly.
constexpr ImportName kFmodImports[24] = {
    {"fmodex.dll", "?getDriverCaps@System@FMOD@@QAG?AW4FMOD_RESULT@@HPAIPAH1PAW4FMOD_SPEAKERMODE@@@Z"},
    {"fmodex.dll", "?setSpeakerMode@System@FMOD@@QAG?AW4FMOD_RESULT@@W4FMOD_SPEAKERMODE@@@Z"},
    {"fmodex.dll",
     "?setSoftwareFormat@System@FMOD@@QAG?AW4FMOD_RESULT@@HW4FMOD_SOUND_FORMAT@@HHW4FMOD_DSP_RESAMPLER@@@Z"},
    {"fmodex.dll", "?setDSPBufferSize@System@FMOD@@QAG?AW4FMOD_RESULT@@IH@Z"},
    {"fmodex.dll", "?setSoftwareChannels@System@FMOD@@QAG?AW4FMOD_RESULT@@H@Z"},
    {"fmodex.dll", "?getVersion@System@FMOD@@QAG?AW4FMOD_RESULT@@PAI@Z"},
    {"fmodex.dll",
     "?createStream@System@FMOD@@QAG?AW4FMOD_RESULT@@PBDIPAUFMOD_CREATESOUNDEXINFO@@PAPAVSound@2@@Z"},
    {"fmodex.dll",
     "?createSound@System@FMOD@@QAG?AW4FMOD_RESULT@@PBDIPAUFMOD_CREATESOUNDEXINFO@@PAPAVSound@2@@Z"},
    {"fmodex.dll",
     "?playSound@System@FMOD@@QAG?AW4FMOD_RESULT@@W4FMOD_CHANNELINDEX@@PAVSound@2@_NPAPAVChannel@2@@Z"},
    {"fmodex.dll", "?getOpenState@Sound@FMOD@@QAG?AW4FMOD_RESULT@@PAW4FMOD_OPENSTATE@@PAIPA_N@Z"},
    {"fmodex.dll", "?set3DListenerAttributes@System@FMOD@@QAG?AW4FMOD_RESULT@@HPBUFMOD_VECTOR@@000@Z"},
    {"fmodex.dll", "?stop@Channel@FMOD@@QAG?AW4FMOD_RESULT@@XZ"},
    {"fmodex.dll", "?setPaused@Channel@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z"},
    {"fmodex.dll", "?setVolume@Channel@FMOD@@QAG?AW4FMOD_RESULT@@M@Z"},
    {"fmodex.dll", "?setFrequency@Channel@FMOD@@QAG?AW4FMOD_RESULT@@M@Z"},
    {"fmodex.dll", "?set3DMinMaxDistance@Channel@FMOD@@QAG?AW4FMOD_RESULT@@MM@Z"},
    {"fmodex.dll", "?set3DAttributes@Channel@FMOD@@QAG?AW4FMOD_RESULT@@PBUFMOD_VECTOR@@0@Z"},
    {"fmod_event.dll", "?start@Event@FMOD@@QAG?AW4FMOD_RESULT@@XZ"},
    {"fmod_event.dll", "?getState@Event@FMOD@@QAG?AW4FMOD_RESULT@@PAI@Z"},
    {"fmod_event.dll", "?setPaused@Event@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z"},
    {"fmod_event.dll", "?setVolume@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z"},
    {"fmod_event.dll", "?setPitch@Event@FMOD@@QAG?AW4FMOD_RESULT@@M@Z"},
    {"fmod_event.dll", "?stop@Event@FMOD@@QAG?AW4FMOD_RESULT@@_N@Z"},
    {"fmod_event.dll", "?set3DAttributes@Event@FMOD@@QAG?AW4FMOD_RESULT@@PBUFMOD_VECTOR@@00@Z"},
};

// ---- Render: the Direct3D 9 probe starts from the game's library lookups ----
constexpr ImportName kGetProcAddressImport = {"KERNEL32.dll", "GetProcAddress"};

// ---- Input -----------------------------------------------------------------
constexpr ImportName kDirectInput8CreateImport = {"DINPUT8.dll", "DirectInput8Create"};
constexpr ImportName kClipCursorImport = {"USER32.dll", "ClipCursor"};
// The accessibility guard: the ANSI form, then the wide form.
constexpr ImportName kSystemParametersInfoImports[2] = {
    {"USER32.dll", "SystemParametersInfoA"},
    {"USER32.dll", "SystemParametersInfoW"},
};

// ---- Timers ----------------------------------------------------------------
// Hooked with the timer resolution: begin, then end.
constexpr ImportName kTimerPeriodImports[2] = {
    {"WINMM.dll", "timeBeginPeriod"},
    {"WINMM.dll", "timeEndPeriod"},
};
constexpr ImportName kGetTickCountImport = {"KERNEL32.dll", "GetTickCount"};
constexpr ImportName kSleepImport = {"KERNEL32.dll", "Sleep"};

// ---- Crash handling: the game's own filter registrations --------------------
constexpr ImportName kSetUnhandledExceptionFilterImport = {"KERNEL32.dll", "SetUnhandledExceptionFilter"};

} // namespace host::freshcoat
