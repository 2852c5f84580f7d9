// Windows, window procedures, raw input, the cursor clip, system settings
// and the COM basics (test-bed declarations, included by windows_standin.h).
//
// Names, layouts and values are Windows' own for a 32-bit process, so module
// code written against <windows.h> compiles here unchanged.
#pragma once

struct HWND__ { int unused; };
typedef HWND__* HWND;
typedef std::uintptr_t UINT_PTR;
// On i386 WPARAM and LPARAM are 32 bits, and each is pushed as one 4-byte argument when a window
// procedure is called.
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;
typedef UINT* PUINT;
typedef LONG HRESULT;

// CALLBACK is stdcall, so a procedure must remove its own four 4-byte arguments (16 bytes) before
// returning. One built with another convention leaves ESP off, and that call is counted in
// WindowProcedureFaults.
typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagRECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
} RECT, *LPRECT;
typedef const RECT* LPCRECT;

#define ERROR_INVALID_WINDOW_HANDLE 1400L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_INVALID_INDEX 1413L

// Messages.
#define WM_SETFOCUS 0x0007
#define WM_KILLFOCUS 0x0008
#define WM_ACTIVATEAPP 0x001C
#define WM_NCDESTROY 0x0082
#define WM_INPUT 0x00FF
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101

// Window data.
#define GWL_WNDPROC (-4)
// The procedure travels as a LONG, which can hold the pointer only because both are 32 bits on
// i386.
STANDIN_API LONG WINAPI GetWindowLongW(HWND window, int index);
// Answers the previous procedure, or 0 on failure. A previous procedure that was null also reads
// 0, so a caller clears the last error first and checks it after a 0.
STANDIN_API LONG WINAPI SetWindowLongW(HWND window, int index, LONG newLong);
STANDIN_API LRESULT WINAPI CallWindowProcW(WNDPROC procedure, HWND window, UINT message,
                                          WPARAM wParam, LPARAM lParam);
// A window made by CreateWindowExA/W gets this as its procedure, so messages delivered to such a
// window show up in DefWindowProcCalls.
STANDIN_API LRESULT WINAPI DefWindowProcW(HWND window, UINT message, WPARAM wParam,
                                          LPARAM lParam);
STANDIN_API HWND WINAPI GetForegroundWindow();

// Window creation. The class name is a text or an atom (a value below
// 0x10000 in the pointer); the stand-in has no window classes and makes
// a window of any class (window_control.h records each call).
struct HMENU__ { int unused; };
typedef HMENU__* HMENU;
typedef WORD ATOM;
// The atom is cut to 16 bits and carried as the pointer's value. MAKEINTATOM(5) gives a pointer of
// value 5, recorded as atom 5. MAKEINTATOM(0) gives null, which fails with
// ERROR_CANNOT_FIND_WND_CLASS.
#define MAKEINTATOM(atom) ((LPCSTR)((ULONG_PTR)((WORD)(atom))))
#define WS_OVERLAPPED 0x00000000ul
#define WS_POPUP 0x80000000ul
#define WS_VISIBLE 0x10000000ul
#define WS_CAPTION 0x00C00000ul
#define WS_SYSMENU 0x00080000ul
#define WS_THICKFRAME 0x00040000ul
#define WS_MINIMIZEBOX 0x00020000ul
#define WS_MAXIMIZEBOX 0x00010000ul
#define WS_OVERLAPPEDWINDOW (WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX)
// This is INT_MIN once cast to int. Position and size are not kept, so it only matters to code
// that checks its own arguments.
#define CW_USEDEFAULT ((int)0x80000000)
#define ERROR_CANNOT_FIND_WND_CLASS 1407L
// Only className, windowName and parent are read. Every other argument is accepted and dropped.
STANDIN_API HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName,
                                        DWORD style, int x, int y, int width, int height,
                                        HWND parent, HMENU menu, HINSTANCE instance,
                                        LPVOID parameter);
STANDIN_API HWND WINAPI CreateWindowExW(DWORD exStyle, LPCWSTR className, LPCWSTR windowName,
                                        DWORD style, int x, int y, int width, int height,
                                        HWND parent, HMENU menu, HINSTANCE instance,
                                        LPVOID parameter);

// Raw input, as a 32-bit process receives it.
struct HRAWINPUT__ { int unused; };
typedef HRAWINPUT__* HRAWINPUT;

#define RID_INPUT 0x10000003
#define RID_HEADER 0x10000005
#define RIM_INPUT 0
#define RIM_INPUTSINK 1
#define RIDEV_REMOVE 0x00000001
#define RIM_TYPEMOUSE 0
#define RIM_TYPEKEYBOARD 1
#define RIM_TYPEHID 2
#define MOUSE_MOVE_RELATIVE 0x00
#define MOUSE_MOVE_ABSOLUTE 0x01

// dwSize is the size of the whole record: 40 for a queued mouse record, 32 for a keyboard one.
// With 4-byte handles the header is 16 bytes.
typedef struct tagRAWINPUTHEADER {
    DWORD dwType;
    DWORD dwSize;
    HANDLE hDevice;
    WPARAM wParam;
} RAWINPUTHEADER, *PRAWINPUTHEADER;

// usFlags is followed by 2 bytes of padding so the union starts at offset 4. That gives 2 + 2 + 5
// × 4 = 24 bytes.
typedef struct tagRAWMOUSE {
    USHORT usFlags;
    // ulButtons overlays the two USHORTs. On little-endian i386, usButtonFlags is its low half.
    union {
        ULONG ulButtons;
        struct {
            USHORT usButtonFlags;
            USHORT usButtonData;
        };
    };
    ULONG ulRawButtons;
    LONG lLastX;
    LONG lLastY;
    ULONG ulExtraInformation;
} RAWMOUSE, *PRAWMOUSE;

// Four USHORTs (8 bytes) plus two 4-byte fields make 16 bytes, so a keyboard record is 16 + 16 =
// 32 bytes, shorter than sizeof(RAWINPUT).
typedef struct tagRAWKEYBOARD {
    USHORT MakeCode;
    USHORT Flags;
    USHORT Reserved;
    USHORT VKey;
    UINT Message;
    ULONG ExtraInformation;
} RAWKEYBOARD, *PRAWKEYBOARD;

typedef struct tagRAWHID {
    DWORD dwSizeHid;
    DWORD dwCount;
    // The HID reports follow in the record: dwCount reports of dwSizeHid bytes each. The array
    // names only the first byte.
    BYTE bRawData[1];
} RAWHID, *PRAWHID;

// The data union takes the size of its largest member, RAWMOUSE at 24 bytes, so the whole record
// is 16 + 24 = 40.
typedef struct tagRAWINPUT {
    RAWINPUTHEADER header;
    union {
        RAWMOUSE mouse;
        RAWKEYBOARD keyboard;
        RAWHID hid;
    } data;
} RAWINPUT, *PRAWINPUT;

typedef struct tagRAWINPUTDEVICE {
    USHORT usUsagePage;
    USHORT usUsage;
    DWORD dwFlags;
    HWND hwndTarget;
} RAWINPUTDEVICE, *PRAWINPUTDEVICE;
typedef const RAWINPUTDEVICE* PCRAWINPUTDEVICE;

// These asserts fail wherever pointers or long are not 4 bytes, so this header builds only for
// i386 layouts.
static_assert(sizeof(RAWINPUTHEADER) == 16 && sizeof(RAWMOUSE) == 24 && sizeof(RAWINPUT) == 40 &&
              sizeof(RAWINPUTDEVICE) == 12);

// The handle stays valid only until DeliverMessage has delivered the WM_INPUT that carries it. A
// procedure must therefore read the record while it handles that message.
STANDIN_API UINT WINAPI GetRawInputData(HRAWINPUT rawInput, UINT command, LPVOID data, PUINT size,
                                        UINT headerSize);
// size is the size of one entry (12 bytes), not of the whole array.
STANDIN_API BOOL WINAPI RegisterRawInputDevices(PCRAWINPUTDEVICE devices, UINT count, UINT size);

// The cursor clip.
STANDIN_API BOOL WINAPI ClipCursor(const RECT* rectangle);

// System settings.
#define SPI_GETMOUSE 0x0003
#define SPI_SETMOUSE 0x0004
#define SPI_SETMOUSEBUTTONSWAP 0x0021
#define SPI_GETFILTERKEYS 0x0032
#define SPI_SETFILTERKEYS 0x0033
#define SPI_GETTOGGLEKEYS 0x0034
#define SPI_SETTOGGLEKEYS 0x0035
#define SPI_GETSTICKYKEYS 0x003A
#define SPI_SETSTICKYKEYS 0x003B
// Unlike the other SET actions here, a successful SPI_SETCURSORS stores no held setting and does
// not add to SystemSettingsChanges.
#define SPI_SETCURSORS 0x0057
#define SPI_GETMOUSESPEED 0x0070
#define SPI_SETMOUSESPEED 0x0071
// Whatever winIni holds is kept as passed in each SystemParametersCall record.
#define SPIF_UPDATEINIFILE 0x0001
#define SPIF_SENDCHANGE 0x0002

// The caller sets cbSize to sizeof(FILTERKEYS), which is 24: six 4-byte fields.
typedef struct tagFILTERKEYS {
    UINT cbSize;
    DWORD dwFlags;
    DWORD iWaitMSec;
    DWORD iDelayMSec;
    DWORD iRepeatMSec;
    DWORD iBounceMSec;
} FILTERKEYS, *LPFILTERKEYS;

typedef struct tagTOGGLEKEYS {
    UINT cbSize;
    DWORD dwFlags;
} TOGGLEKEYS, *LPTOGGLEKEYS;

typedef struct tagSTICKYKEYS {
    UINT cbSize;
    DWORD dwFlags;
} STICKYKEYS, *LPSTICKYKEYS;

static_assert(sizeof(FILTERKEYS) == 24 && sizeof(TOGGLEKEYS) == 8 && sizeof(STICKYKEYS) == 8);

// These bits combine by OR in the matching structure's dwFlags.
#define FKF_FILTERKEYSON 0x00000001
#define FKF_AVAILABLE 0x00000002
#define FKF_HOTKEYACTIVE 0x00000004
#define TKF_TOGGLEKEYSON 0x00000001
#define TKF_AVAILABLE 0x00000002
#define TKF_HOTKEYACTIVE 0x00000004
#define SKF_STICKYKEYSON 0x00000001
#define SKF_AVAILABLE 0x00000002
#define SKF_HOTKEYACTIVE 0x00000004
// Each call is recorded with its wide field telling the A form from the W form.
STANDIN_API BOOL WINAPI SystemParametersInfoA(UINT action, UINT parameter, PVOID data, UINT winIni);
STANDIN_API BOOL WINAPI SystemParametersInfoW(UINT action, UINT parameter, PVOID data, UINT winIni);

// COM basics.
typedef struct _GUID {
    unsigned long Data1;
    unsigned short Data2;
    unsigned short Data3;
    unsigned char Data4[8];
} GUID, IID, CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
#define S_OK ((HRESULT)0L)
#define S_FALSE ((HRESULT)1L)
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_INVALIDARG ((HRESULT)0x80070057L)
// Only the sign is tested. S_FALSE (1) counts as success, while E_FAIL read as a 32-bit LONG is
// negative and so FAILED.
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
