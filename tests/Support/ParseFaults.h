#pragma once

#include <string>
#include <utility>
#include <vector>

namespace Kor::Testing {

// Parses that end their process as a parser on a hostile file may, injected through a definition
// of assimp's ReadFile that comes with this helper into every test binary that uses it: a parse
// of a file whose name holds an armed text fails in that text's way, every other parse passes on
// to assimp. Armed before the parsing process starts, which takes the settings along.
struct ParseFaults {
    enum class Fault {
        Crash, // a segmentation fault
        Kill,  // SIGKILL, as the system's out-of-memory killer sends it
        Hang,  // never returns, working all the while, as a parser caught in a loop
    };
    // Adds a fault to those armed.
    static void Arm(const std::string& nameText, Fault fault);
    // Disarms them all.
    static void Disarm();
};

// Arms faults for one scope and disarms them at its end.
class ArmedParseFaults {
public:
    ArmedParseFaults(const std::vector<std::pair<std::string, ParseFaults::Fault>>& faults) {
        for (const auto& [nameText, fault] : faults) {
            ParseFaults::Arm(nameText, fault);
        }
    }
    ~ArmedParseFaults() { ParseFaults::Disarm(); }
    ArmedParseFaults(const ArmedParseFaults&) = delete;
    ArmedParseFaults& operator=(const ArmedParseFaults&) = delete;
};

} // namespace Kor::Testing
