// The camera area's machine code and cells: the three callers around the
// calls Farsight redirects, and the start state of every cell.

#include "testbed/game/caller_code.h"
#include "testbed/game/camera_internal.h"
#include "testbed/game/image_internal.h"
#include "testbed/game/register_marks.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>

namespace standin_game::camera {
namespace detail {

CallerCells callerCells{};

namespace {

// ESP just before the callers push their arguments.
std::uint32_t expectedEsp = 0;

void Check(bool laidRight, const char* what)
{
    if (!laidRight) {
        std::fprintf(stderr, "stand-in game: %s is not at its fixed address\n", what);
        std::abort();
    }
}

std::uintptr_t Cell(const void* cell)
{
    return reinterpret_cast<std::uintptr_t>(cell);
}

void PadTo(Xbyak::CodeGenerator& code, std::uintptr_t address)
{
    while (reinterpret_cast<std::uintptr_t>(code.getCurr()) < address)
        code.nop();
}

// Saves the callee-saved registers and leaves ESP `below` bytes under a
// 16-byte boundary. The caller's EBP goes on the stack there, under the
// arguments still to be pushed; EBP keeps addressing the arguments until
// CallWithMarks.
void Prologue(Xbyak::CodeGenerator& code, std::uint32_t below)
{
    using namespace Xbyak::util;
    standin_game::detail::FramedPrologue(code);
    code.and_(esp, -16);
    code.sub(esp, below - 4);
    code.push(ebp);
    code.mov(code.ptr[Cell(&expectedEsp)], esp);
}

// The marks go in only once the arguments are pushed, since EBP addresses
// them until then; the call is made at `call`.
void CallWithMarks(Xbyak::CodeGenerator& code, std::uintptr_t call, std::uintptr_t target)
{
    LoadCallerMarks(code);
    PadTo(code, call);
    code.call(reinterpret_cast<const void*>(target));
}

// Notes how far ESP is from where the caller expects it and whether the
// marks came back, then returns with EAX as the call left it. EBP comes
// back from where the prologue put it, found through the expected ESP, so
// even an unbalanced stack is left cleanly.
void Epilogue(Xbyak::CodeGenerator& code)
{
    using namespace Xbyak::util;
    Xbyak::Label changed;
    code.mov(edx, esp);
    code.sub(edx, code.ptr[Cell(&expectedEsp)]);
    code.mov(ecx, Cell(&callerCells));
    code.mov(code.ptr[ecx + offsetof(CallerCells, stackDifference)], edx);
    JumpUnlessMarksKept(code, changed);
    code.mov(code.dword[ecx + offsetof(CallerCells, marksKept)], 1);
    code.L(changed);
    code.mov(edx, code.ptr[Cell(&expectedEsp)]);
    code.mov(ebp, code.ptr[edx]);
    standin_game::detail::FramedEpilogue(code);
}

// cdecl (object, out2, base, frame, out): the object's camera pitch call.
void LayCameraUpdate()
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(0xC0, reinterpret_cast<void*>(kCameraUpdateRoutine));   // up to 0x5B0580, clear of the game's routine
    Prologue(code, 8);   // five pushes then leave ESP 4 bytes off the boundary
    code.push(dword[ebp + 24]);   // out
    code.push(dword[ebp + 20]);   // frame
    code.push(dword, kCameraThirdArgument);
    code.push(dword[ebp + 16]);   // base
    code.push(dword[ebp + 12]);   // out2
    code.mov(ecx, dword[ebp + 8]);
    CallWithMarks(code, kCameraPitchCall, kGameCameraPitch);
    Check(*reinterpret_cast<const std::uint8_t*>(kCameraPitchCall) == 0xE8, "the camera pitch call");
    Epilogue(code);
}

// cdecl (angle, delta, target, rate, snap) -> angle: the aim step.
void LayAimStep()
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(kGameAimApproach - kAimStepRoutine, reinterpret_cast<void*>(kAimStepRoutine));
    Prologue(code, 8);
    for (int offset = 24; offset >= 8; offset -= 4)
        code.push(dword[ebp + offset]);
    CallWithMarks(code, kAimApproachCall, kGameAimApproach);
    Check(*reinterpret_cast<const std::uint8_t*>(kAimApproachCall) == 0xE8, "the aim approach call");
    code.add(esp, 20);
    Epilogue(code);
}

// cdecl (): the HUD's crosshair call.
void LayHud()
{
    using namespace Xbyak::util;
    Xbyak::CodeGenerator code(0xA0, reinterpret_cast<void*>(kHudRoutine));
    Prologue(code, 12);
    CallWithMarks(code, kCrosshairCall, kRetailCrosshair);
    Check(*reinterpret_cast<const std::uint8_t*>(kCrosshairCall) == 0xE8, "the crosshair call");
    Epilogue(code);
}

} // namespace
} // namespace detail

Actor::Actor() : body{}, bob{}
{
    Set<std::uintptr_t>(kBobRecordField, reinterpret_cast<std::uintptr_t>(bob));
}

void Actor::SetBob(float a, float b)
{
    std::memcpy(bob + kBobA, &a, sizeof a);
    std::memcpy(bob + kBobB, &b, sizeof b);
}

void Actor::DropBobRecord()
{
    Set<std::uintptr_t>(kBobRecordField, 0);
}

float ReadFloat(std::uintptr_t address)
{
    float value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

void WriteFloat(std::uintptr_t address, float value)
{
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

Vec4 ReadVec4(std::uintptr_t address)
{
    Vec4 value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

void WriteVec4(std::uintptr_t address, const Vec4& value)
{
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

std::uint8_t ReadByte(std::uintptr_t address)
{
    return *reinterpret_cast<const std::uint8_t*>(address);
}

void WriteByte(std::uintptr_t address, std::uint8_t value)
{
    *reinterpret_cast<std::uint8_t*>(address) = value;
}

namespace {

CallerReport Report(std::uint32_t returned)
{
    const detail::CallerCells& cells = detail::callerCells;
    CallerReport report;
    report.returned = returned;
    report.stackDifference = cells.stackDifference;
    report.registersKept = cells.marksKept != 0;
    return report;
}

} // namespace

CallerReport RunCameraUpdate(Actor& object, Vec4* out2, const Vec4* base, Matrix* frame, Vec4* out)
{
    using Update = std::uint32_t(__attribute__((cdecl)) *)(void*, Vec4*, const Vec4*, Matrix*, Vec4*);
    detail::callerCells = {};
    return Report(reinterpret_cast<Update>(kCameraUpdateRoutine)(object.body, out2, base, frame, out));
}

CallerReport RunAimStep(float* angle, float* delta, float target, float rate, float snapThreshold)
{
    using Step = std::uint32_t(__attribute__((cdecl)) *)(float*, float*, float, float, float);
    detail::callerCells = {};
    return Report(reinterpret_cast<Step>(kAimStepRoutine)(angle, delta, target, rate, snapThreshold));
}

CallerReport RunHud()
{
    using Hud = std::uint32_t(__attribute__((cdecl)) *)();
    detail::callerCells = {};
    return Report(reinterpret_cast<Hud>(kHudRoutine)());
}

} // namespace standin_game::camera

namespace standin_game::detail {

void LayCamera()
{
    camera::detail::LayCameraUpdate();
    camera::detail::LayAimStep();
    camera::detail::LayHud();
    camera::detail::LayRoutineJumps();
}

void ResetCamera()
{
    using namespace camera;
    Put<float>(kFrameTimeFactor, 1.0f / 60.0f);
    Put<std::uint32_t>(kCameraWord1, 0x11111111);
    Put<std::uint32_t>(kCameraWord2, 0x22222222);
    Put<float>(kPitchLowerLimit, -29.0f);
    Put<float>(kPitchUpperLimit, 42.0f);
    Put<Vec4>(kOffsetVector, {9.0f, 9.0f, 9.0f, 1.0f});
    Put<Vec4>(kArmVectorSpecial, {0.0f, 0.2f, -0.8f, 0.0f});
    Put<Vec4>(kArmVector, {0.0f, 0.3f, -1.5f, 0.0f});
    Put<Vec4>(kPitchAxis, {1.0f, 0.0f, 0.0f, 0.0f});
    Put<std::uint8_t>(kViewFlag, 1);
    Put<std::uint8_t>(kSpecialViewFlag1, 0);
    Put<std::uint8_t>(kSpecialViewFlag2, 0);
    Put<std::uint32_t>(kSpecialViewWord1, 0x44444444);
    Put<std::uint32_t>(kSpecialViewWord2, 0x55555555);
    Put<std::uint8_t>(kStateFlagF1, 0);
    Put<std::uint8_t>(kStateFlagF2, 0);
    Put<std::uint32_t>(kCrosshairEnabled, 1);
    Put<float>(kCrosshairRotation, 0.75f);
    Put<std::uint32_t>(kCrosshairWord, 0x00C0FFEE);
    Put<std::uint8_t>(kDrawStateByte, 1);
    Put<std::uint32_t>(kDrawStateWord1, 0x66666666);
    Put<std::uint32_t>(kDrawStateWord2, 0x77777777);
    camera::detail::callerCells = {};
    camera::detail::ResetRoutines();
}

} // namespace standin_game::detail
