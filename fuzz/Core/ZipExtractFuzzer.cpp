// Feeds arbitrary bytes to the archive reader as a zip file. Besides crashes and sanitizer
// findings it checks that extraction never writes outside its target folder.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Kor/Core/Unzip.h"
#include "fuzz/Scratch.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path scratch = ScratchFolder("kor-zip-fuzz");
    const fs::path archivePath = scratch / "input.zip";
    const fs::path target = scratch / "target" / "inner";
    {
        std::ofstream archive(archivePath, std::ios::binary | std::ios::trunc);
        archive.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        Kor::Unzip unzip(archivePath.string());
        for (const Kor::Unzip::FileInfo& entry : unzip.ListFiles()) {
            try {
                std::vector<std::uint8_t> buffer;
                unzip.FindFile(entry.name).Extract(buffer, 1 << 20);
            } catch (const std::exception&) {
            }
        }
        unzip.Extract(target.string(), [](const std::string&) {});
    } catch (const std::exception&) {
    }
    // Only the archive and the target folder may exist in the scratch folder, and nothing may
    // sit beside the target's inner folder.
    for (const fs::directory_entry& entry : fs::directory_iterator(scratch)) {
        if (entry.path() != archivePath && entry.path() != scratch / "target") {
            std::fprintf(stderr, "Extraction wrote outside its target: %s\n", entry.path().c_str());
            std::abort();
        }
    }
    if (fs::exists(scratch / "target")) {
        for (const fs::directory_entry& entry : fs::directory_iterator(scratch / "target")) {
            if (entry.path() != target) {
                std::fprintf(stderr, "Extraction wrote outside its target: %s\n", entry.path().c_str());
                std::abort();
            }
        }
    }
    fs::remove_all(scratch / "target");
    return 0;
}
