// The game's binding table for Bindery's unit tests: direct access to its
// bytes in the stand-in image, the defaults of the 33 managed actions as the
// game ships them, and fixtures that start each test with a fresh image and
// an empty model (and, for the bindings file, a module in a scratch
// directory).
#pragma once

#include "bindery/bindings.h"
#include "bindery/bindings_file.h"
#include "bindery/module_handle.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace bindery_test {

constexpr std::uintptr_t kTable = 0x76E1C8;
// Bytes around the table that tests watch: 64 before it, the 60 entries
// Bindery may touch, 4 entries beyond them and 64 more bytes.
constexpr std::size_t kGuard = 64;
constexpr std::size_t kAreaSize = kGuard + 64 * 4 + kGuard;

inline volatile std::uint8_t& HostByte(std::int32_t index)
{
    return *reinterpret_cast<volatile std::uint8_t*>(kTable + static_cast<std::uint32_t>(index) * 4);
}

inline std::size_t TableOffset(std::int32_t index)
{
    return kGuard + static_cast<std::size_t>(index) * 4;
}

// The table lies in the image's writable data, so it is read directly.
inline std::vector<std::uint8_t> SnapshotTableArea()
{
    const auto* begin = reinterpret_cast<const volatile std::uint8_t*>(kTable - kGuard);
    return std::vector<std::uint8_t>(begin, begin + kAreaSize);
}

// The game's own bindings of the managed actions (index, key code).
constexpr std::array<std::pair<std::int32_t, KeyCode>, 33> kDefaults = {{
    {0, 57}, {1, 46}, {2, 45}, {3, 19}, {4, 33}, {5, 33}, {7, 48}, {9, -34}, {11, 57},
    {12, 0}, {14, 15}, {17, 17}, {18, 31}, {19, 30}, {20, 32}, {21, 16}, {22, 18},
    {24, 1}, {25, -32}, {26, -34}, {28, 45}, {29, 42}, {31, -32}, {32, -32}, {38, 20},
    {39, 2}, {40, 3}, {41, 4}, {42, 5}, {45, 57}, {46, 47}, {48, 0}, {53, -34},
}};

inline void SetHostDefaults()
{
    for (const auto& [index, code] : kDefaults)
        HostByte(index) = static_cast<std::uint8_t>(code);
}

// Byte 0 of every managed entry.
inline void FillManagedEntries(std::uint8_t value)
{
    for (const auto& entry : kDefaults)
        HostByte(entry.first) = value;
}

class BindingTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        ResetBindingsModel();
        // A distinctive pattern in and around the table, so any byte written
        // by mistake shows.
        std::vector<std::uint8_t> pattern(kAreaSize);
        for (std::size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<std::uint8_t>(i * 7 + 3);
        standin_game::WriteBytes(kTable - kGuard, pattern);
    }
    void TearDown() override
    {
        ResetBindingsModel();
        standin::Reset();
    }
};

// The table fixture with Bindery's module file in a scratch directory, so
// its bindings file lies there too.
class BindingsFileFixture : public BindingTableTest {
protected:
    void SetUp() override
    {
        BindingTableTest::SetUp();
        module_ = reinterpret_cast<HMODULE>(0x1F000000);
        standin::SetModuleFileName(module_, dir_.File("Bindery.asi"));
        binderyModule = module_;
        ResetBindingsPath();
    }
    void TearDown() override
    {
        binderyModule = nullptr;
        ResetBindingsPath();
        BindingTableTest::TearDown();
    }

    TempDir dir_;
    HMODULE module_ = nullptr;
};

} // namespace bindery_test
