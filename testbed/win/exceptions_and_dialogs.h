// Top-level exception filters and message boxes (test-bed declarations, included by windows_standin.h).
#pragma once

// ---- Exceptions -------------------------------------------------------------

// Exception codes as the system raises them (NTSTATUS values).
#define EXCEPTION_ACCESS_VIOLATION ((DWORD)0xC0000005ul)
#define EXCEPTION_IN_PAGE_ERROR ((DWORD)0xC0000006ul)
#define EXCEPTION_INVALID_HANDLE ((DWORD)0xC0000008ul)
#define EXCEPTION_ILLEGAL_INSTRUCTION ((DWORD)0xC000001Dul)
#define EXCEPTION_NONCONTINUABLE_EXCEPTION ((DWORD)0xC0000025ul)
#define EXCEPTION_INVALID_DISPOSITION ((DWORD)0xC0000026ul)
#define EXCEPTION_ARRAY_BOUNDS_EXCEEDED ((DWORD)0xC000008Cul)
#define EXCEPTION_FLT_DENORMAL_OPERAND ((DWORD)0xC000008Dul)
#define EXCEPTION_FLT_DIVIDE_BY_ZERO ((DWORD)0xC000008Eul)
#define EXCEPTION_FLT_INEXACT_RESULT ((DWORD)0xC000008Ful)
#define EXCEPTION_FLT_INVALID_OPERATION ((DWORD)0xC0000090ul)
#define EXCEPTION_FLT_OVERFLOW ((DWORD)0xC0000091ul)
#define EXCEPTION_FLT_STACK_CHECK ((DWORD)0xC0000092ul)
#define EXCEPTION_FLT_UNDERFLOW ((DWORD)0xC0000093ul)
#define EXCEPTION_INT_DIVIDE_BY_ZERO ((DWORD)0xC0000094ul)
#define EXCEPTION_INT_OVERFLOW ((DWORD)0xC0000095ul)
#define EXCEPTION_PRIV_INSTRUCTION ((DWORD)0xC0000096ul)
#define EXCEPTION_STACK_OVERFLOW ((DWORD)0xC00000FDul)
#define EXCEPTION_GUARD_PAGE ((DWORD)0x80000001ul)
#define EXCEPTION_DATATYPE_MISALIGNMENT ((DWORD)0x80000002ul)
#define EXCEPTION_BREAKPOINT ((DWORD)0x80000003ul)
#define EXCEPTION_SINGLE_STEP ((DWORD)0x80000004ul)

// ExceptionFlags: execution cannot go on after this exception.
#define EXCEPTION_NONCONTINUABLE 0x1
#define EXCEPTION_MAXIMUM_PARAMETERS 15

// What an exception filter answers.
#define EXCEPTION_EXECUTE_HANDLER 1
#define EXCEPTION_CONTINUE_SEARCH 0
#define EXCEPTION_CONTINUE_EXECUTION (-1)

typedef struct _EXCEPTION_RECORD {
    DWORD ExceptionCode;
    DWORD ExceptionFlags;
    struct _EXCEPTION_RECORD* ExceptionRecord;   // a nested exception's record, or null
    PVOID ExceptionAddress;
    DWORD NumberParameters;
    ULONG_PTR ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS];
} EXCEPTION_RECORD, *PEXCEPTION_RECORD;

// The x86 thread context, with the layout and size (0x2CC bytes) of the
// 32-bit Windows structure. ContextFlags says which groups are valid.
#define CONTEXT_i386 0x00010000ul
#define CONTEXT_CONTROL (CONTEXT_i386 | 0x01ul)             // Ebp, Eip, SegCs, EFlags, Esp, SegSs
#define CONTEXT_INTEGER (CONTEXT_i386 | 0x02ul)             // Edi, Esi, Ebx, Edx, Ecx, Eax
#define CONTEXT_SEGMENTS (CONTEXT_i386 | 0x04ul)            // SegDs, SegEs, SegFs, SegGs
#define CONTEXT_FLOATING_POINT (CONTEXT_i386 | 0x08ul)      // FloatSave
#define CONTEXT_DEBUG_REGISTERS (CONTEXT_i386 | 0x10ul)     // Dr0-Dr3, Dr6, Dr7
#define CONTEXT_EXTENDED_REGISTERS (CONTEXT_i386 | 0x20ul)  // ExtendedRegisters
#define CONTEXT_FULL (CONTEXT_CONTROL | CONTEXT_INTEGER | CONTEXT_SEGMENTS)

#define SIZE_OF_80387_REGISTERS 80
#define MAXIMUM_SUPPORTED_EXTENSION 512

typedef struct _FLOATING_SAVE_AREA {
    DWORD ControlWord;
    DWORD StatusWord;
    DWORD TagWord;
    DWORD ErrorOffset;
    DWORD ErrorSelector;
    DWORD DataOffset;
    DWORD DataSelector;
    BYTE RegisterArea[SIZE_OF_80387_REGISTERS];
    DWORD Cr0NpxState;
} FLOATING_SAVE_AREA;

typedef struct _CONTEXT {
    DWORD ContextFlags;
    DWORD Dr0;
    DWORD Dr1;
    DWORD Dr2;
    DWORD Dr3;
    DWORD Dr6;
    DWORD Dr7;
    FLOATING_SAVE_AREA FloatSave;
    DWORD SegGs;
    DWORD SegFs;
    DWORD SegEs;
    DWORD SegDs;
    DWORD Edi;
    DWORD Esi;
    DWORD Ebx;
    DWORD Edx;
    DWORD Ecx;
    DWORD Eax;
    DWORD Ebp;
    DWORD Eip;
    DWORD SegCs;
    DWORD EFlags;
    DWORD Esp;
    DWORD SegSs;
    BYTE ExtendedRegisters[MAXIMUM_SUPPORTED_EXTENSION];
} CONTEXT, *PCONTEXT;

typedef struct _EXCEPTION_POINTERS {
    PEXCEPTION_RECORD ExceptionRecord;
    PCONTEXT ContextRecord;
} EXCEPTION_POINTERS, *PEXCEPTION_POINTERS, *LPEXCEPTION_POINTERS;

typedef LONG(WINAPI* PTOP_LEVEL_EXCEPTION_FILTER)(EXCEPTION_POINTERS* exceptionInfo);
typedef PTOP_LEVEL_EXCEPTION_FILTER LPTOP_LEVEL_EXCEPTION_FILTER;

// Makes `filter` (null: none) the process's top-level exception filter and
// returns the one it replaces; never fails. The system calls the filter for
// an exception no handler took (see standin::RaiseUnhandledException).
STANDIN_API LPTOP_LEVEL_EXCEPTION_FILTER WINAPI SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// ---- Message boxes ----------------------------------------------------------

// HWND comes from windows_and_input.h.

// Buttons (the low four bits of the type).
#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
#define MB_TYPEMASK 0x0000000Fu
// Icons.
#define MB_ICONHAND 0x00000010u
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0u
// Default button.
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFBUTTON4 0x00000300u
// Modality and placement.
#define MB_APPLMODAL 0x00000000u
#define MB_SYSTEMMODAL 0x00001000u
#define MB_TASKMODAL 0x00002000u
#define MB_HELP 0x00004000u
#define MB_SETFOREGROUND 0x00010000u
#define MB_DEFAULT_DESKTOP_ONLY 0x00020000u
#define MB_TOPMOST 0x00040000u
#define MB_RIGHT 0x00080000u
#define MB_RTLREADING 0x00100000u
#define MB_SERVICE_NOTIFICATION 0x00200000u

// The button the user closed the box with.
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

#define ERROR_INVALID_MSGBOX_STYLE 1438L
#define ERROR_STACK_OVERFLOW 1001L

// Shows a modal box and returns the button the user pressed; 0 when the
// box could not be shown (GetLastError tells why). A null caption shows
// "Error", a null text an empty box. The stand-in shows nothing: it
// records the box and answers as the player would (standin::MessageBoxes,
// standin::SetMessageBoxAnswer). On a thread inside the top-level filter of
// a stack overflow it fails with ERROR_STACK_OVERFLOW: a real box needs far
// more stack than such a thread has left (on Windows the process would
// then end without a box).
STANDIN_API int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
