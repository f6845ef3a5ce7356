#include <cerrno>
#include <limits>
#include <system_error>

#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Settings/CopyGroups.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/RequestLimits.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

namespace {

using ScanPairs = std::vector<std::pair<std::int32_t, std::int32_t>>;

// A copy of a scan without a file that a link stood for would lose that file for good, and what
// the link leads to is not the scan's: the copy, and its sizing before it, fail naming the link.
FileSystem::LinkMet RefusingLinks(const std::string& scanDirectory) {
    return [scanDirectory](const std::string& link) { KOR_THROW(CannotUse(scanDirectory, {ELOOP, link})); };
}

} // namespace

// The tree is copied on a copy of the project, which takes the open project's place only once
// every scan directory is on disk; a failure, up to the save of the project, removes the
// directories this copy made. Each step goes through the held Scans folder.
void OpenProject::CopyScanDirectory(std::int32_t source, std::int32_t target) const {
    ProjectFolders& folders = Folders();
    const FileSystem::FolderHandle& sourceFolder = folders.Scan(source);
    const auto targetDirectory = workspace.ScanDirectory(project.index, target);
    int error = 0;
    const auto targetFolder = folders.MadeScans().Child(LastPart(targetDirectory), error, targetDirectory);
    if (error != 0) {
        KOR_THROW(CannotUse(targetDirectory, {error, targetDirectory}));
    }
    FileSystem::CopyTree(sourceFolder, targetFolder, RefusingLinks(workspace.ScanDirectory(project.index, source)));
    // Scans without a parameters file, such as imported ones, copy all the same.
    const std::pair<std::string, std::string> renames[] = {
        {workspace.ScanFilename(project.index, source), workspace.ScanFilename(project.index, target)},
        {workspace.ScanParametersFilename(project.index, source),
         workspace.ScanParametersFilename(project.index, target)}};
    for (const auto& [sourceFile, targetFile] : renames) {
        struct stat status {};
        const auto copied = LastPart(sourceFile);
        if (targetFolder.Status(copied, status) == 0) {
            RenameFile(In(targetFolder, copied), In(targetFolder, LastPart(targetFile)));
        }
    }
}

void OpenProject::CopyGroups(WebSocket::Task& task, const Settings::CopyGroups& request, const Progress& progress) {
    // A group that does not exist fails the copy before anything changes: passed over, it would
    // leave the client believing its copy was made. The root (0) is passed over as before.
    for (const std::int32_t source : request.sourceIndexes) {
        if (source != 0) {
            project.FindGroup(source);
        }
    }
    if (request.nameSuffix) {
        CheckName(*request.nameSuffix, "group");
    }
    auto action = Action::Create(task, project);
    const std::int32_t firstScan = Folders().NextScan();
    Project copy = project;
    const ScanPairs pairs = copy.CopyGroups(firstScan, request.sourceIndexes, request.nameSuffix.value_or(""),
                                            request.enumerate.value_or(true), request.targetIndex.value_or(-1),
                                            request.childPosition.value_or(-1));

    // Sized through the scan folders held, as they are copied, and the space asked of the held
    // Scans folder, where the copies land: no link swapped in on the way is followed.
    std::uint64_t required = 0;
    for (const auto& [source, target] : pairs) {
        const std::string directory = workspace.ScanDirectory(project.index, source);
        int error = 0;
        const auto folder = Folders().Scans().Child(LastPart(directory), error, directory);
        if (error == ELOOP) {
            KOR_THROW(CannotUse(directory, {error, directory}));
        }
        if (error != 0) {
            KOR_THROW("Cannot read " + directory + ": " + StopCause({error, directory}) + ".");
        }
        const std::uint64_t size = FileSystem::TreeSize(folder, RefusingLinks(directory));
        required = size > std::numeric_limits<std::uint64_t>::max() - required
                       ? std::numeric_limits<std::uint64_t>::max()
                       : required + size;
    }
    if (AvailableSpace(Folders().MadeScans()) < required) {
        KOR_THROW("Cannot copy scan groups.  Not enough disk space.");
    }

    const auto total = static_cast<std::int32_t>(pairs.size());
    Rollback copied;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const auto [source, target] = pairs[i];
        if (progress) {
            progress("Copy scan " + std::to_string(source) + " to scan " + std::to_string(target),
                     static_cast<std::int32_t>(i), total);
        }
        const auto targetDirectory = workspace.ScanDirectory(project.index, target);
        const auto scans = ProjectFolders::Shared(Folders().MadeScans());
        const auto name = LastPart(targetDirectory);
        if (const int error = scans->MakeFolder(name)) {
            if (error == EEXIST) {
                KOR_THROW("Cannot copy scan " + std::to_string(source) + ": the directory " + targetDirectory +
                          " already exists.");
            }
            FileSystem::ThrowStepError("create directory", targetDirectory,
                                       std::error_code(error, std::generic_category()));
        }
        copied.Done([this, scans, name, targetDirectory] {
            Folders().Held().Forget(targetDirectory);
            RemoveTree(*scans, name);
        });
        CopyScanDirectory(source, target);
    }

    LOG(INFO) << "Copied " << pairs.size() << " scans of project " << project.index;
    project = std::move(copy);
    Record(std::move(action));
    copied.Commit();
    AnswerRootGroup(task);
}

} // namespace Kor::Sorn
