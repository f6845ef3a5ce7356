#include "Support/DynamicSymbols.h"

#include <dlfcn.h>

#include <sstream>

#include "Kor/Core/System.h"

namespace Kor::Testing {

std::string DynamicSymbolsOfLibraryAt(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    const std::string library = info.dli_fname;
    if (library.find("libKorLib.so") == std::string::npos) {
        return {};
    }
    const CommandResult symbols = RunCommand({"nm", "-DC", "--defined-only", library});
    return symbols.exitStatus == 0 ? symbols.output : std::string();
}

std::size_t CountLinesContaining(const std::string& text, const std::string& needle) {
    std::istringstream lines(text);
    std::size_t count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += line.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

} // namespace Kor::Testing
