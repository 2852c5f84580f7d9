// A small PE32 image laid out in fresh pages, for the shapes and the damage
// the stand-in game does not have. One inaccessible page follows the image,
// so a read that runs past its end faults instead of passing unnoticed.
#pragma once

#include "testbed/win/standin_control.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

class FakePeImage {
public:
    static constexpr std::uint32_t kSize = 0x4000;
    static constexpr std::uint32_t kPage = 0x1000;
    static constexpr std::uint32_t kNtHeaders = 0x80;
    static constexpr std::uint32_t kDescriptors = 0x200;
    static constexpr std::uint32_t kDescriptorSize = 20;
    // Address-table values of a bound image: function addresses, which as
    // RVAs lie far outside the image.
    static constexpr std::uint32_t kBoundAddress = 0xF0000000;

    // An import of `name`, or by ordinal when `ordinal` is not 0 (the value
    // stored is ordinal with bit 31 set).
    struct Import {
        std::string name;
        std::uint32_t ordinal = 0;
    };

    FakePeImage()
    {
        void* pages = mmap(nullptr, kSize + kPage, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        base_ = reinterpret_cast<std::uintptr_t>(pages);
        mprotect(reinterpret_cast<void*>(base_ + kSize), kPage, PROT_NONE);
        standin::NoteMappedRange(base_, kSize, PAGE_READWRITE);
        standin::NoteMappedRange(base_ + kSize, kPage, PAGE_NOACCESS);

        WriteWord(0, 0x5A4D);
        WriteDword(0x3C, kNtHeaders);
        WriteDword(kNtHeaders, 0x00004550);
        WriteDword(kNtHeaders + 0x50, kSize);
        WriteDword(kNtHeaders + 0x80, kDescriptors);
    }
    ~FakePeImage() { munmap(reinterpret_cast<void*>(base_), kSize + kPage); }
    FakePeImage(const FakePeImage&) = delete;
    FakePeImage& operator=(const FakePeImage&) = delete;

    std::uintptr_t Base() const { return base_; }
    HMODULE Module() const { return reinterpret_cast<HMODULE>(base_); }

    // Adds the next import descriptor and returns the RVA of its first
    // address-table entry. Without a lookup list the address table holds
    // what the loader leaves there: the address GetProcAddress gives for
    // each name of `dll` (0 for a name it does not know).
    std::uint32_t AddDescriptor(const std::string& dll, const std::vector<Import>& imports,
                                bool withLookupList = true)
    {
        const std::uint32_t nameRva = PutText(dll);
        std::vector<std::uint32_t> lookups;
        for (const Import& import : imports)
            lookups.push_back(import.ordinal ? (0x80000000u | import.ordinal)
                                             : PutHintName(import.name));
        const std::uint32_t lookupRva = withLookupList ? PutThunks(lookups) : 0;
        std::vector<std::uint32_t> addresses;
        const HMODULE module = withLookupList ? nullptr : GetModuleHandleA(dll.c_str());
        for (const Import& import : imports)
            addresses.push_back(withLookupList ? kBoundAddress + nextAddress_++
                                               : ResolvedAddress(module, import.name));
        const std::uint32_t addressRva = PutThunks(addresses);

        const std::uint32_t descriptor = kDescriptors + descriptorCount_++ * kDescriptorSize;
        WriteDword(descriptor + 0, lookupRva);
        WriteDword(descriptor + 12, nameRva);
        WriteDword(descriptor + 16, addressRva);
        return addressRva;
    }

    std::uint32_t DescriptorRva(std::uint32_t index) const
    {
        return kDescriptors + index * kDescriptorSize;
    }

    // A hint/name record; returns its RVA.
    std::uint32_t PutHintName(const std::string& name)
    {
        const std::uint32_t rva = Allocate(2 + name.size() + 1, 2);
        WriteWord(rva, 0);
        WriteBytes(rva + 2, name.c_str(), name.size() + 1);
        return rva;
    }
    std::uint32_t PutText(const std::string& text)
    {
        const std::uint32_t rva = Allocate(text.size() + 1, 1);
        WriteBytes(rva, text.c_str(), text.size() + 1);
        return rva;
    }

    void WriteBytes(std::uint32_t rva, const void* bytes, std::size_t count)
    {
        std::memcpy(reinterpret_cast<void*>(base_ + rva), bytes, count);
    }
    void WriteWord(std::uint32_t rva, std::uint16_t value) { WriteBytes(rva, &value, 2); }
    void WriteDword(std::uint32_t rva, std::uint32_t value) { WriteBytes(rva, &value, 4); }
    std::uint32_t ReadDword(std::uint32_t rva) const
    {
        std::uint32_t value;
        std::memcpy(&value, reinterpret_cast<const void*>(base_ + rva), 4);
        return value;
    }
    std::vector<std::uint8_t> Snapshot() const
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(base_);
        return std::vector<std::uint8_t>(bytes, bytes + kSize);
    }

    // Lays whatever is added next from `rva` on.
    void SkipTo(std::uint32_t rva) { next_ = rva; }

    // Moves descriptor `index` to `rva` and makes it the import directory's
    // first descriptor.
    void MoveDirectoryTo(std::uint32_t index, std::uint32_t rva)
    {
        WriteBytes(rva, reinterpret_cast<const void*>(base_ + DescriptorRva(index)), kDescriptorSize);
        WriteDword(kNtHeaders + 0x80, rva);
    }

private:
    static std::uint32_t ResolvedAddress(HMODULE module, const std::string& name)
    {
        if (module == nullptr)
            return 0;
        return static_cast<std::uint32_t>(
            reinterpret_cast<std::uintptr_t>(GetProcAddress(module, name.c_str())));
    }
    std::uint32_t Allocate(std::size_t size, std::uint32_t alignment)
    {
        next_ = (next_ + alignment - 1) / alignment * alignment;
        const std::uint32_t rva = next_;
        next_ += static_cast<std::uint32_t>(size);
        if (next_ > kSize)
            throw std::runtime_error("fake image full");
        return rva;
    }
    std::uint32_t PutThunks(const std::vector<std::uint32_t>& values)
    {
        const std::uint32_t rva = Allocate((values.size() + 1) * 4, 4);
        for (std::size_t i = 0; i < values.size(); ++i)
            WriteDword(rva + static_cast<std::uint32_t>(i) * 4, values[i]);
        WriteDword(rva + static_cast<std::uint32_t>(values.size()) * 4, 0);
        return rva;
    }

    std::uintptr_t base_ = 0;
    std::uint32_t next_ = 0x400;
    std::uint32_t descriptorCount_ = 0;
    std::uint32_t nextAddress_ = 0x10;
};
