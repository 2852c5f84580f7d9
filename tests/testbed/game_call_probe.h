// Calls game code the way the game does (standin_game::CallLikeTheGame) and
// measures what the callee left on the stack, so a wrong `ret N` shows as a
// number instead of a crash later. A callee that loses EBX, ESI, EDI or EBP
// fails the test.
#pragma once

#include "testbed/game/register_marks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace game_call_probe {

struct Outcome {
    std::uint32_t result = 0;
    std::int32_t stackLeft = 0;   // bytes the callee did not remove
};

// `indirect`: call through the pointer at `target` (FF 15), else call `target`.
// `thisValue`: what ECX holds at the call (the object of a thiscall routine).
inline Outcome Call(std::uintptr_t target, bool indirect, const std::vector<std::uint32_t>& arguments,
                    std::uint32_t thisValue = 0)
{
    const standin_game::StrictCallOutcome outcome =
        standin_game::CallLikeTheGame(target, indirect, arguments, thisValue);
    EXPECT_TRUE(outcome.marksKept) << "the callee lost EBX, ESI, EDI or EBP";
    return {outcome.result, outcome.stackLeft};
}

} // namespace game_call_probe
