/*
 * Sorts file paths into the profiler's file classes and picks the libraries whose loads get a
 * stack event. Only the part after the last separator is compared with fixed names, ignoring ASCII
 * case.
 */
#include "freshcoat/profiler/startup_events.h"

#include <cstddef>

namespace {

char Lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualIgnoringCase(const std::string& text, std::size_t from, const char* other)
{
    std::size_t i = 0;
    for (; other[i] != 0; ++i) {
        if (from + i >= text.size() || Lower(text[from + i]) != Lower(other[i]))
            return false;
    }
    // All of `other` must end exactly at the text's end, so this is a whole-name or suffix match:
    // "game.gxt.bak" does not match "GAME.GXT".
    return from + i == text.size();
}

} // namespace

std::string BaseName(const std::string& path)
{
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

int FileClassOf(const std::string& path)
{
    const std::string base = BaseName(path);
    // The size test keeps size - 4 from wrapping; "Water.FXO" compares from index 5 and gives
    // class 1.
    if (base.size() > 3 && EqualIgnoringCase(base, base.size() - 4, ".fxo"))
        return 1;
    if (EqualIgnoringCase(base, 0, "GAME.GXT"))
        return 2;
    if (EqualIgnoringCase(base, 0, "gmodelspc.tex"))
        return 3;
    return 0;
}

const char* FileClassText(int fileClass)
{
    switch (fileClass) {
    case 1:
        return "shader blob";
    case 2:
        return "game text";
    case 3:
        return "global texture";
    default:
        return "";
    }
}

bool IsStackedLibrary(const std::string& name)
{
    const std::string base = BaseName(name);
    return EqualIgnoringCase(base, 0, "user32.dll") || EqualIgnoringCase(base, 0, "d3d9.dll");
}
