#include "Kor/Geometry/Asset/AssimpChoice.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include <assimp/BaseImporter.h>
#include <assimp/Importer.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Asset/AliasIOSystem.h"
#include "Kor/Geometry/Asset/ChildProcess.h"

namespace fs = std::filesystem;

namespace Kor::Geometry::Asset {
namespace {

constexpr std::size_t noReader = static_cast<std::size_t>(-1);

bool IsBlank(char character) {
    return character == ' ' || character == '\t' || character == '\r' || character == '\n' || character == '\0' ||
           character == '\f' || character == '\v';
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    return text;
}

// The name endings ("." and the extension, lower case) that each of assimp's readers claims, in
// the importer's order of its readers, and the place of its STL reader. They are the same for
// every file; making an importer to ask costs more than reading a small file, so they are asked
// once.
struct ReaderEndings {
    std::vector<std::vector<std::string>> endings;
    std::size_t stl = noReader;
};

const ReaderEndings& TheReaderEndings() {
    static const ReaderEndings table = [] {
        const Assimp::Importer importer;
        ReaderEndings readers;
        readers.stl = importer.GetImporterIndex("stl");
        for (std::size_t reader = 0; reader < importer.GetImporterCount(); ++reader) {
            std::set<std::string> extensions;
            importer.GetImporter(reader)->GetExtensionList(extensions);
            auto& endings = readers.endings.emplace_back();
            for (const auto& extension : extensions) {
                endings.push_back("." + Lower(extension));
            }
        }
        return readers;
    }();
    return table;
}

// The readers that claim the name by its ending, as assimp matches it: the whole end of the
// name, in any case.
std::vector<std::size_t> Claimants(const std::string& name) {
    const std::string lowerName = Lower(name);
    const auto& readers = TheReaderEndings().endings;
    std::vector<std::size_t> claimants;
    for (std::size_t reader = 0; reader < readers.size(); ++reader) {
        for (const auto& ending : readers[reader]) {
            if (ending.size() <= lowerName.size() &&
                lowerName.compare(lowerName.size() - ending.size(), ending.size(), ending) == 0) {
                claimants.push_back(reader);
                break;
            }
        }
    }
    return claimants;
}

// The reader that assimp's ReadFile picks by the file's contents: the first claimant whose check
// of the contents accepts it, else the first of all readers that does.
std::size_t ReaderByContents(const Assimp::Importer& importer, const std::vector<std::size_t>& claimants,
                             const std::string& name) {
    for (const std::size_t reader : claimants) {
        if (importer.GetImporter(reader)->CanRead(name, importer.GetIOHandler(), true)) {
            return reader;
        }
    }
    for (std::size_t reader = 0; reader < importer.GetImporterCount(); ++reader) {
        if (importer.GetImporter(reader)->CanRead(name, importer.GetIOHandler(), true)) {
            return reader;
        }
    }
    return noReader;
}

} // namespace

bool HasCompletePlyHeader(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string window(3, '\0');
    const auto lower = [&window](std::size_t at) { return std::tolower(static_cast<unsigned char>(window[at])); };
    if (!file.read(window.data(), 3) || lower(0) != 'p' || lower(1) != 'l' || lower(2) != 'y') {
        return true;
    }
    const std::string token = "end_header";
    // Not filled first: a small file is read many times faster than a mebibyte is filled.
    constexpr std::size_t blockSize = 1 << 20;
    const std::unique_ptr<char[]> block(new char[blockSize]);
    while (true) {
        file.read(block.get(), static_cast<std::streamsize>(blockSize));
        const auto count = static_cast<std::size_t>(file.gcount());
        window.append(block.get(), count);
        for (auto at = window.find(token, 1); at != std::string::npos; at = window.find(token, at + 1)) {
            const std::size_t after = at + token.size();
            const bool lineStart = window[at - 1] == '\n' || window[at - 1] == '\r';
            if (lineStart && (after == window.size() ? count == 0 : IsBlank(window[after]))) {
                return true;
            }
        }
        if (count == 0) {
            return false;
        }
        // The line end before the token and the token itself may straddle two blocks.
        window.erase(0, window.size() - std::min(window.size(), token.size() + 1));
    }
}

bool MayReadAsPly(const std::string& name) {
    return Lower(fs::path(name).extension().string()) != ".stl";
}

namespace {

// ReadsAsSTL for the file under the name, its bytes read from the contents' path, assimp's
// checks of them by an importer that prepare sets up.
bool ChosenAsSTL(const std::string& path, const std::string& contents,
                 const std::function<void(Assimp::Importer&)>& prepare) {
    if (MayReadAsPly(path) && !HasCompletePlyHeader(contents)) {
        return true;
    }
    const std::size_t stl = TheReaderEndings().stl;
    const std::vector<std::size_t> claimants = Claimants(path);
    if (claimants.size() == 1) {
        return claimants.front() == stl;
    }
    Assimp::Importer importer;
    prepare(importer);
    std::error_code error;
    const auto size = fs::file_size(contents, error);
    try {
        RunInChild(
            [&] {
                const std::size_t reader = ReaderByContents(importer, claimants, path);
                if (reader != noReader && reader != stl) {
                    KOR_THROW("Another reader takes " + path + ".");
                }
            },
            LimitsForInput(error ? 0 : size), "The choice of a reader for " + path);
    } catch (const Kor::Exception&) {
        return false;
    }
    return true;
}

} // namespace

bool ReadsAsSTL(const std::string& path) {
    return ChosenAsSTL(path, path, [](Assimp::Importer&) {});
}

bool ReadsAsSTL(const std::string& path, int file) {
    // The child that checks the bytes is forked after the descriptor was opened, and holds it.
    return ChosenAsSTL(path, "/proc/self/fd/" + std::to_string(file), [&path, file](Assimp::Importer& importer) {
        importer.SetIOHandler(new AliasIOSystem(path, path, true, {file, -1}));
    });
}

} // namespace Kor::Geometry::Asset
