// Key codes and their names: what the menu shows, what the bindings file
// stores, and how Windows virtual keys map onto them.
#pragma once

#include "winapi/winapi.h"

#include <cstdint>
#include <string>
#include <string_view>

// A DirectInput keyboard scan code (1..255), a negative mouse-button code,
// 0 for "no key", -1 for an entry waiting for a key press. The binding table
// keeps only the low byte, read back sign-extended (so 222 and -34 are one
// button, as are 224 and -32).
using KeyCode = std::int32_t;

constexpr KeyCode kNoKey = 0;
constexpr KeyCode kPressAKey = -1;
constexpr KeyCode kMouseLeft = -34;
constexpr KeyCode kMouseRight = -32;
constexpr KeyCode kMouseX1 = -28;
constexpr KeyCode kMouseX2 = -29;
constexpr KeyCode kMouseLeftByte = 222;   // 0xDE, the byte of kMouseLeft
constexpr KeyCode kMouseRightByte = 224;  // 0xE0, the byte of kMouseRight

// Menu text of a code; "unsupported" for a code without a name. The text is
// static and never null.
const char* DisplayKeyName(KeyCode code);

// Whether a keyboard code (1..255) is one of the 90 keys with a name of
// their own (222 and 224 name mouse buttons and do not count).
bool HasKeyboardName(KeyCode code);

// Token that the bindings file stores for a code ("W", "KEY_1",
// "MOUSE_LEFT", or the code in decimal when it has no name).
std::string IniKeyName(KeyCode code);

// Reads a bindings-file value (a token, an alias or a number). Sets `code`
// only when it returns true.
bool ParseKeyName(std::string_view text, KeyCode& code);

// Text clean-up shared by the readers.
std::string TrimSpace(std::string_view text);
std::string StripInlineComment(std::string_view text);
std::string NormalizeKeyToken(std::string_view text);

// Key capture: the code for a Windows virtual key, 0 when it has none.
KeyCode VirtualKeyToKeyCode(std::uint32_t virtualKey);
// Torch poll: the virtual key to query for a code. Sets `virtualKey` only
// when it returns true.
bool KeyCodeToVirtualKey(KeyCode code, std::uint32_t& virtualKey);

// The game's menu code asks through its call at 0x5602B3 for the display
// text of a key. Fastcall: the first register argument is unused, the key
// code arrives in EDX, and the two stack arguments are removed here.
// Returns a static buffer of 64 UTF-16 characters, overwritten by the next
// call.
extern "C" __attribute__((fastcall)) const WCHAR* KeyNameCallback(std::uint32_t unused, KeyCode code,
                                                                  std::uint32_t stackArg1,
                                                                  std::uint32_t stackArg2);
constexpr std::size_t kKeyNameBufferLength = 64;
