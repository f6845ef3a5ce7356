/*
 * Numbers, lists and deletes the scans kept directly under the test scans directory. The folder's
 * entries are the only record used here: each call opens the folder again and derives the numbers
 * from the names in it. The listing methods go through TestScansFolder, while the deleting ones
 * accept a missing folder and then do nothing.
 */
#include <limits>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

FileSystem::FolderHandle Workspace::TestScansFolder() const {
    return ListedFolder(TestScansDirectory());
}

std::int32_t Workspace::CurrentTestScanIndex() const {
    return MaximumDirectoryIndex(TestScansFolder(), ScanPrefix(), 0);
}

std::int32_t Workspace::NextTestScanIndex() const {
    const std::int32_t current = CurrentTestScanIndex();
    // Checked before the addition, because adding one to the largest int32_t is signed overflow,
    // which is undefined behaviour.
    if (current == std::numeric_limits<std::int32_t>::max()) {
        KOR_THROW("Cannot number a new test scan.  A test scan already carries the largest possible number.");
    }
    return current + 1;
}

std::vector<std::int32_t> Workspace::TestScanIndexes() const {
    return TestScanIndexes(TestScansFolder());
}

// Looking at the front alone relies on DirectoryIndexes giving ascending numbers without repeats:
// {0, 3, 7} becomes {3, 7}.
std::vector<std::int32_t> Workspace::TestScanIndexes(const FileSystem::FolderHandle& testScans) {
    auto indexes = DirectoryIndexes(testScans, ScanPrefix());
    // "Scan-0" is no test scan.
    if (!indexes.empty() && indexes.front() == 0) {
        indexes.erase(indexes.begin());
    }
    return indexes;
}

std::map<std::int32_t, std::string> Workspace::TestScanNames() const {
    std::map<std::int32_t, std::string> names;
    for (const std::int32_t index : TestScanIndexes()) {
        names.emplace(index, ScanName(index));
    }
    return names;
}

void Workspace::RemoveTestScans(const std::vector<std::int32_t>& testScans) {
    RequireRoot();
    // No test scans folder holds no test scan to remove.
    const auto folder = ListedFolder(TestScansDirectory(), Missing::Allowed);
    if (folder.IsOpen()) {
        RemoveTestScans(folder, testScans);
    }
}

// Every name is built from a number and resolved in the one open folder, so no path is looked up
// again between deletions.
void Workspace::RemoveTestScans(const FileSystem::FolderHandle& testScans, const std::vector<std::int32_t>& indexes) {
    for (const std::int32_t index : indexes) {
        RemoveTree(testScans, ScanName(index));
    }
}

void Workspace::RemoveTestScan(std::int32_t testScan) {
    RemoveTestScans({testScan});
}

void Workspace::ClearTestScans() {
    RequireRoot();
    const auto folder = ListedFolder(TestScansDirectory(), Missing::Allowed);
    if (folder.IsOpen()) {
        Empty(folder);
    }
}

} // namespace Kor::Sorn
