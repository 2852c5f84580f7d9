// Page protection (VirtualProtect, VirtualQuery) and the instruction cache.
//
// VirtualProtect really changes the pages' protection with mprotect, so a
// write to code that was not unprotected faults as it does on Windows.
//
// What the layer knows of a page's protection, in order:
// 1. what it set itself or was told (NoteMappedRange), exactly as given,
//    as long as the page's real read/write access still agrees with it
//    (someone may have changed the page behind the layer's back);
// 2. otherwise the process's memory map (/proc/self/maps, which qemu-user
//    emulates for the guest). Only the read and write bits are trusted
//    there: qemu-user does not always report the execute bit (it shows the
//    code of shared objects as "r--"), so for a readable page of a loaded
//    object the execute bit comes from the object's program headers.
// A page missing from the memory map is unmapped ("free" to VirtualQuery).
//
// Deviations from Windows:
// - A size of 0 is refused with ERROR_INVALID_PARAMETER.
// - Any mapped pages may be changed in one call; Windows additionally
//   requires them to lie in one allocation.
// - PAGE_WRITECOPY maps to read/write; PAGE_GUARD, PAGE_NOCACHE and
//   PAGE_WRITECOMBINE are accepted, kept in what the layer reports, and have
//   no effect on the pages.
// - VirtualQuery reports every mapped page as committed (MEM_COMMIT, never
//   MEM_RESERVE). The allocation base is the registered module's handle, the
//   shared object's load base, or the start of the memory-map entry.
//   Inside a range the test bed answers for (SetMemoryRangeAnswer) the
//   answer stands instead, reserved pages included.

#include "testbed/win/standin_control.h"
#include "testbed/win/standin_internal.h"

#include <dlfcn.h>
#include <link.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Address arithmetic in 64 bits, so the last page's end (2^32) does not wrap.
using Address = std::uint64_t;

struct Mapping {
    Address begin = 0;
    Address end = 0;
    int prot = PROT_NONE;
    bool fileBacked = false;
};

struct Span {
    Address end = 0;
    DWORD protect = 0;
};

// A range whose pages the test bed describes itself.
struct RangeAnswer {
    Address begin = 0;
    Address end = 0;
    std::function<void(std::uintptr_t, MEMORY_BASIC_INFORMATION&)> query;
    std::function<void(std::uintptr_t, std::uintptr_t, DWORD)> changed;
};

struct MemoryState {
    std::mutex lock;
    std::map<Address, Span> known; // non-overlapping page ranges
    std::vector<standin::VirtualProtectCall> protectCalls;
    std::vector<standin::FlushCall> flushCalls;
    int failuresArmed = 0;
    std::vector<std::uintptr_t> failingAddresses;
    std::uintptr_t watchedAddress = 0;
    SIZE_T watchedSize = 0;
    std::vector<std::vector<std::uint8_t>> watchedStates;
    int writeBufferFlushes = 0;
    // Shared, so a call takes its own reference under the lock and runs the
    // hook outside it while the hook may be replaced.
    std::shared_ptr<const std::function<void(std::uintptr_t, SIZE_T)>> entryHook;
    std::shared_ptr<const RangeAnswer> rangeAnswer;
};

MemoryState& State()
{
    // Never destroyed (see standin_internal.h).
    static MemoryState& state = *new MemoryState;
    return state;
}

Address PageSize()
{
    static const Address size = static_cast<Address>(sysconf(_SC_PAGESIZE));
    return size;
}

Address PageOf(Address address)
{
    return address & ~(PageSize() - 1);
}

constexpr DWORD kModifiers = PAGE_GUARD | PAGE_NOCACHE | PAGE_WRITECOMBINE;

// PROT_* for a PAGE_* value; -1 when it is not one valid protection.
int ToProt(DWORD protect)
{
    switch (protect & ~kModifiers) {
    case PAGE_NOACCESS:
        return (protect & kModifiers) != 0 ? -1 : PROT_NONE;
    case PAGE_READONLY:
        return PROT_READ;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
        return PROT_READ | PROT_WRITE;
    case PAGE_EXECUTE:
        return PROT_EXEC;
    case PAGE_EXECUTE_READ:
        return PROT_READ | PROT_EXEC;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
        return PROT_READ | PROT_WRITE | PROT_EXEC;
    default:
        return -1;
    }
}

DWORD FromProt(int prot)
{
    const bool r = prot & PROT_READ, w = prot & PROT_WRITE, x = prot & PROT_EXEC;
    if (x)
        return w ? PAGE_EXECUTE_READWRITE : r ? PAGE_EXECUTE_READ : PAGE_EXECUTE;
    if (w)
        return PAGE_READWRITE;
    return r ? PAGE_READONLY : PAGE_NOACCESS;
}

bool SameAccess(int a, int b)
{
    constexpr int kTrusted = PROT_READ | PROT_WRITE;
    return (a & kTrusted) == (b & kTrusted);
}

bool ReadWholeFile(const char* path, std::string* text)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text->append(chunk, static_cast<std::size_t>(got));
    }
    close(fd);
    return true;
}

// The process's mappings, sorted by address. Empty if the map cannot be
// read, which makes every page look unmapped: the layer then refuses
// rather than guesses.
std::vector<Mapping> ReadMappings()
{
    std::vector<Mapping> mappings;
    std::string text;
    if (!ReadWholeFile("/proc/self/maps", &text))
        return mappings;
    std::size_t lineStart = 0;
    while (lineStart < text.size()) {
        std::size_t lineEnd = text.find('\n', lineStart);
        if (lineEnd == std::string::npos)
            lineEnd = text.size();
        const std::string line = text.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1;

        char* cursor = nullptr;
        Mapping mapping;
        mapping.begin = std::strtoull(line.c_str(), &cursor, 16);
        if (*cursor != '-')
            continue;
        mapping.end = std::strtoull(cursor + 1, &cursor, 16);
        if (*cursor != ' ' || mapping.end <= mapping.begin || std::strlen(cursor) < 5)
            continue;
        mapping.prot = (cursor[1] == 'r' ? PROT_READ : 0) | (cursor[2] == 'w' ? PROT_WRITE : 0) |
                       (cursor[3] == 'x' ? PROT_EXEC : 0);
        mapping.fileBacked = line.find(" /") != std::string::npos;
        mappings.push_back(mapping);
    }
    std::sort(mappings.begin(), mappings.end(),
              [](const Mapping& a, const Mapping& b) { return a.begin < b.begin; });
    return mappings;
}

const Mapping* MappingAt(const std::vector<Mapping>& mappings, Address address)
{
    auto it = std::upper_bound(mappings.begin(), mappings.end(), address,
                               [](Address a, const Mapping& m) { return a < m.begin; });
    if (it == mappings.begin())
        return nullptr;
    --it;
    return address < it->end ? &*it : nullptr;
}

// The first address at or after `address` that some mapping covers.
Address NextMapped(const std::vector<Mapping>& mappings, Address address)
{
    for (const Mapping& mapping : mappings)
        if (mapping.end > address)
            return std::max(mapping.begin, address);
    return Address(1) << 32;
}

bool RangeMapped(const std::vector<Mapping>& mappings, Address begin, Address end)
{
    Address at = begin;
    while (at < end) {
        const Mapping* mapping = MappingAt(mappings, at);
        if (mapping == nullptr)
            return false;
        at = mapping->end;
    }
    return true;
}

// The loadable segment of a shared object (or the executable) that holds
// `address`, in whole pages; `next` is where the next segment above starts.
struct SegmentSearch {
    Address address = 0;
    bool found = false;
    bool executable = false;
    Address end = 0;
    Address next = Address(1) << 32;
};

int VisitObject(dl_phdr_info* info, std::size_t, void* data)
{
    auto* search = static_cast<SegmentSearch*>(data);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || header.p_memsz == 0)
            continue;
        const Address begin = PageOf(Address(info->dlpi_addr) + header.p_vaddr);
        const Address end = PageOf(Address(info->dlpi_addr) + header.p_vaddr + header.p_memsz - 1) +
                            PageSize();
        if (begin <= search->address && search->address < end) {
            search->found = true;
            search->executable = (header.p_flags & PF_X) != 0;
            search->end = end;
        } else if (begin > search->address) {
            search->next = std::min(search->next, begin);
        }
    }
    return 0;
}

// The access of a mapped page as the memory map and the program headers
// tell it, and the end of the run of pages that share it.
int MappedProt(const Mapping& mapping, Address page, Address* runEnd)
{
    *runEnd = mapping.end;
    int prot = mapping.prot;
    if (!mapping.fileBacked || (prot & PROT_READ) == 0 || (prot & PROT_EXEC) != 0)
        return prot;
    SegmentSearch search;
    search.address = page;
    dl_iterate_phdr(VisitObject, &search);
    if (search.found) {
        *runEnd = std::min(*runEnd, search.end);
        if (search.executable)
            prot |= PROT_EXEC;
    } else {
        *runEnd = std::min(*runEnd, std::max(search.next, page + PageSize()));
    }
    return prot;
}

// ---- The layer's own knowledge (caller holds the state lock) -------------

void SplitAt(std::map<Address, Span>& known, Address at)
{
    auto it = known.upper_bound(at);
    if (it == known.begin())
        return;
    --it;
    if (it->first < at && at < it->second.end) {
        const Span tail = it->second;
        it->second.end = at;
        known[at] = tail;
    }
}

void Assign(std::map<Address, Span>& known, Address begin, Address end, DWORD protect)
{
    SplitAt(known, begin);
    SplitAt(known, end);
    known.erase(known.lower_bound(begin), known.lower_bound(end));
    known[begin] = {end, protect};
}

const Span* KnownSpanAt(const std::map<Address, Span>& known, Address address, Address* begin)
{
    auto it = known.upper_bound(address);
    if (it == known.begin())
        return nullptr;
    --it;
    if (address >= it->second.end)
        return nullptr;
    *begin = it->first;
    return &it->second;
}

// The protection of one mapped page and the end of the run of pages that
// certainly share it.
DWORD EffectiveProtection(const MemoryState& state, const Mapping& mapping, Address page,
                          Address* runEnd)
{
    Address mappedEnd = 0;
    const int prot = MappedProt(mapping, page, &mappedEnd);
    Address spanBegin = 0;
    if (const Span* span = KnownSpanAt(state.known, page, &spanBegin)) {
        *runEnd = std::min(span->end, mappedEnd);
        if (SameAccess(ToProt(span->protect), prot))
            return span->protect;
        return FromProt(prot);
    }
    auto next = state.known.upper_bound(page);
    *runEnd = next != state.known.end() ? std::min(next->first, mappedEnd) : mappedEnd;
    return FromProt(prot);
}

void Record(MemoryState& state, LPVOID address, SIZE_T size, DWORD newProtect, DWORD oldProtect,
            BOOL result)
{
    state.protectCalls.push_back(
        {reinterpret_cast<std::uintptr_t>(address), size, newProtect, oldProtect, result});
}

BOOL Fail(MemoryState& state, LPVOID address, SIZE_T size, DWORD newProtect, DWORD error)
{
    Record(state, address, size, newProtect, 0, FALSE);
    SetLastError(error);
    return FALSE;
}

// VirtualProtect of [first, end) inside an answered range: every page must
// be committed, as Windows refuses reserved and free pages.
BOOL ProtectAnswered(MemoryState& state, const RangeAnswer& answer, LPVOID address, SIZE_T size,
                     Address first, Address end, DWORD newProtect, int prot, PDWORD oldProtect)
{
    if (first < answer.begin || end > answer.end)
        return Fail(state, address, size, newProtect, ERROR_INVALID_ADDRESS);
    DWORD before = 0;
    for (Address at = first; at < end;) {
        MEMORY_BASIC_INFORMATION info{};
        answer.query(static_cast<std::uintptr_t>(at), info);
        const Address regionEnd = Address(reinterpret_cast<std::uintptr_t>(info.BaseAddress)) + info.RegionSize;
        if (info.State != MEM_COMMIT || regionEnd <= at)
            return Fail(state, address, size, newProtect, ERROR_INVALID_ADDRESS);
        if (at == first)
            before = info.Protect;
        at = regionEnd;
    }
    if (mprotect(reinterpret_cast<void*>(static_cast<std::uintptr_t>(first)),
                 static_cast<std::size_t>(end - first), prot) != 0)
        return Fail(state, address, size, newProtect, ERROR_INVALID_ADDRESS);
    answer.changed(static_cast<std::uintptr_t>(first), static_cast<std::uintptr_t>(end), newProtect);
    *oldProtect = before;
    Record(state, address, size, newProtect, before, TRUE);
    return TRUE;
}

} // namespace

BOOL WINAPI VirtualProtect(LPVOID address, SIZE_T size, DWORD newProtect, PDWORD oldProtect)
{
    MemoryState& state = State();
    // The entry hook runs without the lock, so another thread's call can
    // go through while this one is held in the hook.
    std::shared_ptr<const std::function<void(std::uintptr_t, SIZE_T)>> hook;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        hook = state.entryHook;
    }
    if (hook != nullptr && *hook)
        (*hook)(reinterpret_cast<std::uintptr_t>(address), size);
    // Reading the memory map allocates; Windows' VirtualProtect takes
    // nothing from the caller's heap.
    standin::RecordingScope layerAllocations;
    std::lock_guard<std::mutex> guard(state.lock);
    const int prot = ToProt(newProtect);
    if (oldProtect == nullptr)
        return Fail(state, address, size, newProtect, ERROR_NOACCESS);
    if (prot < 0 || size == 0)
        return Fail(state, address, size, newProtect, ERROR_INVALID_PARAMETER);
    if (state.failuresArmed > 0) {
        --state.failuresArmed;
        return Fail(state, address, size, newProtect, ERROR_INVALID_ADDRESS);
    }
    const Address first = PageOf(reinterpret_cast<std::uintptr_t>(address));
    const Address last = reinterpret_cast<std::uintptr_t>(address) + Address(size) - 1;
    if (last >= (Address(1) << 32))
        return Fail(state, address, size, newProtect, ERROR_INVALID_PARAMETER);
    const Address end = PageOf(last) + PageSize();
    // By the bytes asked for, not their pages: two code sites on one page
    // fail or succeed on their own.
    for (const std::uintptr_t failing : state.failingAddresses)
        if (failing >= reinterpret_cast<std::uintptr_t>(address) && failing <= last)
            return Fail(state, address, size, newProtect, ERROR_INVALID_ADDRESS);

    if (const RangeAnswer* answer = state.rangeAnswer.get();
        answer != nullptr && first < answer->end && end > answer->begin)
        return ProtectAnswered(state, *answer, address, size, first, end, newProtect, prot, oldProtect);

    const std::vector<Mapping> mappings = ReadMappings();
    if (!RangeMapped(mappings, first, end))
        return Fail(state, address, size, newProtect, ERROR_INVALID_ADDRESS);
    Address ignored = 0;
    const DWORD before = EffectiveProtection(state, *MappingAt(mappings, first), first, &ignored);

    if (mprotect(reinterpret_cast<void*>(static_cast<std::uintptr_t>(first)),
                 static_cast<std::size_t>(end - first), prot) != 0) {
        const DWORD error = errno == EACCES ? ERROR_ACCESS_DENIED
                            : errno == ENOMEM ? ERROR_INVALID_ADDRESS
                                              : ERROR_INVALID_PARAMETER;
        return Fail(state, address, size, newProtect, error);
    }
    Assign(state.known, first, end, newProtect);
    *oldProtect = before;
    Record(state, address, size, newProtect, before, TRUE);
    return TRUE;
}

SIZE_T WINAPI VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION buffer, SIZE_T length)
{
    standin::RecordingScope layerAllocations;
    if (buffer == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return 0;
    }
    if (length < sizeof(MEMORY_BASIC_INFORMATION)) {
        SetLastError(ERROR_BAD_LENGTH);
        return 0;
    }
    MemoryState& state = State();
    std::shared_ptr<const RangeAnswer> answer;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        answer = state.rangeAnswer;
    }
    const Address asked = reinterpret_cast<std::uintptr_t>(address);
    if (answer != nullptr && asked >= answer->begin && asked < answer->end) {
        MEMORY_BASIC_INFORMATION answered{};
        answer->query(static_cast<std::uintptr_t>(asked), answered);
        *buffer = answered;
        return sizeof answered;
    }

    const Address page = PageOf(reinterpret_cast<std::uintptr_t>(address));
    const std::vector<Mapping> mappings = ReadMappings();
    MEMORY_BASIC_INFORMATION info{};
    info.BaseAddress = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(page));

    const Mapping* mapping = MappingAt(mappings, page);
    if (mapping == nullptr) {
        info.RegionSize = static_cast<SIZE_T>(NextMapped(mappings, page) - page);
        info.State = MEM_FREE;
        info.Protect = PAGE_NOACCESS;
        *buffer = info;
        return sizeof info;
    }

    {
        std::lock_guard<std::mutex> guard(state.lock);
        Address runEnd = 0;
        info.Protect = EffectiveProtection(state, *mapping, page, &runEnd);
        // Extend over neighbouring pages (and adjacent mappings) with the
        // same protection.
        while (const Mapping* next = MappingAt(mappings, runEnd)) {
            Address nextEnd = 0;
            if (EffectiveProtection(state, *next, runEnd, &nextEnd) != info.Protect)
                break;
            runEnd = nextEnd;
        }
        info.RegionSize = static_cast<SIZE_T>(runEnd - page);
    }

    Address allocationBase = mapping->begin;
    info.Type = mapping->fileBacked ? MEM_MAPPED : MEM_PRIVATE;
    Dl_info object{};
    if (HMODULE module = standin::internal::RegisteredModuleAt(static_cast<std::uintptr_t>(page))) {
        allocationBase = reinterpret_cast<std::uintptr_t>(module);
        info.Type = MEM_IMAGE;
    } else if (mapping->fileBacked &&
               dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(page)), &object) != 0 &&
               object.dli_fbase != nullptr) {
        allocationBase = reinterpret_cast<std::uintptr_t>(object.dli_fbase);
        info.Type = MEM_IMAGE;
    }
    info.AllocationBase = reinterpret_cast<PVOID>(static_cast<std::uintptr_t>(allocationBase));
    DWORD allocationProtect = info.Protect;
    standin::internal::PageProtection(static_cast<std::uintptr_t>(allocationBase),
                                      &allocationProtect);
    info.AllocationProtect = allocationProtect;
    info.State = MEM_COMMIT;
    *buffer = info;
    return sizeof info;
}

BOOL WINAPI FlushInstructionCache(HANDLE process, LPCVOID baseAddress, SIZE_T size)
{
    // x86 keeps instruction fetches coherent with stores; only the call is
    // of interest.
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.flushCalls.push_back({process, reinterpret_cast<std::uintptr_t>(baseAddress), size});
    return TRUE;
}

void WINAPI FlushProcessWriteBuffers()
{
    // Windows interrupts every processor running a thread of the process;
    // here a full barrier, and a copy of the watched bytes for the tests.
    __sync_synchronize();
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.writeBufferFlushes;
    if (state.watchedSize != 0) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(state.watchedAddress);
        state.watchedStates.emplace_back(bytes, bytes + state.watchedSize);
    }
}

HANDLE WINAPI GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

namespace standin {

void FailNextVirtualProtect(int count)
{
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.failuresArmed = std::max(count, 0);
}

void FailVirtualProtectAt(std::uintptr_t address)
{
    MemoryState& state = State();
    RecordingScope recording;
    std::lock_guard<std::mutex> guard(state.lock);
    state.failingAddresses.push_back(address);
}

void SetVirtualProtectEntryHook(std::function<void(std::uintptr_t address, SIZE_T size)> hook)
{
    MemoryState& state = State();
    RecordingScope recording;
    std::shared_ptr<const std::function<void(std::uintptr_t, SIZE_T)>> shared;
    if (hook)
        shared = std::make_shared<const std::function<void(std::uintptr_t, SIZE_T)>>(std::move(hook));
    // The old hook is destroyed after the lock is given back.
    std::lock_guard<std::mutex> guard(state.lock);
    std::swap(state.entryHook, shared);
}

std::vector<VirtualProtectCall> VirtualProtectCalls()
{
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.protectCalls;
}

std::vector<FlushCall> FlushCalls()
{
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.flushCalls;
}

void ClearMemoryRecords()
{
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.protectCalls.clear();
    state.flushCalls.clear();
    state.watchedStates.clear();
    state.writeBufferFlushes = 0;
}

void WatchCodeBytes(std::uintptr_t address, SIZE_T size)
{
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    state.watchedAddress = address;
    state.watchedSize = size;
    state.watchedStates.clear();
}

std::vector<std::vector<std::uint8_t>> WatchedCodeStates()
{
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.watchedStates;
}

int FlushProcessWriteBuffersCalls()
{
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.writeBufferFlushes;
}

void SetMemoryRangeAnswer(std::uintptr_t begin, SIZE_T size,
                          std::function<void(std::uintptr_t address, MEMORY_BASIC_INFORMATION& info)> query,
                          std::function<void(std::uintptr_t pageBegin, std::uintptr_t pageEnd, DWORD protect)> changed)
{
    MemoryState& state = State();
    RecordingScope recording;
    std::shared_ptr<const RangeAnswer> shared;
    if (query && changed && size != 0)
        shared = std::make_shared<const RangeAnswer>(
            RangeAnswer{begin, Address(begin) + size, std::move(query), std::move(changed)});
    // The old answer is destroyed after the lock is given back.
    std::lock_guard<std::mutex> guard(state.lock);
    std::swap(state.rangeAnswer, shared);
}

void NoteMappedRange(std::uintptr_t begin, SIZE_T size, DWORD protect)
{
    if (size == 0)
        return;
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    const Address first = PageOf(begin);
    const Address end = PageOf(Address(begin) + size - 1) + PageSize();
    Assign(state.known, first, end, protect);
}

namespace internal {

bool PageProtection(std::uintptr_t address, DWORD* protect)
{
    const Address page = PageOf(address);
    const std::vector<Mapping> mappings = ReadMappings();
    const Mapping* mapping = MappingAt(mappings, page);
    if (mapping == nullptr)
        return false;
    MemoryState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    Address ignored = 0;
    *protect = EffectiveProtection(state, *mapping, page, &ignored);
    return true;
}

void LayReadOnlyTables(void* page, const void* original, std::size_t size)
{
    const std::size_t pageSize = static_cast<std::size_t>(PageSize());
    if (size > pageSize || mprotect(page, pageSize, PROT_READ | PROT_WRITE) != 0)
        std::abort();
    std::memcpy(page, original, size);
    if (mprotect(page, pageSize, PROT_READ) != 0)
        std::abort();
    NoteMappedRange(reinterpret_cast<std::uintptr_t>(page), pageSize, PAGE_READONLY);
}

void* MapReadOnlyTables(const void* original, std::size_t size)
{
    void* page = mmap(nullptr, static_cast<std::size_t>(PageSize()), PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        std::abort();
    LayReadOnlyTables(page, original, size);
    return page;
}

void ResetMemory()
{
    MemoryState& state = State();
    std::shared_ptr<const std::function<void(std::uintptr_t, SIZE_T)>> oldHook;
    std::shared_ptr<const RangeAnswer> oldAnswer;
    std::lock_guard<std::mutex> guard(state.lock);
    std::swap(state.entryHook, oldHook);
    std::swap(state.rangeAnswer, oldAnswer);
    state.protectCalls.clear();
    state.flushCalls.clear();
    state.failuresArmed = 0;
    state.failingAddresses.clear();
    state.watchedAddress = 0;
    state.watchedSize = 0;
    state.watchedStates.clear();
    state.writeBufferFlushes = 0;
}

} // namespace internal

} // namespace standin
