// The one way a plug-in writes into code that may be running: the game's
// call sites and instructions, its import table, COM method tables. Each
// plug-in links its own copy, with its own lock.
//
// A thread that executes the instruction while it is being written runs the
// old instruction or the new one, or waits at a valid intermediate one; it
// never decodes a mix of old and new bytes.
#pragma once

#include "winapi/winapi.h"

#include <cstddef>
#include <cstdint>

namespace host {

struct InstructionWriteOptions {
    DWORD protection = PAGE_EXECUTE_READWRITE;
    // Import-table entries are flushed for the whole process, code for the
    // bytes written.
    bool flushWholeProcess = false;
    // Runs once the protection is open, before the first store: what a
    // thread taking the new code must already find is published here, and
    // nothing is published when the protection cannot be opened.
    void (*beforeStores)(void* context) = nullptr;
    void* context = nullptr;
};

// Replaces the `size` bytes at `instruction` with `bytes`.
//
// When the bytes that differ lie in one aligned 8-byte block they change in
// one locked 8-byte compare-exchange, whatever `instruction` is: a value in
// a table, an operand, a whole short instruction. Otherwise `instruction`
// must be the first byte of an instruction whose first two bytes share an
// 8-byte block; it is parked on a jump to itself while the rest is written
// (see the .cpp). A write that fits neither is refused.
//
// VirtualProtect opens [instruction, instruction + size) with
// `options.protection`; if that fails nothing is written. The old
// protection is put back and the instruction cache flushed afterwards. The
// whole sequence holds the module's code-write lock, so two threads writing
// one page never put back each other's protection wrongly.
bool WriteInstruction(std::uintptr_t instruction, const void* bytes, std::size_t size,
                      const InstructionWriteOptions& options = {});

// Overwrites a value that lies in one aligned 8-byte block (an operand or
// immediate, a table entry, a data cell) in one store, as WriteInstruction
// does; a value that crosses a block is refused, since it has no
// instruction start to park threads at.
bool WriteCodeValue(std::uintptr_t address, const void* bytes, std::size_t size,
                    const InstructionWriteOptions& options = {});

} // namespace host
