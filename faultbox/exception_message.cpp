// The message Faultbox shows for an exception nobody handled. The text is
// built by hand in 16-bit wide characters, so it is the same in every build
// and needs nothing from the crashed process's C runtime.

#include "faultbox/exception_message.h"

#include "faultbox/box_thread.h"

#include <cstdint>

namespace {

// Appends to a fixed buffer, always keeping one place for the terminating
// zero; what does not fit is dropped.
class TextWriter {
public:
    TextWriter(WCHAR* buffer, std::size_t capacity) : out_(buffer), end_(buffer + capacity) {}

    void Text(const WCHAR* text)
    {
        for (; *text != 0; ++text)
            Char(*text);
    }

    void Hex(std::uint32_t value, bool upperCase)
    {
        const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
        WCHAR reversed[8];
        std::size_t count = 0;
        do {
            reversed[count++] = static_cast<WCHAR>(digits[value & 0xF]);
            value >>= 4;
        } while (value != 0);
        while (count > 0)
            Char(reversed[--count]);
    }

    std::size_t Finish(WCHAR* buffer)
    {
        if (end_ == buffer)
            return 0;
        *out_ = 0;
        return static_cast<std::size_t>(out_ - buffer);
    }

private:
    void Char(WCHAR c)
    {
        if (end_ - out_ > 1)
            *out_++ = c;
    }

    WCHAR* out_;
    WCHAR* end_;
};

} // namespace

std::size_t FormatExceptionMessage(WCHAR* buffer, std::size_t capacity, DWORD code, DWORD address)
{
    if (buffer == nullptr)
        return 0;
    TextWriter writer(buffer, capacity);
    writer.Text(WTEXT("Unhandled exception: "));
    writer.Hex(code, false);
    writer.Text(WTEXT("\nAt address:\t0x"));
    writer.Hex(address, true);
    return writer.Finish(buffer);
}

__attribute__((force_align_arg_pointer)) LONG WINAPI ShowUnhandledException(EXCEPTION_POINTERS* pointers)
{
    // The system always passes the exception, but a filter can be called
    // by anyone: without a record the box still tells the player the game
    // crashed, with both numbers 0.
    const EXCEPTION_RECORD* record = pointers != nullptr ? pointers->ExceptionRecord : nullptr;
    const DWORD code = record != nullptr ? record->ExceptionCode : 0;
    const DWORD address =
        record != nullptr ? static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(record->ExceptionAddress)) : 0;

    // After a stack overflow this thread has too little stack left for a
    // message box; a new thread has its own. Should none be had, trying
    // here costs nothing: the process ends either way.
    if (code == EXCEPTION_STACK_OVERFLOW && ShowExceptionBoxFromNewThread(code, address))
        return EXCEPTION_EXECUTE_HANDLER;
    // A box that cannot be shown changes nothing: the process ends either way.
    ShowExceptionBox(code, address);
    return EXCEPTION_EXECUTE_HANDLER;
}
