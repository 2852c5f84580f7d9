/*
 * Draws the crosshair by the crosshair mode setting. Mode 0 calls the game's own crosshair,
 * optionally with its rotation zeroed for the draw, and mode 2 only clears the draw state. Any
 * other mode draws eight grey lines as four arms around a gap. The gap comes from a fixed setting
 * and is widened by look and move input when the dynamic crosshair is on. The draw state holds the
 * game's rotation and crosshair word during the draw and is cleared afterwards.
 */
#include "farsight/host_memory.h"
#include "farsight/routines.h"
#include "farsight/settings.h"

#include <bit>
#include <cmath>

using namespace farsight_memory;
namespace hf = host::farsight;

namespace {

constexpr float kSpreadScale = 0.05f;
constexpr float kLookWidening = 0.005f;
constexpr float kMoveWidening = 0.01f;
constexpr float kWidestDynamicSpread = 0.025f;
constexpr float kHalfThickness = 0.0005f;
// The arms' length: one step above 0.01f.
const float kArmLength = std::bit_cast<float>(0x3C23D70Bu);
constexpr std::int32_t kGrey = 160;
constexpr std::int32_t kOpaque = 255;
constexpr std::int32_t kLineFlag = 1;

void ClearDrawState()
{
    Write<std::uint32_t>(hf::kDrawStateWord2, 0);
    Write<std::uint8_t>(hf::kDrawStateByte, 0);
    Write<std::uint32_t>(hf::kDrawStateWord1, 0);
}

void DrawRetail()
{
    const auto retail = HostFunction<hf::RetailCrosshairFn>(hf::kRetailCrosshair);
    if (FarsightSettings.retailCrosshairRotate) {
        retail();
        return;
    }
    // Drawn unrotated; the game's own rotation value is kept bit for bit.
    const std::uint32_t rotation = Read<std::uint32_t>(hf::kCrosshairRotation);
    Write<float>(hf::kCrosshairRotation, 0.0f);
    retail();
    Write<std::uint32_t>(hf::kCrosshairRotation, rotation);
}

float Magnitude(float x, float y)
{
    return std::sqrt(x * x + y * y);
}

// The gap between the centre and the arms; false when the game wants no
// crosshair now.
bool Spread(float& spread)
{
    // A zero enabled cell, no player or the game's check refusing all mean no arms this frame.
    if (Read<std::uint32_t>(hf::kCrosshairEnabled) == 0)
        return false;
    // E.g. a fixed spread setting of 0.2 gives a gap of 0.01.
    spread = FarsightSettings.fixedCrosshairSpread * kSpreadScale;
    const std::uintptr_t player = Read<std::uintptr_t>(hf::kPlayerCell);
    if (player == 0)
        return false;
    void* const object = reinterpret_cast<void*>(player);
    if (HostFunction<hf::ObjectConditionFn>(hf::kCrosshairAllowed)(object) == 0)
        return false;
    if (FarsightSettings.dynamicCrosshair) {
        // E.g. gap 0.01, look (3, 4) and no movement give 0.01 + 0.005 * 5 = 0.035, which is
        // capped to 0.025. Without the dynamic setting the fixed gap is not capped.
        const float widened =
            spread +
            kLookWidening * Magnitude(Read<float>(At(object, hf::kObjectLookX)), Read<float>(At(object, hf::kObjectLookY))) +
            kMoveWidening * Magnitude(Read<float>(At(object, hf::kObjectMoveX)), Read<float>(At(object, hf::kObjectMoveY)));
        // Written so that an input that is no number gives the widest gap.
        spread = widened < kWidestDynamicSpread ? widened : kWidestDynamicSpread;
    }
    return true;
}

void DrawArms(float s)
{
    const float e = kHalfThickness;
    // Each arm runs from the gap out to the gap plus the arm length; e.g. s = 0.01 gives lines out
    // to just over 0.02.
    const float t = s + kArmLength;
    const float u = -s - kArmLength;
    const struct {
        float x1, y1, x2, y2;
    } lines[8] = {
        {-e, s, -e, t}, {e, s, e, t}, {-e, -s, -e, u}, {e, -s, e, u},
        {-s, -e, u, -e}, {-s, e, u, e}, {s, -e, t, -e}, {s, e, t, e},
    };
    const auto drawLine = HostFunction<hf::DrawLineFn>(hf::kDrawLine);
    for (const auto& line : lines)
        drawLine(line.x1, line.y1, line.x2, line.y2, kGrey, kGrey, kGrey, kOpaque, kLineFlag);
}

} // namespace

void DrawCrosshair()
{
    switch (FarsightSettings.crosshairMode) {
    case 0:
        DrawRetail();
        return;
    case 2:
        // Mode 2 draws nothing and only clears the draw state.
        Write<std::uint8_t>(hf::kDrawStateByte, 0);
        Write<std::uint32_t>(hf::kDrawStateWord1, 0);
        Write<std::uint32_t>(hf::kDrawStateWord2, 0);
        return;
    default:
        break;
    }
    Write<std::uint8_t>(hf::kDrawStateByte, 0);
    // Loaded before the arms are drawn and cleared by ClearDrawState whether or not Spread allows
    // drawing.
    Write<std::uint32_t>(hf::kDrawStateWord1, Read<std::uint32_t>(hf::kCrosshairRotation));
    Write<std::uint32_t>(hf::kDrawStateWord2, Read<std::uint32_t>(hf::kCrosshairWord));
    float spread = 0.0f;
    if (Spread(spread))
        DrawArms(spread);
    ClearDrawState();
}
