#include <filesystem>
#include <limits>
#include <set>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

std::int32_t Workspace::CurrentTestScanIndex() const {
    return MaximumDirectoryIndex(TestScansDirectory(), ScanPrefix(), 0);
}

std::int32_t Workspace::NextTestScanIndex() const {
    const std::int32_t current = CurrentTestScanIndex();
    if (current == std::numeric_limits<std::int32_t>::max()) {
        KOR_THROW("Cannot number a new test scan.  A test scan already carries the largest possible number.");
    }
    return current + 1;
}

std::vector<std::int32_t> Workspace::TestScanIndexes() const {
    std::set<std::int32_t> indexes;
    for (const auto& entry : fs::directory_iterator(TestScansDirectory())) {
        const std::int32_t index = DirectoryIndex(entry, ScanPrefix());
        if (index >= 1) {
            indexes.insert(index);
        }
    }
    return {indexes.begin(), indexes.end()};
}

std::map<std::int32_t, std::string> Workspace::TestScanNames() const {
    std::map<std::int32_t, std::string> names;
    for (const std::int32_t index : TestScanIndexes()) {
        names.emplace(index, ScanName(index));
    }
    return names;
}

void Workspace::RemoveTestScans(const std::vector<std::int32_t>& testScans) {
    for (const std::int32_t index : testScans) {
        RemovePath(TestScansDirectory() + "/" + ScanName(index));
    }
}

void Workspace::RemoveTestScan(std::int32_t testScan) {
    RemoveTestScans({testScan});
}

void Workspace::ClearTestScans() {
    RequireRoot();
    Empty(TestScansDirectory());
}

} // namespace Kor::Sorn
