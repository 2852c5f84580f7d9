#include "host/instruction_write.h"

#include "host/code_writes.h"

#include <cstring>

namespace host {
namespace {

constexpr std::uintptr_t kBlockSize = 8;
constexpr std::uint8_t kJumpToSelf[2] = {0xEB, 0xFE};

// Held from opening the protection to putting it back. A system lock
// rather than the C++ runtime's, taken and released without a guard
// object: nothing here throws, and Stainward then links neither
// a thread library nor the exception runtime.
SRWLOCK codeWriteLock = SRWLOCK_INIT;

std::uintptr_t BlockOf(std::uintptr_t address)
{
    return address & ~(kBlockSize - 1);
}

bool InOneBlock(std::uintptr_t first, std::uintptr_t last)
{
    return BlockOf(first) == BlockOf(last);
}

// Stores `size` bytes that lie in one aligned 8-byte block with a single
// locked compare-exchange of the whole block (cmpxchg8b), so any reader of
// the block sees all of them old or all of them new. The loop only repeats
// when another writer changed a neighbouring byte of the block meanwhile.
void StoreInBlock(std::uintptr_t address, const std::uint8_t* bytes, std::size_t size)
{
    // The block's alignment, told to the compiler: an i386 uint64_t is only
    // 4-aligned by default, and the store must be one 8-byte access.
    struct alignas(8) Block {
        std::uint64_t value;
    };
    const std::uintptr_t blockAddress = BlockOf(address);
    Block* block = reinterpret_cast<Block*>(blockAddress);
    std::uint64_t expected = __atomic_load_n(&block->value, __ATOMIC_ACQUIRE);
    for (;;) {
        std::uint64_t desired = expected;
        std::memcpy(reinterpret_cast<std::uint8_t*>(&desired) + (address - blockAddress), bytes,
                    size);
        if (__atomic_compare_exchange_n(&block->value, &expected, desired, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_SEQ_CST))
            return;
    }
}

// The bytes that change, as [first, last] indices; false when none does.
bool ChangedSpan(std::uintptr_t instruction, const std::uint8_t* bytes, std::size_t size,
                 std::size_t* first, std::size_t* last)
{
    const auto* current = reinterpret_cast<const volatile std::uint8_t*>(instruction);
    bool any = false;
    for (std::size_t i = 0; i < size; ++i) {
        if (current[i] == bytes[i])
            continue;
        if (!any)
            *first = i;
        *last = i;
        any = true;
    }
    return any;
}

enum class Plan { Refuse, Nothing, OneBlock, ParkAndWrite };

Plan PlanWrite(std::uintptr_t instruction, const std::uint8_t* bytes, std::size_t size,
               std::size_t* first, std::size_t* last)
{
    if (instruction == 0 || bytes == nullptr || size == 0 || instruction + size < instruction ||
        !IsReadable(instruction, size))
        return Plan::Refuse;
    if (!ChangedSpan(instruction, bytes, size, first, last))
        return Plan::Nothing;
    if (InOneBlock(instruction + *first, instruction + *last))
        return Plan::OneBlock;
    // The jump to itself covers the instruction's first two bytes and must
    // appear in one store.
    return InOneBlock(instruction, instruction + 1) ? Plan::ParkAndWrite : Plan::Refuse;
}

// An instruction longer than one block cannot change in one store. Every
// state a thread can meet is a whole instruction:
//   1. its first two bytes become EB FE, a jump to itself: a thread that
//      arrives now waits there;
//   2. every processor serialises (FlushProcessWriteBuffers interrupts each
//      one), so none is still part-way through decoding the old bytes;
//   3. the bytes after the first two take their new values, unseen behind
//      the jump;
//   4. every processor serialises again, so none can still hold the old
//      tail;
//   5. the first two bytes take their new values in one store, releasing
//      any waiting thread into the whole new instruction;
//   6. every processor serialises once more before the lock is let go.
void ParkAndWrite(std::uintptr_t instruction, const std::uint8_t* bytes, std::size_t size)
{
    StoreInBlock(instruction, kJumpToSelf, sizeof kJumpToSelf);
    FlushProcessWriteBuffers();
    auto* tail = reinterpret_cast<volatile std::uint8_t*>(instruction);
    for (std::size_t i = sizeof kJumpToSelf; i < size; ++i)
        tail[i] = bytes[i];
    FlushProcessWriteBuffers();
    StoreInBlock(instruction, bytes, sizeof kJumpToSelf);
    FlushProcessWriteBuffers();
}

// WriteInstruction with the code-write lock held.
bool WriteInstructionLocked(std::uintptr_t instruction, const std::uint8_t* newBytes,
                            std::size_t size, const InstructionWriteOptions& options)
{
    std::size_t first = 0, last = 0;
    const Plan plan = PlanWrite(instruction, newBytes, size, &first, &last);
    if (plan == Plan::Refuse)
        return false;

    DWORD oldProtection = 0;
    if (!VirtualProtect(reinterpret_cast<LPVOID>(instruction), size, options.protection,
                        &oldProtection))
        return false;
    if (options.beforeStores)
        options.beforeStores(options.context);
    if (plan == Plan::OneBlock) {
        // Every byte of the write that lies in that block goes in, not only
        // those that differed when planned: a byte another writer changed
        // since then must not be left behind to form a mixed value.
        const std::uintptr_t block = BlockOf(instruction + first);
        const std::uintptr_t from = instruction > block ? instruction : block;
        const std::uintptr_t to = instruction + size < block + kBlockSize ? instruction + size : block + kBlockSize;
        StoreInBlock(from, newBytes + (from - instruction), to - from);
    }
    else if (plan == Plan::ParkAndWrite)
        ParkAndWrite(instruction, newBytes, size);

    // The bytes are written; a failure to put the protection back changes
    // nothing about them.
    DWORD ignored = 0;
    VirtualProtect(reinterpret_cast<LPVOID>(instruction), size, oldProtection, &ignored);
    if (options.flushWholeProcess)
        FlushInstructionCache(GetCurrentProcess(), nullptr, 0);
    else
        FlushInstructionCache(GetCurrentProcess(), reinterpret_cast<LPCVOID>(instruction), size);
    return true;
}

} // namespace

bool WriteInstruction(std::uintptr_t instruction, const void* bytes, std::size_t size,
                      const InstructionWriteOptions& options)
{
    AcquireSRWLockExclusive(&codeWriteLock);
    const bool written =
        WriteInstructionLocked(instruction, static_cast<const std::uint8_t*>(bytes), size, options);
    ReleaseSRWLockExclusive(&codeWriteLock);
    return written;
}

bool WriteCodeValue(std::uintptr_t address, const void* bytes, std::size_t size,
                    const InstructionWriteOptions& options)
{
    if (size == 0 || address + size < address || !InOneBlock(address, address + size - 1))
        return false;
    return WriteInstruction(address, bytes, size, options);
}

} // namespace host
