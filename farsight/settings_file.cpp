#include "farsight/settings_file.h"

#include "farsight/settings.h"
#include "winapi/winapi.h"

#include <algorithm>

namespace {

const char kFileName[] = "Farsight.ini";

} // namespace

std::string FarsightSettingsPath()
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&FarsightSettingsPath), &self))
        return {};
    // One character beyond what the call may fill, so the name is always
    // terminated (Windows XP leaves a name that fills the buffer unterminated).
    char buffer[MAX_PATH + 1] = {};
    if (GetModuleFileNameA(self, buffer, MAX_PATH) == 0)
        return {};   // no name: a bare "\Farsight.ini" would land in the drive's root

    std::string path(buffer);
    const std::size_t separator = path.find_last_of("\\/");
    if (separator != std::string::npos)
        path.erase(separator);
    return path + "\\" + kFileName;
}

std::FILE* OpenSettingsFile(const std::string& path, const char* mode)
{
#ifdef _WIN32
    return std::fopen(path.c_str(), mode);
#else
    // The test bed's file system takes only '/', where Windows takes both.
    std::string local = path;
    std::replace(local.begin(), local.end(), '\\', '/');
    return std::fopen(local.c_str(), mode);
#endif
}

bool SettingsFileMissing(const std::string& path)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    // The attributes can be refused for a file that is there (a passing
    // sharing or access fault): a file that opens is the player's and is
    // never replaced.
    std::FILE* existing = OpenSettingsFile(path, "rb");
    if (existing == nullptr)
        return true;
    std::fclose(existing);
    return false;
}

void WriteDefaultSettingsFile(const std::string& path, const char* text, std::size_t size)
{
    // Binary, with the CR LF line ends in the text itself, so the file is the
    // same byte for byte whatever the C runtime's text mode would add.
    std::FILE* file = OpenSettingsFile(path, "wb");
    if (file == nullptr)
        return;
    std::fwrite(text, 1, size, file);
    std::fclose(file);
}
