// The file side of Farsight's settings: where the file lives, whether it is
// there, creating it, opening it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

// True when the path names no file: it does not exist (or cannot be asked
// about) or it is a directory.
bool SettingsFileMissing(const std::string& path);
// Creates or truncates the file and writes `text` with one write. Failure
// is passed over: reading goes on with whatever is there.
void WriteDefaultSettingsFile(const std::string& path, const char* text, std::size_t size);
// fopen with the path as Windows reads it.
std::FILE* OpenSettingsFile(const std::string& path, const char* mode);
