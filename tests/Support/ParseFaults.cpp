#include "Support/ParseFaults.h"

#include <csignal>
#include <cstring>

#include <dlfcn.h>

#include <assimp/Importer.hpp>

namespace Kor::Testing {
namespace {

// Set on the test's thread before the parsing process starts; the parse reads its copy.
std::vector<std::pair<std::string, ParseFaults::Fault>>& TheArmed() {
    static std::vector<std::pair<std::string, ParseFaults::Fault>> armed;
    return armed;
}

} // namespace

void ParseFaults::Arm(const std::string& nameText, Fault fault) {
    TheArmed().emplace_back(nameText, fault);
}

void ParseFaults::Disarm() {
    TheArmed().clear();
}

} // namespace Kor::Testing

const aiScene* Assimp::Importer::ReadFile(const char* file, unsigned int flags) {
    using Function = const aiScene* (*)(Assimp::Importer*, const char*, unsigned int);
    static const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "_ZN6Assimp8Importer8ReadFileEPKcj"));
    for (const auto& [nameText, fault] : Kor::Testing::TheArmed()) {
        if (std::strstr(file, nameText.c_str()) == nullptr) {
            continue;
        }
        switch (fault) {
        case Kor::Testing::ParseFaults::Fault::Crash:
            // The default action, so that a sanitizer's own handler does not turn the crash into
            // an exit.
            std::signal(SIGSEGV, SIG_DFL);
            std::raise(SIGSEGV);
            break;
        case Kor::Testing::ParseFaults::Fault::Kill:
            std::raise(SIGKILL);
            break;
        case Kor::Testing::ParseFaults::Fault::Hang:
            for (volatile unsigned long turns = 0;; turns = turns + 1) {}
        }
    }
    return next(this, file, flags);
}
