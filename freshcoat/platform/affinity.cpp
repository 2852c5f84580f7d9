#include "freshcoat/platform/affinity.h"

#include "freshcoat/core/code_patches.h"
#include "freshcoat/core/diagnostics.h"
#include "freshcoat/core/messages.h"
#include "freshcoat/core/pe_image.h"
#include "host/freshcoat.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

std::atomic<bool> affinityLogEnabled{false};

namespace {

// The call site's convention checked argument by argument: Windows spells
// the mask as its own pointer-sized type, which is not the same C++ type as
// the host header's 32-bit one on every compiler, but must be passed alike.
template <class A, class B>
constexpr bool kPassedAlike = sizeof(A) == sizeof(B) && std::is_pointer_v<A> == std::is_pointer_v<B> &&
                              std::is_signed_v<A> == std::is_signed_v<B>;

template <class F, class G>
struct SameStdcallShape : std::false_type {};

template <class R1, class... A1, class R2, class... A2>
struct SameStdcallShape<R1(__attribute__((stdcall)) *)(A1...), R2(__attribute__((stdcall)) *)(A2...)>
    : std::bool_constant<sizeof...(A1) == sizeof...(A2) && kPassedAlike<R1, R2> &&
                         (kPassedAlike<A1, A2> && ...)> {};

static_assert(SameStdcallShape<decltype(&AffinityReplacement), host::freshcoat::AffinityRoutine>::value,
              "the replacement must be callable exactly as the game calls SetProcessAffinityMask");

constexpr std::size_t kSiteSize = sizeof host::freshcoat::kAffinityCallBytes;
static_assert(sizeof host::freshcoat::kAffinityPatchBytes == kSiteSize);

bool SiteHoldsTheGamesCall(std::uintptr_t site)
{
    return IsReadableRange(site, kSiteSize) &&
           std::memcmp(reinterpret_cast<const void*>(site), host::freshcoat::kAffinityCallBytes, kSiteSize) == 0;
}

bool HasSeveralProcessors(DWORD_PTR mask)
{
    return mask != 0 && (mask & (mask - 1)) != 0;
}

} // namespace

bool InstallAffinityPatch(HMODULE hostImage, bool logAffinityPatch)
{
    if (hostImage == nullptr)
        return false;
    affinityLogEnabled.exchange(logAffinityPatch);

    const std::uintptr_t site = reinterpret_cast<std::uintptr_t>(hostImage) + host::freshcoat::kAffinityCall;
    // PatchBytesChecked answers false alike for other bytes and for a refused
    // protection change; only the first earns the preflight line, so the
    // bytes are compared here first (and read only when readable).
    if (!SiteHoldsTheGamesCall(site)) {
        MessageLine line;
        line << "Affinity patch preflight failed at " << HostAddressText(host::freshcoat::kAffinityCall);
        line.Emit();
        return false;
    }

    std::uint8_t patch[kSiteSize];
    std::memcpy(patch, host::freshcoat::kAffinityPatchBytes, kSiteSize);
    const std::uint32_t displacement =
        CallDisplacement(site, reinterpret_cast<std::uintptr_t>(&AffinityReplacement));
    std::memcpy(patch + 1, &displacement, sizeof displacement);
    return PatchBytesChecked(site, host::freshcoat::kAffinityCallBytes, patch, kSiteSize);
}

BOOL WINAPI AffinityReplacement(HANDLE process, DWORD_PTR requested)
{
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (!GetProcessAffinityMask(process, &processMask, &systemMask))
        return TRUE;

    DWORD_PTR effective = requested;
    if (requested == 1 && HasSeveralProcessors(processMask))
        effective = processMask;

    if (affinityLogEnabled.load()) {
        MessageLine line;
        line << "Affinity patch requested mask=0x" << Hex(static_cast<std::uint32_t>(requested))
             << ", process_mask=0x" << Hex(static_cast<std::uint32_t>(processMask))
             << ", system_mask=0x" << Hex(static_cast<std::uint32_t>(systemMask))
             << ", effective_mask=0x" << Hex(static_cast<std::uint32_t>(effective));
        line.Emit();
    }
    return SetProcessAffinityMask(process, effective);
}
