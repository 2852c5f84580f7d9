// What every fuzz target shares: a reader that takes typed values from the
// input, checks whose failure is a finding, a count of live heap blocks and
// a scratch folder for targets that read files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

// Takes values from the front of the input; once it is used up every value
// reads as 0 and every byte run as empty, so a target never runs short.
class InputReader {
public:
    InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::size_t Remaining() const { return size_ - offset_; }
    std::uint8_t Byte();
    std::uint16_t Word();
    std::uint32_t Dword();
    bool Flag() { return (Byte() & 1) != 0; }
    // Up to `count` bytes.
    std::vector<std::uint8_t> Bytes(std::size_t count);
    // The bytes up to the next 0 byte (taken too) or to the end, at most
    // `maxLength` of them.
    std::string Text(std::size_t maxLength);
    // Everything not taken yet.
    std::vector<std::uint8_t> Rest();

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

// Prints where and why, then aborts: libFuzzer keeps the input as a crash,
// the replay program's test fails.
[[noreturn]] void Fail(const char* condition, const char* file, int line, const std::string& detail);

// Heap blocks allocated and not yet freed, on every thread, counted through
// the sanitizer allocator's hooks. Only differences mean anything.
long long LiveHeapBlocks();

// A folder of this process's own for files a target writes, on tmpfs when
// the machine has one; removed with everything in it when the process exits.
const std::string& ScratchFolder();

// The whole content of a file; empty when it cannot be read.
std::vector<std::uint8_t> FileBytes(const std::string& path);
// Writes `bytes` as the whole file; false when it cannot.
bool WriteFileBytes(const std::string& path, const std::vector<std::uint8_t>& bytes);

} // namespace fuzz

#define FUZZ_REQUIRE(condition) \
    ((condition) ? static_cast<void>(0) : ::fuzz::Fail(#condition, __FILE__, __LINE__, std::string()))
#define FUZZ_REQUIRE_MSG(condition, detail) \
    ((condition) ? static_cast<void>(0) : ::fuzz::Fail(#condition, __FILE__, __LINE__, (detail)))
