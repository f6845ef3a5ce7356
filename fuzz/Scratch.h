#pragma once

#include <filesystem>
#include <string>

#include <unistd.h>

// A folder of this fuzzing process for the files an input is written to, in memory when the
// system offers a memory file system.
inline std::filesystem::path ScratchFolder(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path scratch = base / (name + "-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    return scratch;
}
