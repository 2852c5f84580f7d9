/*
 * Moves an angle toward a target by a step of frame time times rate. It sets the angle straight to
 * the target when retail auto-aim is off, when the distance is within the snap threshold, or when
 * the step is non-positive or would overshoot. The signed difference goes out through delta when
 * given.
 */
#include "farsight/host_memory.h"
#include "farsight/routines.h"
#include "farsight/settings.h"

#include <cmath>

using namespace farsight_memory;

float* AimApproach(float* angle, float* delta, float target, float rate, float snapThreshold)
{
    if (angle == nullptr)
        return angle;
    const float difference = target - *angle;
    if (delta != nullptr)
        *delta = difference;

    if (!FarsightSettings.useRetailAutoAim) {
        *angle = target;
        return angle;
    }
    const float distance = std::fabs(difference);
    if (snapThreshold >= distance) {
        *angle = target;
        return angle;
    }
    const float step = Read<float>(host::farsight::kFrameTimeFactor) * rate;
    if (step <= 0.0f || step >= distance) {
        *angle = target;
        return angle;
    }
    *angle = difference > 0.0f ? *angle + step : *angle - step;
    return angle;
}
