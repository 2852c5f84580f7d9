/*
 * Defines the three timer switches, each zero or false until published.
 */
#include "freshcoat/platform/timer_switches.h"

std::atomic<DWORD> spinFixThreadId{0};
std::atomic<bool> spinFixEnabled{false};
std::atomic<bool> timerLogEnabled{false};
