/*
 * Computes the alternative camera's pitch, kept between frames in altPitch for the object named in
 * altPitchOwner. Each call adds the clamped look input and picks an arm from the special view, a
 * bob or the game's arm vector. It then either takes the object's pitch back or adds any kick,
 * clamps the pitch and writes it to the object. Last, it rotates the arm and composes the output
 * through camera_common.
 */
#include "farsight/camera_common.h"
#include "farsight/host_memory.h"
#include "farsight/routines.h"
#include "farsight/settings.h"

#include <cmath>

using namespace farsight_memory;
using namespace camera_common;
namespace hf = host::farsight;

// Carried across frames; reseeded from the object whenever a different object arrives.
float altPitch = 0.0f;
void* altPitchOwner = nullptr;

namespace {

// Clamped keeps the pitch in [-50, 60]; e.g. 72 becomes 60.
constexpr float kHighestPitch = 60.0f;
constexpr float kLowestPitch = -50.0f;
constexpr float kPitchSpeed = 30.0f;
constexpr float kQuarterTurnDegrees = 90.0f;
constexpr float kRadiansPerDegree = 0.017453292f;

float Clamped(float pitch)
{
    if (pitch > kHighestPitch)
        return kHighestPitch;
    if (pitch < kLowestPitch)
        return kLowestPitch;
    return pitch;
}

// A changed pitch that is no number is dropped: the object's pitch is
// written from this value and would stay broken.
void Update(float pitch)
{
    if (!std::isnan(pitch))
        altPitch = pitch;
}

float KickPhaseSine(float remaining, float duration)
{
    // The kick's phase in degrees: 0 with the whole duration left, 90 with none left; e.g.
    // remaining 0.25 of duration 1 gives 67.5.
    const float degrees = (1.0f - remaining / duration) * kQuarterTurnDegrees;
    return static_cast<float>(std::sin(static_cast<double>(degrees * kRadiansPerDegree)));
}

// The pitch change of this frame of a kick: it rises while the kick's sine
// is below one half, then falls back.
float KickStep(const void* object)
{
    const float duration = Read<float>(At(object, hf::kObjectKickDuration));
    const float remaining = Read<float>(At(object, hf::kObjectKickRemaining));
    const float amplitude = Read<float>(At(object, hf::kObjectKickAmplitude));
    const float frameTime = Read<float>(hf::kFrameTimeFactor);
    const float s0 = KickPhaseSine(remaining, duration);
    const float s1 = KickPhaseSine(remaining - frameTime, duration);
    float change;
    // Both samples below one half give the rise, e.g. 0.2 to 0.3 gives 0.1. Both at or above it
    // give the fall, e.g. 0.7 to 0.8 gives -0.1. Crossing the half gives (1 - s0) - s1, e.g. 0.4
    // to 0.55 gives 0.05.
    if (s1 < 0.5f)
        change = s1 - s0;
    else if (s0 >= 0.5f)
        change = s0 - s1;
    else
        change = (1.0f - s0) - s1;
    return change * amplitude;
}

} // namespace

Vec4* CameraPitchAlternative(void* object, Vec4* out2, const Vec4* base, std::uint32_t, Matrix* frame,
                             Vec4* out)
{
    ResetCameraCells(0.0f, 0.0f, 0.0f);
    const bool b2 = HostFunction<hf::ObjectConditionFn>(hf::kAltPitchCondition)(object) != 0;
    const bool handBack = Read<std::uint32_t>(At(object, hf::kObjectPitchHandBack)) != 0;

    // Seeding from the object keeps one object's pitch from carrying over to the next.
    if (altPitchOwner != object) {
        altPitch = Read<float>(At(object, hf::kObjectPitch));
        altPitchOwner = object;
    }
    // E.g. pitch 10, frame factor 0.5, input 2 and sensitivity 1 give 10 + 0.5 * 2 * 30 = 40,
    // within the limits.
    Update(Clamped(altPitch + Read<float>(hf::kFrameTimeFactor) * Read<float>(At(object, hf::kObjectLookY)) *
                                  kPitchSpeed * FarsightSettings.cameraYSensitivity));

    HostFunction<hf::CameraPrepareFn>(hf::kCameraPrepare)(object, base, frame, 0);

    const std::int32_t state = State(object);
    const std::int32_t subState = SubState(object);
    alignas(16) Vec4 arm{};
    if (ViewFlagClear() && Read<std::uint32_t>(At(object, hf::kObjectSpecialView)) != 0) {
        SpecialViewArm(arm);   // this camera never turns the pitch over
    } else {
        const bool b3 = HostFunction<hf::ObjectConditionFn>(hf::kAltBobCondition)(object) != 0;
        // The bob height is |sin(4(a + b))| / 20, so it is at most 0.05.
        if (state == 5 || (state == 8 && b3)) {
            float a = 0.0f;
            float b = 0.0f;
            BobInputs(object, a, b);
            const float argument = 4.0f * (a + b);
            arm = BobArm(static_cast<float>(std::fabs(std::sin(static_cast<double>(argument)) / 20.0)));
        } else {
            arm = ReadVec4(hf::kArmVector);
        }
    }

    // State 20, a hand-back or b2 take altPitch from the object and do not write it back.
    if (state == 20 || handBack || b2) {
        altPitch = Read<float>(At(object, hf::kObjectPitch));
    } else {
        // A kick with time left adds its step, except in sub-state 4; the sum is clamped again
        // before the object's pitch is written.
        if (subState != 4 && Read<float>(At(object, hf::kObjectKickRemaining)) > 0.0f)
            Update(altPitch + KickStep(object));
        Update(Clamped(altPitch));
        Write<float>(At(object, hf::kObjectPitch), altPitch);
    }

    RotateAndCompose(arm, altPitch, frame, out, base);
    // out2 is returned untouched; the composed result is in out.
    return out2;
}
