/*
 * Finds the library file that a loaded address belongs to, has nm list its symbols, and searches
 * such listings. The listing is plain text with one symbol per line, so it can be fetched once and
 * handed to the counting and matching functions many times. The searches compare text alone and
 * never load or call the symbols.
 */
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
    // An address in another module, such as the test program itself, gives an empty text rather
    // than that module's symbols.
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

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether a line names the function "<namespace>::name(" and ends with the parameters given.
bool HasFunction(const std::string& symbols, const std::string& name, const std::string& parameterEnd) {
    std::istringstream lines(symbols);
    for (std::string line; std::getline(lines, line);) {
        // The "::" and "(" pin the whole name: "to_json" matches "::to_json(" but not
        // "::to_json_all(".
        if (line.find("::" + name + "(") != std::string::npos && EndsWith(line, parameterEnd)) {
            return true;
        }
    }
    return false;
}

} // namespace

std::vector<std::string> MissingConversions(const std::string& symbols, const std::string& type,
                                            const std::vector<std::string>& conversions) {
    std::vector<std::string> missing;
    for (const std::string& conversion : conversions) {
        // For the type Kor::A, to_json must end in ", Kor::A const&)" and from_json in ",
        // Kor::A&)". Any other name is taken for a comparison of two Kor::A const&.
        const std::string parameters = conversion == "to_json"     ? ", " + type + " const&)"
                                       : conversion == "from_json" ? ", " + type + "&)"
                                                                   : "(" + type + " const&, " + type + " const&)";
        if (!HasFunction(symbols, conversion, parameters)) {
            missing.push_back(conversion);
        }
    }
    return missing;
}

} // namespace Kor::Testing
