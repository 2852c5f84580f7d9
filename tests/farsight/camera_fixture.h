// The camera routines run through the game's camera update, with one actor
// and the vectors the game hands over.
#pragma once

#include "tests/farsight/farsight_fixture.h"

#include <cmath>
#include <ostream>

namespace farsight_test {

struct CameraRun {
    game::CallerReport report;
    game::Vec4 out;
    game::Vec4 out2;
};

class CameraTest : public FarsightTest {
protected:
    static constexpr game::Vec4 kOut2Sentinel{-7.0f, -7.0f, -7.0f, -7.0f};

    CameraRun Run(game::Actor& object)
    {
        CameraRun run{};
        run.out = game::Vec4{};
        run.out2 = kOut2Sentinel;
        run.report = game::RunCameraUpdate(object, &run.out2, &base, &frame, &run.out);
        return run;
    }
    CameraRun Run() { return Run(actor); }

    // The arm as Farsight handed it to the game's first transform (before any
    // rotation).
    static game::Vec4 ArmHandedOver()
    {
        const auto transforms = game::TransformCalls();
        return transforms.empty() ? game::Vec4{NAN, NAN, NAN, NAN} : transforms.front().inputValue;
    }
    static float PitchHandedOver()
    {
        const auto rotations = game::RotationCalls();
        return rotations.empty() ? NAN : rotations.back().degrees;
    }
    static game::Vec4 Offset() { return game::ReadVec4(game::kOffsetVector); }

    game::Actor actor;
    game::Vec4 base{1.0f, 2.0f, 3.0f, 1.0f};
    game::Matrix frame = game::Identity();
};

inline bool SameBits(const game::Vec4& a, const game::Vec4& b)
{
    return Bits(a.x) == Bits(b.x) && Bits(a.y) == Bits(b.y) && Bits(a.z) == Bits(b.z) && Bits(a.w) == Bits(b.w);
}

} // namespace farsight_test

namespace standin_game::camera {
inline std::ostream& operator<<(std::ostream& out, const Vec4& v)
{
    return out << "(" << v.x << ", " << v.y << ", " << v.z << ", " << v.w << ")";
}
} // namespace standin_game::camera
