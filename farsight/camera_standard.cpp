/*
 * Computes the standard camera's pitch, kept across frames in standardPitch, moved by look input
 * and clamped to [-29, 42]. The arm comes from the special view, a bob or the game's arm vector,
 * and the object's state and sub-state pick the offset vector. Some states take the pitch back
 * from the object, and every call writes standardPitch to it. The arm is rotated by a working
 * pitch, which the special view may negate, and out is copied to out2 when given.
 */
#include "farsight/camera_common.h"
#include "farsight/host_memory.h"
#include "farsight/routines.h"
#include "farsight/settings.h"

#include <bit>
#include <cmath>

using namespace farsight_memory;
using namespace camera_common;
namespace hf = host::farsight;

// Starts at 15 and is not reseeded when the object changes.
float standardPitch = 15.0f;

namespace {

struct Offset {
    float x;
    float y;
    float z;
};

constexpr Offset kStandardOffset{0.03f, -0.31f, 0.55f};
constexpr Offset kFarOffset{0.01f, -0.31f, 0.55f};
constexpr Offset kRaisedOffset{0.0f, 0.0f, 0.02f};

constexpr float kHighestPitch = 42.0f;
constexpr float kLowestPitch = -29.0f;
constexpr float kPitchSpeed = 11.0f;

// Arms shorter than 1.05 are lengthened to it. The threshold is 1.05f
// squared in single precision (1.1025 rounded down one step), so an arm
// already 1.05 long is left exactly as it is.
constexpr float kArmLength = 1.05f;
const float kShortArmSquared = std::bit_cast<float>(0x3F8D1EB7u);
constexpr float kNoArmSquared = 0.000001f;

// States whose close offset applies in their near sub-states.
struct CloseOffset {
    std::int32_t state;
    Offset offset;
};
// A state not listed here uses the far offset.
constexpr CloseOffset kCloseOffsets[] = {
    {8, {-0.041f, -0.012f, 0.03f}},
    {10, {-0.04f, -0.012f, 0.03f}},
    {13, {-0.036f, -0.02f, 0.05f}},
    {14, {-0.036f, -0.012f, 0.05f}},
    {17, {-0.02f, -0.012f, 0.02f}},
};

const CloseOffset* CloseOffsetOf(std::int32_t state)
{
    for (const CloseOffset& close : kCloseOffsets)
        if (close.state == state)
            return &close;
    return nullptr;
}

// The offset for a state that keeps its own pitch.
Offset OffsetFor(std::int32_t state, std::int32_t subState, bool f1)
{
    if (state == 3)
        return kStandardOffset;
    const CloseOffset* close = CloseOffsetOf(state);
    if (close == nullptr)
        return kFarOffset;
    // Sub-state 2, or 1 without f1, takes the close offset; e.g. state 13 in sub-state 2 gives
    // (-0.036, -0.02, 0.05). State 10 in sub-states 3 or 4 keeps the far offset, and any other
    // sub-state takes the raised one only with f1.
    if (subState == 2 || (subState == 1 && !f1))
        return close->offset;
    if (state == 10 && (subState == 3 || subState == 4))
        return kFarOffset;
    return f1 ? kRaisedOffset : kFarOffset;
}

void LengthenShortArm(Vec4& arm)
{
    const float squared = arm.x * arm.x + arm.y * arm.y + arm.z * arm.z;
    // The negated range test lets a NaN length fail and leaves near-zero arms alone. E.g. arm (0,
    // 0.5, 0) has squared length 0.25, so the scale is 1.05 / 0.5 = 2.1, giving (0, 1.05, 0).
    if (!(squared > kNoArmSquared && squared < kShortArmSquared))
        return;
    const float scale = kArmLength / std::sqrt(squared);
    arm.x *= scale;
    arm.y *= scale;
    arm.z *= scale;
}

} // namespace

Vec4* CameraPitchStandard(void* object, Vec4* out2, const Vec4* base, std::uint32_t, Matrix* frame, Vec4* out)
{
    // The standard offset goes in first; a later branch may replace it.
    ResetCameraCells(kStandardOffset.x, kStandardOffset.y, kStandardOffset.z);
    const bool b1 = HostFunction<hf::CameraConditionFn>(hf::kCameraCondition)(object) != 0;

    const float input = Read<float>(At(object, hf::kObjectLookY));
    // Zero input skips the clamp entirely. E.g. 15 + 1 * 1 * 11 * 3 = 48 with frame factor 1 and
    // sensitivity 3 is clamped to 42.
    if (input != 0.0f) {
        float pitch = standardPitch + input * Read<float>(hf::kFrameTimeFactor) * kPitchSpeed *
                                          FarsightSettings.cameraYSensitivity;
        if (pitch >= kHighestPitch)
            pitch = kHighestPitch;
        else if (pitch <= kLowestPitch)
            pitch = kLowestPitch;
        // An input that is no number leaves the pitch where it was rather
        // than losing it for good.
        if (!std::isnan(pitch))
            standardPitch = pitch;
    }
    float workingPitch = standardPitch;

    HostFunction<hf::CameraPrepareFn>(hf::kCameraPrepare)(object, base, frame, 0);

    const std::int32_t state = State(object);
    const std::int32_t subState = SubState(object);
    const bool special = ViewFlagClear() && Read<std::uint8_t>(At(object, hf::kObjectSpecialView)) != 0;
    alignas(16) Vec4 arm{};
    if (special) {
        // Taking the special arm negates the pitch for this frame only; standardPitch keeps its
        // sign.
        if (SpecialViewArm(arm))
            workingPitch = -workingPitch;
    } else if (state == 5 || b1) {
        float a = 0.0f;
        float b = 0.0f;
        BobInputs(object, a, b);
        // The bob height is |sin(4a + b)| * 0.05, at most 0.05.
        const float argument = 4.0f * a + b;
        arm = BobArm(static_cast<float>(std::fabs(std::sin(static_cast<double>(argument)) * 0.05)));
    } else {
        arm = ReadVec4(hf::kArmVector);
    }

    const bool f1 = Read<std::uint8_t>(hf::kStateFlagF1) != 0;
    const bool f2 = Read<std::uint8_t>(hf::kStateFlagF2) != 0;
    const bool c1 = Read<std::uint32_t>(At(object, hf::kObjectPitchHandBack)) != 0 &&
                    Read<std::uint8_t>(At(object, hf::kObjectC1Byte)) != 0;
    // These cases hand the pitch to the game: it is read back from the object and the standard
    // offset is rewritten.
    if (state == 5 || state == 20 || (state == 8 && subState == 4 && !f1) || c1 || f2) {
        standardPitch = Read<float>(At(object, hf::kObjectPitch));
        workingPitch = standardPitch;
        WriteOffset(kStandardOffset.x, kStandardOffset.y, kStandardOffset.z);
    } else {
        const Offset offset = OffsetFor(state, subState, f1);
        WriteOffset(offset.x, offset.y, offset.z);
    }

    // Only the ordinary arm from the game's arm vector is lengthened, and not in state 20;
    // special-view and bob arms keep their length.
    if (!special && state != 5 && state != 20 && !b1)
        LengthenShortArm(arm);

    // Written on every path, so in hand-back states it stores back the value just read.
    Write<float>(At(object, hf::kObjectPitch), standardPitch);
    RotateAndCompose(arm, workingPitch, frame, out, base);
    if (out2 != nullptr)
        *out2 = *out;
    return out2;
}
