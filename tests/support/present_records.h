// The presentation record most render tests start from: the game's usual
// full-screen set-up (1920x1080 X8R8G8B8, one back buffer, discard, D24S8
// depth, 60 Hz, the driver's default interval). Freshcoat's record and the
// stand-in runtime's share the published 56-byte layout and field names,
// so one definition serves both.
#pragma once

#include "winapi/winapi.h"

template <class Record>
Record FullScreenPresentRecord(HWND deviceWindow)
{
    Record record{};
    record.BackBufferWidth = 1920;
    record.BackBufferHeight = 1080;
    record.BackBufferFormat = 22;
    record.BackBufferCount = 1;
    record.SwapEffect = 1;
    record.hDeviceWindow = deviceWindow;
    record.Windowed = 0;
    record.EnableAutoDepthStencil = 1;
    record.AutoDepthStencilFormat = 75;
    record.FullScreen_RefreshRateInHz = 60;
    record.PresentationInterval = 0;
    return record;
}
