#include "bindery/image_check.h"

#include "host/bindery.h"
#include "host/code_writes.h"

#include <cstdint>
#include <cstring>

namespace {

namespace hb = host::bindery;

// PE layout: e_lfanew in the MZ header, SizeOfImage in the optional header.
constexpr std::uintptr_t kLfanewOffset = 0x3C;
constexpr std::uintptr_t kSizeOfImageOffset = 0x50;   // from the "PE\0\0" signature

bool ReadImageSize(std::uint32_t& size)
{
    std::uint32_t lfanew = 0;
    std::memcpy(&lfanew, reinterpret_cast<const void*>(host::kImageBase + kLfanewOffset), sizeof lfanew);
    const std::uintptr_t field = host::kImageBase + lfanew + kSizeOfImageOffset;
    if (!host::IsReadable(field, sizeof size))
        return false;
    std::memcpy(&size, reinterpret_cast<const void*>(field), sizeof size);
    return true;
}

} // namespace

bool HostImageFitsBindery()
{
    // HostImageRecognised has checked e_lfanew and the signature it leads to.
    if (!host::HostImageRecognised())
        return false;
    std::uint32_t imageSize = 0;
    if (!ReadImageSize(imageSize))
        return false;
    // A smaller image than the one Bindery knows is another build: the
    // addresses would point past its end, into whatever lies there.
    for (const hb::FixedRange& range : hb::kFixedRanges) {
        const std::uintptr_t offset = range.address - host::kImageBase;
        if (offset > imageSize || range.size > imageSize - offset)
            return false;
    }
    return host::IsCallInstruction(hb::kKeyNameCall);
}
