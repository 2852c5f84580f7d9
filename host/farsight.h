// The game's addresses, fields and calling conventions that Farsight uses.
// The game is loaded at its preferred base 0x400000; everything here is
// absolute.
#pragma once

#include <cstdint>

namespace host::farsight {

#define HOST_CDECL __attribute__((cdecl))
#define HOST_THISCALL __attribute__((thiscall))

// Vectors the camera code hands around: x, y, z, w.
struct Vec4 {
    float x;
    float y;
    float z;
    float w;
};
// A 4x4 matrix of sixteen floats, as the game's rotation routine fills it.
struct Matrix {
    float m[16];
};

// ---- Call sites (operands of E8 calls) -----------------------------------------
// The auto-aim step's call of its approach routine:
// cdecl(float* angle, float* delta or null, float target, float rate, float snapThreshold) -> angle.
constexpr std::uintptr_t kAimApproachOperand = 0x513DEB;
// The camera update's call of its pitch routine: member of the object, five
// stack arguments that the callee removes -> out2.
constexpr std::uintptr_t kCameraPitchOperand = 0x5B0511;
// The HUD's call of the crosshair draw: cdecl, no arguments.
constexpr std::uintptr_t kCrosshairOperand = 0x5455E7;

// ---- Game functions ------------------------------------------------------------
constexpr std::uintptr_t kCameraCondition = 0x515260;      // cdecl(object) -> byte (B1)
constexpr std::uintptr_t kAltPitchCondition = 0x598150;    // member of the object -> byte (B2)
constexpr std::uintptr_t kAltBobCondition = 0x42E11D;      // member of the object -> byte (B3)
constexpr std::uintptr_t kCameraPrepare = 0x5AF950;        // member of the object (base, frame, 0)
constexpr std::uintptr_t kRotationMatrix = 0x57E440;       // member of a matrix (axis, angle)
constexpr std::uintptr_t kTransformVector = 0x580390;      // member of the result vector (input, matrix)
constexpr std::uintptr_t kCameraCompose = 0x60D800;        // cdecl(out, base, arm)
constexpr std::uintptr_t kRetailCrosshair = 0x53F7A0;      // cdecl()
constexpr std::uintptr_t kCrosshairAllowed = 0x599290;     // member of the player -> byte
constexpr std::uintptr_t kDrawLine = 0x60AF80;             // cdecl(x1, y1, x2, y2, r, g, b, a, 1)

// Byte results come back in AL; the rest of EAX is whatever the game left.
using CameraConditionFn = std::uint8_t(HOST_CDECL*)(void* object);
using ObjectConditionFn = std::uint8_t(HOST_THISCALL*)(void* object);
using CameraPrepareFn = void(HOST_THISCALL*)(void* object, const Vec4* base, Matrix* frame, std::uint32_t zero);
using RotationMatrixFn = void(HOST_THISCALL*)(Matrix* matrix, const void* axis, float angle);
using TransformVectorFn = void(HOST_THISCALL*)(Vec4* result, const Vec4* input, const Matrix* matrix);
using CameraComposeFn = void(HOST_CDECL*)(Vec4* out, const Vec4* base, const Vec4* arm);
using RetailCrosshairFn = void(HOST_CDECL*)();
using DrawLineFn = void(HOST_CDECL*)(float x1, float y1, float x2, float y2, std::int32_t red,
                                     std::int32_t green, std::int32_t blue, std::int32_t alpha,
                                     std::int32_t flag);

// ---- Data cells ----------------------------------------------------------------
constexpr std::uintptr_t kFrameTimeFactor = 0x6ECE68;      // float
constexpr std::uintptr_t kCameraWord1 = 0x6CE0DC;          // 32-bit, zeroed
constexpr std::uintptr_t kCameraWord2 = 0x6CE0E0;          // 32-bit, zeroed
constexpr std::uintptr_t kPitchLowerLimit = 0x699188;      // float
constexpr std::uintptr_t kPitchUpperLimit = 0x69918C;      // float
constexpr std::uintptr_t kOffsetVector = 0x76F840;         // x, y, z floats
constexpr std::uintptr_t kArmVectorSpecial = 0x76F820;     // Vec4
constexpr std::uintptr_t kArmVector = 0x76F830;            // Vec4
constexpr std::uintptr_t kPitchAxis = 0x6B3218;            // vector, passed by address
constexpr std::uintptr_t kViewFlag = 0x789819;             // byte
constexpr std::uintptr_t kSpecialViewFlag1 = 0x76F4FD;     // byte
constexpr std::uintptr_t kSpecialViewFlag2 = 0x76F4FE;     // byte
constexpr std::uintptr_t kSpecialViewWord1 = 0x76F244;     // 32-bit
constexpr std::uintptr_t kSpecialViewWord2 = 0x76F24C;     // 32-bit
constexpr std::uintptr_t kStateFlagF1 = 0x75B348;          // byte
constexpr std::uintptr_t kStateFlagF2 = 0x76F860;          // byte
constexpr std::uintptr_t kPlayerCell = 0x789490;           // pointer to the player, or null
constexpr std::uintptr_t kCrosshairEnabled = 0x76DECC;     // 32-bit, 0 = no crosshair
constexpr std::uintptr_t kCrosshairRotation = 0x76DEE0;    // float
constexpr std::uintptr_t kCrosshairWord = 0x75B124;        // 32-bit
constexpr std::uintptr_t kDrawStateByte = 0x79D0E4;        // byte
constexpr std::uintptr_t kDrawStateWord1 = 0x79D0E8;       // 32-bit
constexpr std::uintptr_t kDrawStateWord2 = 0x79D0EC;       // 32-bit

// The pitch limits the alternative camera wants: -50.0 and 60.0.
constexpr std::uint32_t kAltPitchLowerBits = 0xC2480000;
constexpr std::uint32_t kAltPitchUpperBits = 0x42700000;

// ---- Fields of the object the camera routines receive -----------------------------
constexpr std::uint32_t kObjectBobRecord = 0xB8;           // pointer to a record
constexpr std::uint32_t kBobRecordA = 0x70;                // float in that record
constexpr std::uint32_t kBobRecordB = 0x78;                // float in that record
constexpr std::uint32_t kObjectState = 0x3BC;              // 32-bit signed, S
constexpr std::uint32_t kObjectSubState = 0x3C8;           // 32-bit signed, T
constexpr std::uint32_t kObjectMoveX = 0x490;              // float
constexpr std::uint32_t kObjectMoveY = 0x494;              // float
constexpr std::uint32_t kObjectLookX = 0x4A0;              // float
constexpr std::uint32_t kObjectLookY = 0x4A4;              // float, also the pitch input
constexpr std::uint32_t kObjectSpecialView = 0x4D0;        // byte (standard) or 32-bit (alternative)
constexpr std::uint32_t kObjectC1Byte = 0x548;             // byte
constexpr std::uint32_t kObjectPitch = 0x1130;             // float
constexpr std::uint32_t kObjectPitchHandBack = 0x1194;     // 32-bit
constexpr std::uint32_t kObjectKickDuration = 0x1260;      // float, D
constexpr std::uint32_t kObjectKickRemaining = 0x1264;     // float, R
constexpr std::uint32_t kObjectKickAmplitude = 0x1268;     // float, A

// ---- Everything above, for a check of the game's build ---------------------------
// Each fixed address Farsight relies on, with the bytes it reads or writes
// there (a routine counts with its first byte) and what the game has there.
struct FixedRange {
    std::uintptr_t address;
    std::uint32_t size;
    const char* what;
};
// The three calls Farsight redirects: each operand's E8 opcode is the byte
// before it. The crosshair call is redirected only when the settings ask
// Farsight to draw or hide the crosshair.
constexpr FixedRange kCallOperands[] = {
    {kAimApproachOperand, 4, "auto-aim approach call"},
    {kCameraPitchOperand, 4, "camera pitch call"},
    {kCrosshairOperand, 4, "crosshair draw call"},
};
constexpr FixedRange kRoutines[] = {
    {kCameraCondition, 1, "camera condition routine"},
    {kAltPitchCondition, 1, "alternative pitch condition routine"},
    {kAltBobCondition, 1, "alternative bob condition routine"},
    {kCameraPrepare, 1, "camera prepare routine"},
    {kRotationMatrix, 1, "rotation matrix routine"},
    {kTransformVector, 1, "vector transform routine"},
    {kCameraCompose, 1, "camera compose routine"},
    {kRetailCrosshair, 1, "game's crosshair routine"},
    {kCrosshairAllowed, 1, "crosshair allowed routine"},
    {kDrawLine, 1, "line draw routine"},
};
constexpr FixedRange kDataCells[] = {
    {kFrameTimeFactor, 4, "frame-time factor"},
    {kCameraWord1, 4, "camera word"},
    {kCameraWord2, 4, "camera word"},
    {kPitchLowerLimit, 4, "lower pitch limit"},
    {kPitchUpperLimit, 4, "upper pitch limit"},
    {kOffsetVector, 12, "camera offset vector"},
    {kArmVectorSpecial, sizeof(Vec4), "special-view arm vector"},
    {kArmVector, sizeof(Vec4), "arm vector"},
    {kPitchAxis, 12, "pitch axis"},
    {kViewFlag, 1, "view flag"},
    {kSpecialViewFlag1, 1, "special-view flag"},
    {kSpecialViewFlag2, 1, "special-view flag"},
    {kSpecialViewWord1, 4, "special-view word"},
    {kSpecialViewWord2, 4, "special-view word"},
    {kStateFlagF1, 1, "state flag F1"},
    {kStateFlagF2, 1, "state flag F2"},
    {kPlayerCell, 4, "player pointer"},
    {kCrosshairEnabled, 4, "crosshair switch"},
    {kCrosshairRotation, 4, "crosshair rotation"},
    {kCrosshairWord, 4, "crosshair word"},
    {kDrawStateByte, 1, "draw state byte"},
    {kDrawStateWord1, 4, "draw state word"},
    {kDrawStateWord2, 4, "draw state word"},
};

#undef HOST_CDECL
#undef HOST_THISCALL

} // namespace host::farsight
