// A fresh stand-in game with its front end, and a Bindery whose module file
// lies in a scratch directory (so its bindings file does too), for the
// tests of the pages and the worker.
#pragma once

#include "bindery/bindings.h"
#include "bindery/bindings_file.h"
#include "bindery/module_handle.h"
#include "bindery/pages.h"
#include "bindery/torch.h"
#include "bindery/worker.h"
#include "testbed/game/front_end.h"
#include "testbed/game/standin_game.h"
#include "testbed/win/keyboard_control.h"
#include "testbed/win/standin_control.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace bindery_test {

// The entry of `page` named `name`, failing the test when there is none.
inline void* Entry(void* page, const std::string& name)
{
    void* entry = standin_game::EntryNamed(page, name);
    EXPECT_NE(entry, nullptr) << "no entry " << name;
    return entry;
}

class FrontEndWorld : public ::testing::Test {
protected:
    void SetUp() override
    {
        standin::Reset();
        standin_game::Build();
        ResetBindingsModel();
        ResetBindingsPath();
        ResetTorchState();
        ResetWorkerState();
        ResetPagesState();
        static bool lockReady = false;
        if (!lockReady) {
            InitializeCriticalSection(&bindingsLock);
            lockReady = true;
        }
        module_ = reinterpret_cast<HMODULE>(0x1F000000);
        standin::SetModuleFileName(module_, dir_.File("Bindery.asi"));
        binderyModule = module_;
    }
    void TearDown() override
    {
        // Stops a paced worker before the state it uses is cleared.
        standin::Reset();
        binderyModule = nullptr;
        ResetBindingsPath();
        ResetBindingsModel();
        ResetTorchState();
        ResetWorkerState();
        ResetPagesState();
    }

    std::string IniPath() const { return dir_.File("Bindery.ini"); }
    bool IniExists() const { return std::filesystem::exists(IniPath()); }
    std::string ReadIni() const { return FileBytes(IniPath()); }
    // The binding line of `index` without its line end, "" when none.
    std::string IniLine(int index) const
    {
        const std::string text = ReadIni();
        const std::string prefix = "\r\n" + std::to_string(index) + "=";
        const std::size_t at = text.find(prefix);
        if (at == std::string::npos)
            return "";
        const std::size_t end = text.find("\r\n", at + 2);
        return text.substr(at + 2, end - at - 2);
    }

    TempDir dir_;
    HMODULE module_ = nullptr;
};

} // namespace bindery_test
