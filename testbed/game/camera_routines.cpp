// The game routines of the camera area: what the three calls reach as built,
// and the routines the camera and crosshair code calls, each recording what
// reached it. Matrix work is real, so a camera result can be checked.

#include "testbed/game/camera_internal.h"

#include <xbyak/xbyak.h>

#include <cmath>
#include <mutex>

namespace standin_game::camera {
namespace detail {
namespace {

// Each routine keeps the game's calling convention: cdecl routines take every argument on the
// stack and leave them for the caller to pop, while thiscall routines take the first argument in
// ECX and pop the rest themselves. force_align_arg_pointer makes each routine realign the stack on
// entry, because game callers may arrive with only 4-byte alignment.
#define GAME_CDECL __attribute__((cdecl, force_align_arg_pointer))
#define GAME_THISCALL __attribute__((thiscall, force_align_arg_pointer))

// What a routine returning a byte leaves in the rest of EAX.
constexpr std::uint32_t kByteResultGarbage = 0xA5A5A500;

// One lock guards every field. It covers the answers the condition routines give back, the action
// run inside the prepare routine, and one list per routine of what reached it. calls keeps the
// order across all routines by name.
struct Records {
    std::mutex lock;
    Answers answers;
    std::function<void(Actor&)> prepareAction;
    std::vector<std::string> calls;
    std::vector<ObjectCall> conditions;
    std::vector<PrepareCall> prepares;
    std::vector<RotationCall> rotations;
    std::vector<TransformCall> transforms;
    std::vector<ComposeCall> composes;
    std::vector<LineCall> lines;
    std::vector<std::uint32_t> retailRotations;
    std::vector<GameCameraPitchCall> gameCameraPitch;
    std::vector<GameAimCall> gameAim;
};

// The records are made on first use and never destroyed. This way no exit-time destructor can run
// on them while a routine reached through a jump may still use them.
Records& State()
{
    static Records& records = *new Records;
    return records;
}

std::uintptr_t Address(const void* pointer)
{
    return reinterpret_cast<std::uintptr_t>(pointer);
}

// Only AL carries the answer, so the rest of EAX is filled with the fixed pattern. A caller that
// reads the whole register then sees non-zero upper bits. For example, answer 1 gives 0xA5A5A501.
std::uint32_t ByteResult(std::uint8_t answer)
{
    return kByteResultGarbage | answer;
}

// memcpy reads the four bytes at the fixed address with no need for alignment or for a uint32_t to
// live there.
std::uint32_t Word(std::uintptr_t address)
{
    std::uint32_t value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// Serves all four condition routines. It notes the routine's name and object address, then returns
// whichever answer field the member pointer picks from the current answers.
std::uint8_t AnswerCondition(const char* name, const void* object, std::uint8_t Answers::*which)
{
    Records& r = State();
    std::lock_guard<std::mutex> guard(r.lock);
    r.calls.push_back(name);
    r.conditions.push_back({Address(object)});
    return r.answers.*which;
}

// The camera condition is cdecl, so its object comes on the stack; the other three condition
// routines get theirs in ECX.
GAME_CDECL std::uint32_t GameCameraCondition(void* object)
{
    return ByteResult(AnswerCondition("camera condition", object, &Answers::cameraCondition));
}

GAME_THISCALL std::uint32_t GameAltPitchCondition(void* object)
{
    return ByteResult(AnswerCondition("alt pitch condition", object, &Answers::altPitchCondition));
}

GAME_THISCALL std::uint32_t GameAltBobCondition(void* object)
{
    return ByteResult(AnswerCondition("alt bob condition", object, &Answers::altBobCondition));
}

GAME_THISCALL std::uint32_t GameCrosshairAllowed(void* player)
{
    return ByteResult(AnswerCondition("crosshair allowed", player, &Answers::crosshairAllowed));
}

// The action is copied under the lock and run after the lock is released. The mutex is not
// recursive, so this lets the action call SetAnswers, Calls or any other locked function without
// deadlocking.
GAME_THISCALL void GameCameraPrepare(void* object, const Vec4* base, Matrix* frame, std::uint32_t third)
{
    Records& r = State();
    std::function<void(Actor&)> action;
    {
        std::lock_guard<std::mutex> guard(r.lock);
        r.calls.push_back("camera prepare");
        r.prepares.push_back({Address(object), Address(base), Address(frame), third});
        action = r.prepareAction;
    }
    // The object is an Actor whose body starts at the object's address.
    if (action)
        action(*reinterpret_cast<Actor*>(object));
}

// The record keeps a copy of *matrix taken before it is overwritten, so a check can see what the
// caller had in it. The matrix is then filled with a real rotation.
GAME_THISCALL void GameRotationMatrix(Matrix* matrix, const Vec4* axis, float degrees)
{
    {
        Records& r = State();
        std::lock_guard<std::mutex> guard(r.lock);
        r.calls.push_back("rotation");
        r.rotations.push_back({Address(matrix), Address(axis), degrees, *matrix});
    }
    *matrix = Rotation(*axis, degrees);
}

// The input and matrix are copied into the record before the result is written. The record
// therefore holds the values as they were, even if result shares storage with either of them.
GAME_THISCALL void GameTransformVector(Vec4* result, const Vec4* input, const Matrix* matrix)
{
    {
        Records& r = State();
        std::lock_guard<std::mutex> guard(r.lock);
        r.calls.push_back("transform");
        r.transforms.push_back({Address(result), Address(input), Address(matrix), *input, *matrix});
    }
    *result = Transform(*input, *matrix);
}

// Adds base and arm component by component and forces w to 1. For example, base (1,2,3) and arm
// (0,0,5) give (1,2,8,1). Only the addresses of out and base are noted, together with the arm's
// value.
GAME_CDECL void GameCameraCompose(Vec4* out, const Vec4* base, const Vec4* arm)
{
    {
        Records& r = State();
        std::lock_guard<std::mutex> guard(r.lock);
        r.calls.push_back("compose");
        r.composes.push_back({Address(out), Address(base), *arm});
    }
    *out = Vec4{base->x + arm->x, base->y + arm->y, base->z + arm->z, 1.0f};
}

// Notes the word at kCrosshairRotation as it stands at the moment of the call, so a test sees the
// value the caller had stored before reaching the routine.
GAME_CDECL void GameRetailCrosshair()
{
    Records& r = State();
    std::lock_guard<std::mutex> guard(r.lock);
    r.calls.push_back("retail crosshair");
    r.retailRotations.push_back(Word(kCrosshairRotation));
}

// Besides the nine arguments, the record takes the draw-state byte and two words from their fixed
// addresses when the call arrives.
GAME_CDECL void GameDrawLine(float x1, float y1, float x2, float y2, std::int32_t red, std::int32_t green,
                             std::int32_t blue, std::int32_t alpha, std::int32_t flag)
{
    Records& r = State();
    std::lock_guard<std::mutex> guard(r.lock);
    r.calls.push_back("draw line");
    r.lines.push_back({x1, y1, x2, y2, red, green, blue, alpha, flag,
                       *reinterpret_cast<const std::uint8_t*>(kDrawStateByte), Word(kDrawStateWord1),
                       Word(kDrawStateWord2)});
}

// The game's own camera pitch routine as built: noted, nothing else.
GAME_THISCALL Vec4* GameCameraPitch(void* object, Vec4* out2, const Vec4* base, std::uint32_t third,
                                    Matrix* frame, Vec4* out)
{
    // Writes nothing to out or out2 and does no matrix work; the caller gets back the out2 pointer
    // it passed.
    Records& r = State();
    std::lock_guard<std::mutex> guard(r.lock);
    r.calls.push_back("game camera pitch");
    r.gameCameraPitch.push_back({Address(object), Address(out2), Address(base), third, Address(frame), Address(out)});
    return out2;
}

// The game's own approach as built: a step of rate x frame time toward the
// target, snapping when within the threshold or the step.
GAME_CDECL float* GameAimApproach(float* angle, float* delta, float target, float rate, float snapThreshold)
{
    {
        Records& r = State();
        std::lock_guard<std::mutex> guard(r.lock);
        r.calls.push_back("game aim approach");
        r.gameAim.push_back({Address(angle), Address(delta), target, rate, snapThreshold});
    }
    // A null angle returns null without touching delta, though the call has already been noted.
    if (angle == nullptr)
        return angle;
    // Delta gets the full difference measured before any step. For example, angle 10, target 20,
    // frame factor 0.5 and rate 4 give a step of 2. With a threshold of 1 the angle becomes 12 and
    // delta is 10. From 19, the difference of 1 is within the threshold, so the angle snaps to 20.
    const float difference = target - *angle;
    if (delta != nullptr)
        *delta = difference;
    const float step = ReadFloat(kFrameTimeFactor) * rate;
    if (std::fabs(difference) <= snapThreshold || std::fabs(difference) <= step)
        *angle = target;
    else
        *angle += difference > 0.0f ? step : -step;
    return angle;
}

// Writes a 5-byte near jump straight into the fixed address, so that memory must already be
// writable.
void Jump(std::uintptr_t at, const void* to)
{
    Xbyak::CodeGenerator code(5, reinterpret_cast<void*>(at));
    code.jmp(to, Xbyak::CodeGenerator::T_NEAR);
}

// Hands back a copy taken under the lock, so the caller can read it while routines keep appending.
template <typename T>
std::vector<T> Copy(const std::vector<T> Records::*list)
{
    Records& r = State();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.*list;
}

// Forgets every recorded call; the caller holds the lock.
void ClearRecordedCalls(Records& r)
{
    // Only the lists are cleared; the answers and the prepare action stay, and only ResetRoutines
    // restores those.
    r.calls.clear();
    r.conditions.clear();
    r.prepares.clear();
    r.rotations.clear();
    r.transforms.clear();
    r.composes.clear();
    r.lines.clear();
    r.retailRotations.clear();
    r.gameCameraPitch.clear();
    r.gameAim.clear();
}

} // namespace

// Overwrites the first five bytes at each fixed address with a jump to the matching routine. This
// has to run before any code calls those addresses.
void LayRoutineJumps()
{
    Jump(kCameraCondition, reinterpret_cast<const void*>(&GameCameraCondition));
    Jump(kAltPitchCondition, reinterpret_cast<const void*>(&GameAltPitchCondition));
    Jump(kAltBobCondition, reinterpret_cast<const void*>(&GameAltBobCondition));
    Jump(kCameraPrepare, reinterpret_cast<const void*>(&GameCameraPrepare));
    Jump(kRotationMatrix, reinterpret_cast<const void*>(&GameRotationMatrix));
    Jump(kTransformVector, reinterpret_cast<const void*>(&GameTransformVector));
    Jump(kCameraCompose, reinterpret_cast<const void*>(&GameCameraCompose));
    Jump(kRetailCrosshair, reinterpret_cast<const void*>(&GameRetailCrosshair));
    Jump(kCrosshairAllowed, reinterpret_cast<const void*>(&GameCrosshairAllowed));
    Jump(kDrawLine, reinterpret_cast<const void*>(&GameDrawLine));
    Jump(kGameCameraPitch, reinterpret_cast<const void*>(&GameCameraPitch));
    Jump(kGameAimApproach, reinterpret_cast<const void*>(&GameAimApproach));
}

// Unlike ClearCalls, this also puts the answers back to their defaults and drops the prepare
// action.
void ResetRoutines()
{
    Records& r = State();
    std::lock_guard<std::mutex> guard(r.lock);
    r.answers = Answers{};
    r.prepareAction = nullptr;
    ClearRecordedCalls(r);
}

} // namespace detail

// Replaces every answer at once; the new values are what the next condition call returns.
void SetAnswers(const Answers& answers)
{
    detail::Records& r = detail::State();
    std::lock_guard<std::mutex> guard(r.lock);
    r.answers = answers;
}

// With no action set, the prepare routine only records its call.
void SetPrepareAction(std::function<void(Actor& object)> action)
{
    detail::Records& r = detail::State();
    std::lock_guard<std::mutex> guard(r.lock);
    r.prepareAction = std::move(action);
}

// Each accessor returns a snapshot of one list, so a later call does not change a copy already
// taken.
std::vector<std::string> Calls() { return detail::Copy(&detail::Records::calls); }
std::vector<ObjectCall> ConditionCalls() { return detail::Copy(&detail::Records::conditions); }
std::vector<PrepareCall> PrepareCalls() { return detail::Copy(&detail::Records::prepares); }
std::vector<RotationCall> RotationCalls() { return detail::Copy(&detail::Records::rotations); }
std::vector<TransformCall> TransformCalls() { return detail::Copy(&detail::Records::transforms); }
std::vector<ComposeCall> ComposeCalls() { return detail::Copy(&detail::Records::composes); }
std::vector<LineCall> LineCalls() { return detail::Copy(&detail::Records::lines); }
std::vector<std::uint32_t> RetailCrosshairRotations() { return detail::Copy(&detail::Records::retailRotations); }
std::vector<GameCameraPitchCall> GameCameraPitchCalls() { return detail::Copy(&detail::Records::gameCameraPitch); }
std::vector<GameAimCall> GameAimCalls() { return detail::Copy(&detail::Records::gameAim); }

void ClearCalls()
{
    detail::Records& r = detail::State();
    std::lock_guard<std::mutex> guard(r.lock);
    detail::ClearRecordedCalls(r);
}

// The matrix is 16 floats in rows of four; the diagonal sits at 0, 5, 10 and 15.
Matrix Identity()
{
    Matrix m{};
    m.m[0] = m.m[5] = m.m[10] = m.m[15] = 1.0f;
    return m;
}

// The axis is normalized in double. A zero-length axis, or one whose length is NaN, fails the test
// and gives the identity. For example, axis (0,0,1) at 90 degrees gives c=0, s=1, k=1, so row 0 is
// (0,1,0) and row 1 is (-1,0,0).
Matrix Rotation(const Vec4& axis, float degrees)
{
    const double length = std::sqrt(double(axis.x) * axis.x + double(axis.y) * axis.y + double(axis.z) * axis.z);
    if (!(length > 0.0))
        return Identity();
    const double x = axis.x / length;
    const double y = axis.y / length;
    const double z = axis.z / length;
    const double radians = double(degrees) * 3.14159265358979323846 / 180.0;
    const double c = std::cos(radians);
    const double s = std::sin(radians);
    const double k = 1.0 - c;
    const double rows[3][3] = {
        {c + k * x * x, k * x * y + s * z, k * x * z - s * y},
        {k * x * y - s * z, c + k * y * y, k * y * z + s * x},
        {k * x * z + s * y, k * y * z - s * x, c + k * z * z},
    };
    // Row 3 and column 3 stay zero apart from m[15], so a rotation never translates.
    Matrix m{};
    for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
            m.m[row * 4 + column] = static_cast<float>(rows[row][column]);
    m.m[15] = 1.0f;
    return m;
}

// v is a row vector: out[column] is the sum of in[row]·m[row*4+column]. With w = 1, row 3 adds in.
// Sums are taken in double and rounded to float once. With the 90-degree matrix above, (1,0,0,1)
// maps to (0,1,0,1).
Vec4 Transform(const Vec4& v, const Matrix& m)
{
    const float in[4] = {v.x, v.y, v.z, v.w};
    float out[4];
    for (int column = 0; column < 4; ++column) {
        double sum = 0.0;
        for (int row = 0; row < 4; ++row)
            sum += double(in[row]) * m.m[row * 4 + column];
        out[column] = static_cast<float>(sum);
    }
    return Vec4{out[0], out[1], out[2], out[3]};
}

} // namespace standin_game::camera
