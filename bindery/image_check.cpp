#include "bindery/image_check.h"

#include "host/bindery.h"
#include "host/code_writes.h"

#include <cstdint>

namespace hb = host::bindery;

bool HostImageFitsBindery()
{
    // HostImageRecognised has checked e_lfanew and the signature it leads to.
    if (!host::HostImageRecognised())
        return false;
    std::uint32_t imageSize = 0;
    if (!host::HostImageSize(imageSize))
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
