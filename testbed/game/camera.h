// The stand-in game's camera, auto-aim and crosshair: the three callers with
// their calls, the game routines those calls reach as built, the routines the
// camera and crosshair code uses, and the data cells around them.
//
// Callers (machine code at fixed addresses; a test runs them through the
// Run* functions):
// - the camera update puts the object in ECX, pushes five arguments (out2,
//   base, a third the game fills with kCameraThirdArgument, frame, out) and
//   calls at 0x5B0510 (operand 0x5B0511); then it measures its stack and
//   checks EBX, ESI, EDI and EBP;
// - the aim step pushes its five arguments (angle, delta, target, rate,
//   snap) and calls at 0x513DEA (operand 0x513DEB), removing them itself
//   afterwards, and measures its stack and checks the same registers;
// - the HUD calls at 0x5455E6 (operand 0x5455E7) with no arguments, and
//   checks the same; as built the call reaches the game's crosshair 0x53F7A0.
// Each caller puts a sentinel in EBX, ESI, EDI and EBP before its call.
// The game keeps its stack only 4-byte aligned: every caller makes its call
// with ESP 4 bytes off a 16-byte boundary, as the real game may.
//
// Build() lays the code and puts every cell of this area back to the start
// state described at each cell below. The player cell 0x789490 belongs to the
// player area (null after Build); tests point it at an Actor themselves.
#pragma once

#include "testbed/game/standin_game.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace standin_game::camera {

// ---- Code --------------------------------------------------------------------------
constexpr std::uintptr_t kCameraUpdateRoutine = 0x5B04C0;
constexpr std::uintptr_t kCameraPitchCall = 0x5B0510;
constexpr std::uintptr_t kCameraPitchOperand = 0x5B0511;
constexpr std::uintptr_t kGameCameraPitch = 0x5B0600;   // what the call reaches as built
constexpr std::uint32_t kCameraThirdArgument = 0x7E57AB1E;

constexpr std::uintptr_t kAimStepRoutine = 0x513DB0;
constexpr std::uintptr_t kAimApproachCall = 0x513DEA;
constexpr std::uintptr_t kAimApproachOperand = 0x513DEB;
constexpr std::uintptr_t kGameAimApproach = 0x513E40;   // what the call reaches as built

constexpr std::uintptr_t kHudRoutine = 0x5455A0;
constexpr std::uintptr_t kCrosshairCall = 0x5455E6;
constexpr std::uintptr_t kCrosshairOperand = 0x5455E7;

// Routines the plug-in calls (each a 5-byte jump to the stand-in).
constexpr std::uintptr_t kCameraCondition = 0x515260;    // cdecl (object) -> byte
constexpr std::uintptr_t kAltPitchCondition = 0x598150;  // thiscall object () -> byte
constexpr std::uintptr_t kAltBobCondition = 0x42E11D;    // thiscall object () -> byte
constexpr std::uintptr_t kCameraPrepare = 0x5AF950;      // thiscall object (base, frame, 0)
constexpr std::uintptr_t kRotationMatrix = 0x57E440;     // thiscall matrix (axis, degrees)
constexpr std::uintptr_t kTransformVector = 0x580390;    // thiscall result (input, matrix)
constexpr std::uintptr_t kCameraCompose = 0x60D800;      // cdecl (out, base, arm)
constexpr std::uintptr_t kRetailCrosshair = 0x53F7A0;    // cdecl ()
constexpr std::uintptr_t kCrosshairAllowed = 0x599290;   // thiscall player () -> byte
constexpr std::uintptr_t kDrawLine = 0x60AF80;           // cdecl (4 floats, 5 words)

// ---- Data cells (start state after Build) --------------------------------------------
constexpr std::uintptr_t kFrameTimeFactor = 0x6ECE68;    // float 1/60
constexpr std::uintptr_t kCameraWord1 = 0x6CE0DC;        // 0x11111111
constexpr std::uintptr_t kCameraWord2 = 0x6CE0E0;        // 0x22222222
constexpr std::uintptr_t kPitchLowerLimit = 0x699188;    // float -29.0
constexpr std::uintptr_t kPitchUpperLimit = 0x69918C;    // float 42.0
constexpr std::uintptr_t kOffsetVector = 0x76F840;       // (9, 9, 9, 1)
constexpr std::uintptr_t kArmVectorSpecial = 0x76F820;   // (0, 0.2, -0.8, 0)
constexpr std::uintptr_t kArmVector = 0x76F830;          // (0, 0.3, -1.5, 0)
constexpr std::uintptr_t kPitchAxis = 0x6B3218;          // (1, 0, 0, 0)
constexpr std::uintptr_t kViewFlag = 0x789819;           // byte 1 (no special view)
constexpr std::uintptr_t kSpecialViewFlag1 = 0x76F4FD;   // byte 0
constexpr std::uintptr_t kSpecialViewFlag2 = 0x76F4FE;   // byte 0
constexpr std::uintptr_t kSpecialViewWord1 = 0x76F244;   // 0x44444444
constexpr std::uintptr_t kSpecialViewWord2 = 0x76F24C;   // 0x55555555
constexpr std::uintptr_t kStateFlagF1 = 0x75B348;        // byte 0
constexpr std::uintptr_t kStateFlagF2 = 0x76F860;        // byte 0
constexpr std::uintptr_t kPlayerCell = 0x789490;         // the player area's
constexpr std::uintptr_t kCrosshairEnabled = 0x76DECC;   // 1
constexpr std::uintptr_t kCrosshairRotation = 0x76DEE0;  // float 0.75
constexpr std::uintptr_t kCrosshairWord = 0x75B124;      // 0x00C0FFEE
constexpr std::uintptr_t kDrawStateByte = 0x79D0E4;      // byte 1
constexpr std::uintptr_t kDrawStateWord1 = 0x79D0E8;     // 0x66666666
constexpr std::uintptr_t kDrawStateWord2 = 0x79D0EC;     // 0x77777777

struct Vec4 {
    float x;
    float y;
    float z;
    float w;
};
struct Matrix {
    float m[16];
};

float ReadFloat(std::uintptr_t address);
void WriteFloat(std::uintptr_t address, float value);
Vec4 ReadVec4(std::uintptr_t address);
void WriteVec4(std::uintptr_t address, const Vec4& value);
std::uint8_t ReadByte(std::uintptr_t address);
void WriteByte(std::uintptr_t address, std::uint8_t value);

// ---- Game objects ----------------------------------------------------------------------
// An actor as the camera and crosshair code read it; zeroed except +0xB8,
// which points at the actor's own bob record. Lives where the test puts it,
// as the game's heap objects live outside the image.
constexpr std::uint32_t kBobRecordField = 0xB8;
constexpr std::uint32_t kBobA = 0x70;            // float in the bob record
constexpr std::uint32_t kBobB = 0x78;            // float in the bob record
constexpr std::uint32_t kState = 0x3BC;          // int32 S
constexpr std::uint32_t kSubState = 0x3C8;       // int32 T
constexpr std::uint32_t kMoveX = 0x490;          // float
constexpr std::uint32_t kMoveY = 0x494;          // float
constexpr std::uint32_t kLookX = 0x4A0;          // float
constexpr std::uint32_t kLookY = 0x4A4;          // float, the pitch input
constexpr std::uint32_t kSpecialView = 0x4D0;    // flag (byte or word)
constexpr std::uint32_t kC1Byte = 0x548;         // byte
constexpr std::uint32_t kPitch = 0x1130;         // float
constexpr std::uint32_t kPitchHandBack = 0x1194; // word
constexpr std::uint32_t kKickDuration = 0x1260;  // float D
constexpr std::uint32_t kKickRemaining = 0x1264; // float R
constexpr std::uint32_t kKickAmplitude = 0x1268; // float A

struct Actor {
    alignas(16) std::uint8_t body[0x1300];
    alignas(16) std::uint8_t bob[0x80];

    Actor();
    Actor(const Actor&) = delete;
    Actor& operator=(const Actor&) = delete;

    template <typename T>
    void Set(std::uint32_t offset, T value) { std::memcpy(body + offset, &value, sizeof value); }
    template <typename T>
    T Get(std::uint32_t offset) const
    {
        T value;
        std::memcpy(&value, body + offset, sizeof value);
        return value;
    }
    void SetBob(float a, float b);
    void DropBobRecord();   // +0xB8 null
    std::uintptr_t Address() const { return reinterpret_cast<std::uintptr_t>(body); }
};

// ---- Running the callers --------------------------------------------------------------
struct CallerReport {
    std::uint32_t returned = 0;        // EAX after the call
    std::int32_t stackDifference = 0;  // ESP after the call minus what the convention leaves; 0 = balanced
    bool registersKept = false;        // EBX, ESI, EDI and EBP as before the call
};
CallerReport RunCameraUpdate(Actor& object, Vec4* out2, const Vec4* base, Matrix* frame, Vec4* out);
CallerReport RunAimStep(float* angle, float* delta, float target, float rate, float snapThreshold);
CallerReport RunHud();

// ---- What the game routines answer --------------------------------------------------
// Non-zero answers come back as the given byte in AL with the rest of EAX
// holding garbage, as a game routine returning a byte may leave it.
struct Answers {
    std::uint8_t cameraCondition = 0;     // B1, 0x515260
    std::uint8_t altPitchCondition = 0;   // B2, 0x598150
    std::uint8_t altBobCondition = 0;     // B3, 0x42E11D
    std::uint8_t crosshairAllowed = 1;    // 0x599290
};
void SetAnswers(const Answers& answers);
// Something the game does to the object inside its camera prepare routine
// 0x5AF950 (after noting the call); none after Build.
void SetPrepareAction(std::function<void(Actor& object)> action);

// ---- What reached the game routines (cleared by Build) ---------------------------------
// Every call in order, by name: "camera condition", "alt pitch condition",
// "alt bob condition", "camera prepare", "rotation", "transform", "compose",
// "retail crosshair", "crosshair allowed", "draw line", "game camera pitch",
// "game aim approach".
std::vector<std::string> Calls();
void ClearCalls();

struct ObjectCall {
    std::uintptr_t object;
};
std::vector<ObjectCall> ConditionCalls();      // B1, B2, B3 and crosshair-allowed calls, in order

struct PrepareCall {
    std::uintptr_t object;
    std::uintptr_t base;
    std::uintptr_t frame;
    std::uint32_t third;
};
std::vector<PrepareCall> PrepareCalls();

struct RotationCall {
    std::uintptr_t matrix;
    std::uintptr_t axis;
    float degrees;
    Matrix handedOver;   // the matrix as it was when the call came
};
std::vector<RotationCall> RotationCalls();

struct TransformCall {
    std::uintptr_t result;
    std::uintptr_t input;
    std::uintptr_t matrix;
    Vec4 inputValue;
    Matrix matrixValue;
};
std::vector<TransformCall> TransformCalls();

struct ComposeCall {
    std::uintptr_t out;
    std::uintptr_t base;
    Vec4 arm;
};
std::vector<ComposeCall> ComposeCalls();

struct LineCall {
    float x1, y1, x2, y2;
    std::int32_t red, green, blue, alpha, flag;
    // The draw state while the line was drawn.
    std::uint8_t stateByte;
    std::uint32_t stateWord1;
    std::uint32_t stateWord2;
};
std::vector<LineCall> LineCalls();

// The rotation cell's bits at each call of the game's crosshair.
std::vector<std::uint32_t> RetailCrosshairRotations();

struct GameCameraPitchCall {
    std::uintptr_t object, out2, base;
    std::uint32_t third;
    std::uintptr_t frame, out;
};
std::vector<GameCameraPitchCall> GameCameraPitchCalls();

struct GameAimCall {
    std::uintptr_t angle, delta;
    float target, rate, snapThreshold;
};
std::vector<GameAimCall> GameAimCalls();

// ---- The game's own matrix work ---------------------------------------------------------
// Row vectors times matrices: v' = v M. The rotation about a unit axis
// (x, y, z) by an angle in degrees is the usual one with m[15] = 1 and zeros
// in the rest of the last row and column; for the axis (1, 0, 0) it turns
// (0, 0, 1) to (0, -sin, cos).
Vec4 Transform(const Vec4& v, const Matrix& m);
Matrix Rotation(const Vec4& axis, float degrees);
Matrix Identity();

} // namespace standin_game::camera
