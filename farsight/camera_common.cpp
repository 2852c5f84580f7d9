/*
 * Holds the steps both cameras share: writing the game's camera words and offset vector, reading
 * vectors and object fields, choosing the special-view arm and building the bob arm. It also
 * rotates an arm by a pitch and then a frame before the game composes the camera. Every access
 * goes to fixed game addresses through host_memory.
 */
#include "farsight/camera_common.h"

#include "farsight/host_memory.h"

using namespace farsight_memory;
namespace hf = host::farsight;

namespace camera_common {

void WriteOffset(float x, float y, float z)
{
    Write<float>(hf::kOffsetVector, x);
    // The offset vector's three floats lie 4 bytes apart.
    Write<float>(hf::kOffsetVector + 4, y);
    Write<float>(hf::kOffsetVector + 8, z);
}

void ResetCameraCells(float x, float y, float z)
{
    Write<std::uint32_t>(hf::kCameraWord1, 0);
    Write<std::uint32_t>(hf::kCameraWord2, 0);
    WriteOffset(x, y, z);
}

Vec4 ReadVec4(std::uintptr_t address)
{
    return Read<Vec4>(address);
}

bool ViewFlagClear()
{
    return Read<std::uint8_t>(hf::kViewFlag) == 0;
}

bool SpecialViewArm(Vec4& arm)
{
    // Both words are zeroed on every call, whichever arm results.
    Write<std::uint32_t>(hf::kSpecialViewWord1, 0);
    Write<std::uint32_t>(hf::kSpecialViewWord2, 0);
    if (Read<std::uint8_t>(hf::kSpecialViewFlag1) != 0 && Read<std::uint8_t>(hf::kSpecialViewFlag2) != 0) {
        arm = ReadVec4(hf::kArmVectorSpecial);
        return true;
    }
    // Once the first flag is set here, only the second flag decides on a later call.
    Write<std::uint8_t>(hf::kSpecialViewFlag1, 1);
    arm = ReadVec4(hf::kArmVector);
    return false;
}

void BobInputs(const void* object, float& a, float& b)
{
    const std::uintptr_t record = Read<std::uintptr_t>(At(object, hf::kObjectBobRecord));
    a = 0.0f;
    b = 0.0f;
    // A null record leaves both inputs at 0, so sin(0) gives a flat bob in either camera.
    if (record == 0)
        return;
    a = Read<float>(record + hf::kBobRecordA);
    b = Read<float>(record + hf::kBobRecordB);
}

Vec4 BobArm(float height)
{
    return Vec4{0.0f, height, -0.001f, 0.0f};
}

void RotateAndCompose(Vec4& arm, float pitch, const Matrix* frame, Vec4* out, const Vec4* base)
{
    alignas(16) Matrix rotation{};
    // The last element is set to 1 before the game fills the rotation; the rest starts zeroed.
    rotation.m[15] = 1.0f;
    HostFunction<hf::RotationMatrixFn>(hf::kRotationMatrix)(
        &rotation, reinterpret_cast<const void*>(hf::kPitchAxis), pitch);
    const auto transform = HostFunction<hf::TransformVectorFn>(hf::kTransformVector);
    // Pitch first, then the frame, each in place in arm; swapping them changes the result.
    transform(&arm, &arm, &rotation);
    transform(&arm, &arm, frame);
    HostFunction<hf::CameraComposeFn>(hf::kCameraCompose)(out, base, &arm);
}

std::int32_t State(const void* object)
{
    return Read<std::int32_t>(At(object, hf::kObjectState));
}

std::int32_t SubState(const void* object)
{
    return Read<std::int32_t>(At(object, hf::kObjectSubState));
}

} // namespace camera_common
