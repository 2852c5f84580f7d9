/*
 * Creates a uniquely named folder in the system temp directory, or in the current directory if
 * that lookup fails, and deletes it with everything inside when the object is destroyed.
 */
#include "testbed/demo/scratch_folder.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace demo {

ScratchFolder::ScratchFolder()
{
    std::error_code error;
    const std::filesystem::path base = std::filesystem::temp_directory_path(error);
    std::string pattern = (error ? std::filesystem::path(".") : base).string() + "/corvelle-demo-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // If mkdtemp fails, path_ stays empty, so Made() reports false and the destructor deletes
    // nothing.
    if (::mkdtemp(buffer.data()) != nullptr)
        path_ = buffer.data();
}

ScratchFolder::~ScratchFolder()
{
    if (path_.empty())
        return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

} // namespace demo
