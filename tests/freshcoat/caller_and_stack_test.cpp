// Caller offsets and stack text, built at the product's optimisation level:
// the frames walked are those the optimiser leaves.
#include "freshcoat/core/diagnostics.h"

#include "fake_pe_image.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/standin_control.h"

#include <gtest/gtest.h>
#include <xbyak/xbyak.h>

#include <array>
#include <string>
#include <vector>

namespace {

using standin_game::kImageBase;
using standin_game::kSizeOfImage;

// The last bytes of the game's code section, which the game leaves empty.
constexpr std::uintptr_t kThunkAddress = 0x637F00;
constexpr std::size_t kThunkRoom = 0x40;

std::uint32_t observedOffset = 0xFFFFFFFF;
std::string observedStack;

__attribute__((noinline)) void OffsetHook()
{
    observedOffset = CallerHostOffset();
}

__attribute__((noinline)) void StackHook()
{
    observedStack = StackText();
}

// Lays game code at kThunkAddress that calls `hook` (keeping the stack
// aligned as the compiler expects) and returns the address the hook returns
// to inside the game.
std::uintptr_t LayGameCallTo(void (*hook)())
{
    std::array<std::uint8_t, kThunkRoom> buffer{};
    Xbyak::CodeGenerator code(buffer.size(), buffer.data());
    code.sub(code.esp, 12);
    code.mov(code.eax, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(hook)));
    code.call(code.eax);
    const std::size_t returnOffset = code.getSize();
    code.add(code.esp, 12);
    code.ret();

    const auto room = standin_game::ReadBytes(kThunkAddress, kThunkRoom);
    EXPECT_EQ(room, std::vector<std::uint8_t>(kThunkRoom, 0)) << "the game uses the thunk's room";
    standin_game::WriteBytes(kThunkAddress,
                             std::vector<std::uint8_t>(code.getCode(), code.getCode() + code.getSize()));
    return kThunkAddress + returnOffset;
}

void RunGameCall()
{
    reinterpret_cast<void (*)()>(kThunkAddress)();
}

class CallerAndStackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        SetHostImageRange(kImageBase, kSizeOfImage);
    }
};

TEST_F(CallerAndStackTest, CallerOffsetIsTheGamesReturnAddressInsideTheImage)
{
    const std::uintptr_t returnAddress = LayGameCallTo(&OffsetHook);
    const std::uint32_t offset = static_cast<std::uint32_t>(returnAddress - kImageBase);

    RunGameCall();
    EXPECT_EQ(observedOffset, offset);

    // Called from outside the image.
    OffsetHook();
    EXPECT_EQ(observedOffset, 0u);

    struct Range {
        std::uintptr_t base;
        std::uint32_t size;
        std::uint32_t expected;
    };
    const Range ranges[] = {
        {kImageBase, 0, 0},
        {0, kSizeOfImage, 0},
        {kImageBase, offset, 0},          // ends right at the return address
        {kImageBase, offset + 1, offset}, // the return address is its last byte
        {returnAddress, 0x1000, 0},       // offset 0 reads as unknown
        {returnAddress + 1, 0x1000, 0},   // starts above it
    };
    for (const Range& r : ranges) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.base << "+" << r.size);
        SetHostImageRange(r.base, r.size);
        observedOffset = 0xFFFFFFFF;
        RunGameCall();
        EXPECT_EQ(observedOffset, r.expected);
    }
}

TEST_F(CallerAndStackTest, FrameTextInTheGame)
{
    EXPECT_EQ(FrameText(kImageBase), "Corvelle.exe");
    EXPECT_EQ(FrameText(0x4CE322), "Corvelle.exe+0xce322");
    EXPECT_EQ(FrameText(kImageBase + 1), "Corvelle.exe+0x1");
    EXPECT_EQ(FrameText(kImageBase + kSizeOfImage - 1), "Corvelle.exe+0x39ffff");
    EXPECT_EQ(FrameText(0x1234), "0x1234");
    EXPECT_EQ(FrameText(0xABC), "0xabc");
}

TEST_F(CallerAndStackTest, FrameTextTakesTheFileNameAfterTheLastSeparator)
{
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {
        {"C:\\Games\\Corvelle\\scripts\\Freshcoat.asi", "Freshcoat.asi"},
        {"/opt/corvelle/scripts/Bindery.asi", "Bindery.asi"},
        {"C:\\Games/Corvelle\\scripts/Farsight.asi", "Farsight.asi"},
        {"Stainward.dll", "Stainward.dll"},
        {"C:\\Games\\", ""},
    };
    FakePeImage image;
    const HMODULE module = image.Module();
    // The module reaches one page past its SizeOfImage.
    standin::RegisterModule(module, "Module.dll", image.Base(), image.Base() + FakePeImage::kSize + 0x800,
                            nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        standin::SetModuleFileName(module, c.path);
        const std::string name = c.name;
        EXPECT_EQ(FrameText(image.Base()), name);
        EXPECT_EQ(FrameText(image.Base() + 0x123), name + "+0x123");
        EXPECT_EQ(FrameText(image.Base() + FakePeImage::kSize - 1), name + "+0x3fff");
        EXPECT_EQ(FrameText(image.Base() + FakePeImage::kSize), name);
    }
    standin::UnregisterModule(module);
}

TEST_F(CallerAndStackTest, FrameTextGivesOnlyTheNameWhenTheHeadersCannotBeTrusted)
{
    struct Case {
        const char* what;
        std::uint32_t rva;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"no MZ", 0, 0x00905A4E},
        {"NT headers in the inaccessible page", 0x3C, FakePeImage::kSize},
        {"no PE signature", FakePeImage::kNtHeaders, 0x00014550},
        {"SizeOfImage 0", FakePeImage::kNtHeaders + 0x50, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePeImage image;
        image.WriteDword(c.rva, c.value);
        standin::RegisterModule(image.Module(), "C:\\Mods\\Broken.asi", image.Base(),
                                image.Base() + FakePeImage::kSize, nullptr);
        EXPECT_EQ(FrameText(image.Base() + 0x200), "Broken.asi");
        standin::UnregisterModule(image.Module());
    }

    // An unreadable page inside SizeOfImage is no damage: images protected
    // against copying have them.
    FakePeImage image;
    image.WriteDword(FakePeImage::kNtHeaders + 0x50, FakePeImage::kSize + 0x100);
    standin::RegisterModule(image.Module(), "C:\\Mods\\Guarded.asi", image.Base(),
                            image.Base() + FakePeImage::kSize, nullptr);
    EXPECT_EQ(FrameText(image.Base() + 0x200), "Guarded.asi+0x200");
    standin::UnregisterModule(image.Module());
}

TEST_F(CallerAndStackTest, StackTextListsFourFramesInnermostFirst)
{
    const std::uintptr_t returnAddress = LayGameCallTo(&StackHook);
    // This test's own code: the module of the test program, named alone.
    const std::string testProgram = FrameText(reinterpret_cast<std::uintptr_t>(&StackHook));
    ASSERT_FALSE(testProgram.empty());
    ASSERT_NE(testProgram.substr(0, 2), "0x");

    RunGameCall();

    // The hook, the game code that called it, then the callers of the game
    // code (this test and the test framework).
    const std::string expected = ", stack=" + testProgram + " <- " + FrameText(returnAddress) + " <- " +
                                 testProgram + " <- " + testProgram;
    EXPECT_EQ(observedStack, expected);
    EXPECT_EQ(FrameText(returnAddress),
              HostAddressText(static_cast<std::uint32_t>(returnAddress - kImageBase)));
}

} // namespace
