// GetAsyncKeyState and the virtual-key codes (test-bed declarations, included by windows_standin.h).
#pragma once
