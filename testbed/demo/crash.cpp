// The game crashes in its own code: a write to the unmapped first page that
// no handler of the game takes.
#include "testbed/demo/demo_script.h"
#include "testbed/game/game_startup.h"
#include "testbed/win/crash_reports_control.h"
#include "testbed/win/exceptions_and_dialogs_control.h"
#include "testbed/win/standin_control.h"

namespace demo {

void CrashTheGame(Session& session)
{
    // Counts the boxes already shown, so only a box this crash adds is judged.
    const std::size_t boxesBefore = standin::MessageBoxes().size();
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<PVOID>(standin_game::kCrashAddress);
    record.NumberParameters = 2;
    // Per the Windows access-violation record, the first parameter 1 marks a write and the second
    // is the faulting data address.
    record.ExceptionInformation[0] = 1;      // a write
    record.ExceptionInformation[1] = 0x10;   // of the unmapped first page
    CONTEXT context{};
    context.ContextFlags = CONTEXT_FULL;
    // Eip points at the same crash address as the record, so a handler reading either sees one
    // faulting place.
    context.Eip = static_cast<DWORD>(standin_game::kCrashAddress);
    EXCEPTION_POINTERS pointers{&record, &context};
    standin::RaiseUnhandledException(&pointers);
    // Lowercase hex without a prefix, "c0000005"; the Faultbox text is searched for exactly this
    // form.
    const std::string raised = Hex(record.ExceptionCode);

    if (session.PluginOf(kFreshcoat).Loaded()) {
        Outcome& outcome = session.OutcomeOf(kFreshcoat);
        const std::string path = session.File("Freshcoat.dmp");
        const auto dump = standin::ReadMiniDump(path);
        // The dump must parse, hold an exception with the raised code, and a Freshcoat line must
        // name this exact path.
        const bool written = dump && dump->hasException && dump->exceptionCode == record.ExceptionCode &&
                             !LinesStartingWith("Unhandled exception: crash dump written to " + path).empty();
        outcome.Did(written,
                    "crash dump Freshcoat.dmp written beside it (exception " +
                        (dump ? Hex(dump->exceptionCode) + " at " + Address(static_cast<std::uint32_t>(dump->exceptionAddress))
                              : std::string()) +
                        ")",
                    "no crash dump beside it");
    }

    if (session.PluginOf(kFaultbox).Loaded()) {
        Outcome& outcome = session.OutcomeOf(kFaultbox);
        const std::vector<standin::MessageBoxRecord> boxes = standin::MessageBoxes();
        // The last box is taken as the crash's only if the count grew.
        const bool shown = boxes.size() > boxesBefore;
        const std::string text = shown ? standin::Narrow(boxes.back().text) : "";
        const std::string caption = shown ? standin::Narrow(boxes.back().caption) : "";
        // Seeing a box is not enough: its text must contain the raised code.
        outcome.Did(shown && text.find(raised) != std::string::npos,
                    "message box \"" + caption + "\": '" + OneLine(text) + "'",
                    shown ? "its box does not name the exception: '" + OneLine(text) + "'" : "no message box at the crash");
    }
}

} // namespace demo
