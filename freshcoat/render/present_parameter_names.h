// Names the parameter dump gives to the values of a presentation record and
// to device-creation behaviour flags. Records may hold anything: values
// without a name get the fallback each function states.
#pragma once

#include "freshcoat/core/messages.h"
#include "winapi/winapi.h"

// The format's name, or null for a value without one (the dump then shows
// it in hexadecimal).
const char* FormatName(DWORD format);
// "discard" to "flipex", or "unknown".
const char* SwapEffectName(DWORD swapEffect);
// "default" to "four" and "immediate", or "custom".
const char* PresentIntervalName(UINT interval);
// The names of the set behaviour flags joined by "|", in a fixed order, or
// "0" when none of the named flags is set.
void AppendBehaviourFlagNames(MessageLine& line, DWORD behaviourFlags);
