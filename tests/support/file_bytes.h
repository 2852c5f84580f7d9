// The whole of a file a test reads back (a written INI file, a fixture).
#pragma once

#include <fstream>
#include <iterator>
#include <string>

// The file's bytes exactly (binary); "" when it cannot be read.
inline std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
