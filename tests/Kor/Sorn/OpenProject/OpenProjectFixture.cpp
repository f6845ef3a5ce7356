/*
 * Sets up a workspace under a temporary root with one open project named "Test", and builds the
 * tasks and scans that tests feed to it. The root is a member declared before the workspace, so
 * its path exists when the workspace takes it. The projects directory is made before the project
 * is opened, and the index read back then locates that project's files.
 */
#include "OpenProjectFixture.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace Kor::Testing {

OpenProjectFixture::OpenProjectFixture() : workspace(root.Path().string()) {
    fs::create_directories(workspace.ProjectsDirectory());
    open = std::make_unique<Sorn::OpenProject>("Test", workspace, 1000);
    index = open->project.index;
}

WebSocket::Task OpenProjectFixture::MakeTask(const std::string& type) { return WebSocket::Task(7, type); }

WebSocket::Task OpenProjectFixture::MakeTask(const std::string& type, const json& input) {
    auto task = MakeTask(type);
    task["Input"] = input;
    return task;
}

void OpenProjectFixture::AddScanFiles(std::int32_t scan, const std::string& bytes) const {
    fs::create_directories(workspace.ScanDirectory(index, scan));
    WriteFileBytes(workspace.ScanFilename(index, scan), bytes);
}

void OpenProjectFixture::AddScans(std::initializer_list<std::int32_t> scans) {
    for (const auto scan : scans) {
        // The mesh file is on disk before NewScan adds the group that refers to it.
        AddScanFiles(scan);
        auto task = MakeTask("NewScan");
        Sorn::ScanDescriptor descriptor;
        descriptor.index = scan;
        open->NewScan(task, {descriptor}, 0);
    }
}

std::string OpenProjectFixture::ProjectFileBytes() const {
    return ReadFileBytes(workspace.ProjectFilename(index));
}

std::string OpenProjectFixture::TemporaryDirectory() const { return workspace.TemporaryProjectDirectory(index); }

} // namespace Kor::Testing
