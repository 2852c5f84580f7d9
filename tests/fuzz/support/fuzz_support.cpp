/*
 * Implements the shared fuzz helpers: a reader that draws little-endian values from the input and
 * yields zeros once it runs out, a check failure that prints and aborts, a live heap block count
 * kept by sanitizer allocation hooks installed during static initialization, a scratch folder made
 * on first use, and whole-file reads and writes through stdio. The block count and the scratch
 * folder are process-wide and shared by every input a target runs.
 */
#include "tests/fuzz/support/fuzz_support.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

// Both sanitizer runtimes (GCC's and clang's) export this; GCC ships no
// header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*, std::size_t),
                                                        void (*freeHook)(const volatile void*));

namespace fuzz {

std::uint8_t InputReader::Byte()
{
    // Past the end this returns 0 without advancing, so offset_ never passes size_.
    return offset_ < size_ ? data_[offset_++] : 0;
}

std::uint16_t InputReader::Word()
{
    // The low byte is read into its own statement because the order in which the operands of | are
    // evaluated is unspecified; bytes 0x34 0x12 give 0x1234.
    const std::uint16_t low = Byte();
    return static_cast<std::uint16_t>(low | (Byte() << 8));
}

std::uint32_t InputReader::Dword()
{
    const std::uint32_t low = Word();
    return low | (static_cast<std::uint32_t>(Word()) << 16);
}

std::vector<std::uint8_t> InputReader::Bytes(std::size_t count)
{
    // Clamps to what is left: asking for 10 with 4 remaining returns 4 bytes and leaves offset_ at
    // size_.
    const std::size_t taken = count < Remaining() ? count : Remaining();
    std::vector<std::uint8_t> bytes(data_ + offset_, data_ + offset_ + taken);
    offset_ += taken;
    return bytes;
}

std::string InputReader::Text(std::size_t maxLength)
{
    std::string text;
    // A 0 byte is consumed but not stored; "ab\0c" with maxLength 8 gives "ab" and leaves 'c',
    // while maxLength 1 gives "a" and leaves 'b'.
    while (offset_ < size_ && text.size() < maxLength) {
        const char c = static_cast<char>(data_[offset_++]);
        if (c == '\0') {
            break;
        }
        text.push_back(c);
    }
    return text;
}

std::vector<std::uint8_t> InputReader::Rest()
{
    return Bytes(Remaining());
}

void Fail(const char* condition, const char* file, int line, const std::string& detail)
{
    std::fprintf(stderr, "fuzz check failed at %s:%d: %s%s%s\n", file, line, condition,
                 detail.empty() ? "" : " -- ", detail.c_str());
    // abort does not promise to flush stdio streams, so the line is pushed out first.
    std::fflush(stderr);
    std::abort();
}

namespace {

// Atomic because the hooks run on whatever thread allocates; relaxed order is enough since only
// the count itself is read.
std::atomic<long long> liveBlocks{0};

void CountMalloc(const volatile void*, std::size_t)
{
    liveBlocks.fetch_add(1, std::memory_order_relaxed);
}

void CountFree(const volatile void*)
{
    liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

// Installed before main, so every later block is counted both ways.
const int hooksInstalled = __sanitizer_install_malloc_and_free_hooks(CountMalloc, CountFree);

struct Scratch {
    std::string path;
    Scratch()
    {
        // Prefers /dev/shm when it is a directory, otherwise the standard temporary directory.
        const char* base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : nullptr;
        std::string pattern = std::string(base ? base : std::filesystem::temp_directory_path().c_str()) +
                              "/corvelle-fuzz-XXXXXX";
        // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
        // pattern.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            Fail("mkdtemp", __FILE__, __LINE__, pattern);
        }
        path = buffer.data();
    }
    ~Scratch()
    {
        // Uses the error_code overload so a failed removal is ignored instead of throwing out of a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

} // namespace

long long LiveHeapBlocks()
{
    // A zero result from the install means the hooks never run and the count would stay at 0.
    FUZZ_REQUIRE_MSG(hooksInstalled != 0, "the sanitizer runtime refused the allocation hooks");
    return liveBlocks.load(std::memory_order_relaxed);
}

const std::string& ScratchFolder()
{
    // Function-local static: created once on first call, with thread-safe initialization, and the
    // same path is returned every time.
    static const Scratch scratch;
    return scratch.path;
}

// Plain stdio in large blocks: targets read files back on every input, and
// a stream read character by character cost more than the reader fuzzed.
std::vector<std::uint8_t> FileBytes(const std::string& path)
{
    std::vector<std::uint8_t> bytes;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return bytes;
    }
    std::uint8_t block[16384];
    std::size_t got = 0;
    // The loop ends on the first zero-length read, whether at end of file or on a read error.
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
        bytes.insert(bytes.end(), block, block + got);
    }
    std::fclose(file);
    return bytes;
}

bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        return false;
    }
    // An empty vector's data() may be null, which fwrite must not get.
    const bool written = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose is checked too, because bytes still buffered are written at close and can fail there.
    return std::fclose(file) == 0 && written;
}

} // namespace fuzz
