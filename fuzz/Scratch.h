#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

// A folder of this fuzzing process for the files an input is written to, in memory when the
// system offers a memory file system. It is removed when the process exits normally.
inline std::filesystem::path ScratchFolder(const std::string& name) {
    namespace fs = std::filesystem;
    struct Folder {
        explicit Folder(const std::string& name) {
            const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
            path = base / (name + "-" + std::to_string(getpid()));
            fs::create_directories(path);
        }
        ~Folder() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
        fs::path path;
    };
    static const Folder folder(name);
    return folder.path;
}
