#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz/Scratch.h"

// Writes the fuzzer's input to a file of the scratch folder and gives its path.
inline std::string InputFile(const std::string& folder, const std::string& name, const std::uint8_t* data,
                             std::size_t size) {
    const std::string path = (ScratchFolder(folder) / name).string();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return path;
}

inline std::string FileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}
