// A folder of the demo's own, made at start and removed with everything in
// it at the end, so the files the plug-ins write beside themselves land
// there and nowhere else.
#pragma once

#include <string>

namespace demo {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool Made() const { return !path_.empty(); }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

} // namespace demo
