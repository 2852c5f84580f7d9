// Steps the two camera routines share.
#pragma once

#include "host/farsight.h"

#include <cstdint>

namespace camera_common {

using host::farsight::Matrix;
using host::farsight::Vec4;

// Zeroes the two camera words and puts (x, y, z) into the offset vector.
void ResetCameraCells(float x, float y, float z);
void WriteOffset(float x, float y, float z);

Vec4 ReadVec4(std::uintptr_t address);

// The game's view flag 0x789819 is clear: with the object's own flag set
// (read as each camera reads it), the special view.
bool ViewFlagClear();

// The special view's arm: zeroes its two words, then takes the 0x76F820 arm
// when both special-view flags are set (answers true), else sets the first
// flag and takes the ordinary arm (answers false).
bool SpecialViewArm(Vec4& arm);

// The floats a and b of the record the object points to at +0xB8; both 0
// when the object has no record.
void BobInputs(const void* object, float& a, float& b);

// The bob arm (0, height, -0.001, 0); each camera computes its own height.
Vec4 BobArm(float height);

// Rotates the arm by `pitch` about the game's pitch axis, then by `frame`,
// and has the game compose `out` from `base` and the arm.
void RotateAndCompose(Vec4& arm, float pitch, const Matrix* frame, Vec4* out, const Vec4* base);

std::int32_t State(const void* object);
std::int32_t SubState(const void* object);

} // namespace camera_common
