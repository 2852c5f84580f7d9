// The stand-in game's image written as its executable file: the image read
// through the test access (whatever the page protections), its import
// section with the address tables unbound again.

#include "testbed/game/image_file.h"
#include "testbed/game/image_internal.h"

#include <fstream>

namespace standin_game {

std::vector<std::uint8_t> ImageFileBytes()
{
    std::vector<std::uint8_t> image = ReadBytes(kImageBase, kSizeOfImage);
    std::vector<std::uint8_t> imports(image.begin() + (layout::kImportsBegin - kImageBase),
                                      image.begin() + (layout::kImportsEnd - kImageBase));
    // Only the entries go back to their lookup values: the rest of the
    // section (descriptors, names, anything written since Build) is taken
    // as it lies now.
    const std::vector<std::uint8_t> unbound = detail::UnboundAddressTables();
    const std::size_t tables = layout::kAddressTablesBegin - layout::kImportsBegin;
    for (std::size_t at = 0; at + 4 <= unbound.size(); at += 4) {
        std::uint32_t value = 0;
        std::memcpy(&value, unbound.data() + at, sizeof value);
        if (value != 0) std::memcpy(imports.data() + tables + at, &value, sizeof value);
    }
    return image_file::PeFileBytes(image.data(), imports.data());
}

bool WriteImageFile(const std::string& path)
{
    const std::vector<std::uint8_t> bytes = ImageFileBytes();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}

} // namespace standin_game
