#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/JsonLimits.h"
#include "Kor/Core/String.h"
#include "Kor/Core/Unzip.h"
#include "Kor/Core/Zip.h"
#include "Kor/Sorn/Operations/ImportArchiveLimits.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/StagedProject.h"
#include "Kor/Sorn/Workspace/WorkingPath.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

const std::string importFailure = "Cannot import project.  ";

// The number of a project file "Project-<digits>.json" at the top of an archive, or nothing for
// any other name. A number too large for a project index refuses the archive.
std::optional<std::int32_t> ProjectFileNumber(const std::string& name) {
    const auto& prefix = Workspace::ProjectPrefix();
    const auto& extension = Workspace::JsonExtension();
    if (name.size() <= prefix.size() + extension.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - extension.size(), extension.size(), extension) != 0) {
        return std::nullopt;
    }
    const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    // Without its leading zeros the number has at most ten digits if it fits an index at all.
    const std::string significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    constexpr auto largest = std::numeric_limits<std::int32_t>::max();
    if (significant.size() > 10 || (!significant.empty() && std::stoll(significant) > largest)) {
        KOR_THROW(importFailure + "The number in the name of the project file " + name +
                  " is larger than the largest project index, " + std::to_string(largest) +
                  ".  Give the file a smaller number.");
    }
    const auto number = significant.empty() ? 0 : static_cast<std::int32_t>(std::stoll(significant));
    return number > 0 ? std::optional<std::int32_t>(number) : std::nullopt;
}

Project ReadArchivedProject(Unzip& archive, const std::string& name) {
    try {
        // Read as the workspace reads its project files, so that a project that opens also
        // arrives: the first value counts, and text after it does not. The reader takes no more
        // than the bound and asks for one byte past it only to refuse the file: nothing further is
        // unpacked into memory, whatever the entry unpacks to.
        std::string text;
        archive.FindFile(name).ExtractStart(text, maximumJsonFileSize + 1);
        json document;
        ReadJsonText(name, text, document);
        // The project reader passes over what it does not know, so anything but an object
        // would come in as an empty project.
        if (document.is_object()) {
            return document.get<Project>();
        }
        LOG(WARNING) << "The project file " << Quoted(name) << " of an imported archive is no JSON object.";
    } catch (const std::exception& error) {
        LOG(WARNING) << "The project file " << Quoted(name)
                     << " of an imported archive is unusable: " << EscapedControls(error.what());
    }
    KOR_THROW(importFailure + "The project file is invalid.");
}

// Whether the path lies below the workspace root, where the workspace reaches it.
bool InWorkspace(const Workspace& workspace, const std::string& path) {
    const std::string& root = workspace.WorkspaceDirectory();
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// The archive file at the path, for reading: one in the workspace is reached as the workspace
// reaches its own files, never through a link; one elsewhere is the caller's, opened as named.
UniqueDescriptor OpenArchive(const Workspace& workspace, const std::string& path) {
    if (InWorkspace(workspace, path)) {
        return workspace.OpenFile(path, O_RDONLY);
    }
    UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) {
        const int error = errno;
        KOR_THROW("Cannot open " + path + ": " + std::strerror(error) + ".");
    }
    return file;
}

// The folder that holds the archive at the path, reached as OpenArchive reaches the file, and the
// archive's name in it.
FileSystem::FolderHandle ArchiveFolder(const Workspace& workspace, const std::string& path, std::string& name) {
    const auto slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
        KOR_THROW("Cannot write the archive " + path + ": it names a folder, not a file.");
    }
    FileSystem::WalkStop stop;
    FileSystem::FolderHandle held;
    if (InWorkspace(workspace, path)) {
        held = workspace.FolderBelowRoot(folder, stop);
    } else {
        held = FileSystem::FolderHandle::Open(folder, stop.error);
        stop.path = folder;
    }
    if (!held.IsOpen()) {
        KOR_THROW(CannotUse(path, stop));
    }
    return held;
}

} // namespace

std::string
ProcessingServer::ArchiveProject(int index, const std::string& archivePath,
                                 const std::function<void(std::uint64_t, const std::vector<std::string>&)>& progress) {
    // Written whole beside the archive's place and renamed over it, so that a failure leaves what
    // stood there before.
    std::string name;
    const auto folder = ArchiveFolder(_workspace, archivePath, name);
    FileSystem::AtomicFile archive(folder, name);
    const UniqueDescriptor file(fcntl(archive.Descriptor(), F_DUPFD_CLOEXEC, 0));
    if (!file.IsOpen()) {
        const int error = errno;
        KOR_THROW("Cannot write to " + archivePath + ": " + std::strerror(error) + ".");
    }
    const auto fileName = ArchiveProject(index, file, archivePath, progress);
    archive.Commit();
    return fileName;
}

int ProcessingServer::ImportProjectArchive(
    const std::string& archivePath,
    const std::function<void(const std::string&, std::uint64_t, std::uint64_t)>& progress) {
    return ImportProjectArchive(OpenArchive(_workspace, archivePath), archivePath, progress);
}

std::string
ProcessingServer::ArchiveProject(int index, const UniqueDescriptor& archive, const std::string& archivePath,
                                 const std::function<void(std::uint64_t, const std::vector<std::string>&)>& progress) {
    const auto project = _workspace.RecoveredProject(index);
    // The client may store the archive under this name.
    const auto name = SafeFileName(project.name, Workspace::ProjectName(index)) + ".zip";
    // Each file is read from the descriptor that the workspace opened it by, through folders held
    // from the root: a folder swapped for a link after the listing leads no read out of it.
    ZipFiles(
        archive, archivePath, _workspace.ProjectFiles(project), _workspace.ProjectDirectory(index),
        [progress](unsigned long position, const std::vector<std::string>& files) {
            if (progress) {
                progress(position, files);
            }
        },
        [this](const std::string& file) { return _workspace.OpenFile(file, O_RDONLY | O_NONBLOCK); });
    return name;
}

int ProcessingServer::ImportProjectArchive(
    UniqueDescriptor archiveFile, const std::string& archivePath,
    const std::function<void(const std::string&, std::uint64_t, std::uint64_t)>& progress) {
    struct stat status {};
    if (fstat(archiveFile.Get(), &status) != 0) {
        KOR_THROW("Cannot read from " + archivePath + ": " + std::strerror(errno) + ".");
    }
    Unzip archive;
    archive.Open(std::move(archiveFile), archivePath);
    const auto entries = archive.ListFiles();
    std::uint64_t total = 0;
    std::string projectEntry;
    std::int32_t oldIndex = 0;
    for (const auto& entry : entries) {
        if (!Unzip::IsSafeEntryName(entry.name)) {
            KOR_THROW(importFailure + "The archive holds an invalid entry.");
        }
        const std::uint64_t size = entry.info.uncompressed_size;
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                         : total + size;
        const auto number = ProjectFileNumber(entry.name);
        if (!number) {
            continue;
        }
        if (!projectEntry.empty()) {
            KOR_THROW(importFailure + "More than one project file was found.");
        }
        projectEntry = entry.name;
        oldIndex = *number;
    }
    if (projectEntry.empty()) {
        KOR_THROW(importFailure + "No project file found.");
    }
    // Project files unpack to a few times their packed size; the ratio bounds what a small
    // archive can make the import write, whatever space the disk has.
    const auto archiveSize = static_cast<std::uint64_t>(status.st_size);
    if (!WithinUnpackRatio(total, archiveSize)) {
        KOR_THROW(importFailure + "The archive unpacks to " + std::to_string(UnpackRatio(total, archiveSize)) +
                  " times its size; the files of a project unpack to less than " + std::to_string(maximumUnpackRatio) +
                  " times theirs.");
    }
    // The entries cannot grow past their declared sizes when unpacked, so the declared total
    // bounds what the import writes.
    if (total > _workspace.AvailableSpaceIn(_workspace.WorkspaceDirectory())) {
        KOR_THROW(importFailure + "There is not enough space available on the filesystem.");
    }
    auto project = ReadArchivedProject(archive, projectEntry);
    project.index = oldIndex;

    StagedProject unpacked(_workspace);
    std::uint64_t done = 0;
    // The staged folder held open: a link swapped in on the way leads no entry out of it.
    archive.Extract(unpacked.Folder(), [&](const std::string& entry) {
        if (progress) {
            progress(entry, done, entries.size());
        }
        ++done;
    });
    _workspace.RemovePath(unpacked.Path() + "/" + projectEntry);
    return unpacked.Place(project, importFailure + "Cannot move the unpacked project to");
}

void ProcessingServer::DownloadProject(Connection& connection, Task& task, const Settings::ProjectIndex& requested) {
    const auto index = requested.value;
    const WorkingPath archive(_workspace, "DownloadProject-" + std::to_string(index) + ".zip");
    // Written and read back through the one descriptor opened in the temporary folder held from
    // the root, so that a link swapped in meanwhile leads neither out.
    const auto file = _workspace.OpenFile(archive.Path(), O_RDWR | O_CREAT | O_TRUNC);
    WebSocket::Progress progress;
    const auto name =
        ArchiveProject(index, file, archive.Path(), [&](std::uint64_t position, const std::vector<std::string>& files) {
            CheckForCancel();
            progress.step = "Archiving " + fs::path(files.at(position)).filename().string();
            progress.current = static_cast<int>(position);
            progress.total = static_cast<int>(files.size());
            SendProgress(connection, task, progress);
        });
    CheckForCancel();
    progress.step = "Downloading archive.";
    progress.current = progress.total;
    SendProgress(connection, task, progress);
    std::string bytes;
    FileSystem::ReadWhole(file, archive.Path(), bytes);
    SendBuffer(connection, WebSocket::Buffer::Message(task, 0, bytes.size(), name), bytes.data(), bytes.size());
}

void ProcessingServer::UploadProject(Connection& connection, Task& task) {
    const WorkingPath archive(_workspace, "UploadProject.zip");
    {
        auto buffer = GetBuffer(connection, task, 0, _uploadTimeoutMilliseconds);
        const std::uint64_t size = buffer.data.size();
        if (size > _workspace.AvailableSpaceIn(_workspace.WorkspaceDirectory()) / 2) {
            KOR_THROW(importFailure + "There is not enough space available on the filesystem.");
        }
        CheckForCancel();
        _workspace.WriteFile(archive.Path(), buffer.data);
    }
    WebSocket::Progress progress;
    ImportProjectArchive(_workspace.OpenFile(archive.Path(), O_RDONLY), archive.Path(),
                         [&](const std::string& entry, std::uint64_t done, std::uint64_t count) {
                             CheckForCancel();
                             progress.step = "Extracting " + entry;
                             progress.current = static_cast<int>(done + 1);
                             progress.total = static_cast<int>(count);
                             SendProgress(connection, task, progress);
                         });
}

} // namespace Kor::Sorn
