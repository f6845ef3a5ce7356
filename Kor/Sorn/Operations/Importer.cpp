#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/String.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/Assimp.h"
#include "Kor/Geometry/Asset/AssimpChoice.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Asset/STL.h"
#include "Kor/Geometry/CornerWelding.h"
#include "Kor/Sorn/Operations/Import.h"
#include "Kor/Sorn/Operations/ImportArchiveLimits.h"
#include "Kor/Sorn/Operations/ResultFolder.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/TaskServer.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

const std::set<std::string> meshFormats{".dae", ".fbx", ".glb", ".obj", ".ply", ".stl"};

namespace {

using Error = Descriptors::Import::Error;

// Reports per archive entry: its start, the reading, and 32 shared by its meshes for each of
// the five processing steps, the writing and, when centring, the centring.
constexpr std::int32_t entryReports = 2 + 32 * 6;
constexpr std::int32_t centringReports = 32;
// Two points closer than single-precision rounding are one point.
constexpr double weldingTolerance = 1.1920928955078125e-7;
// The first scans of an import are flushed to the disk one by one, the rest together with one
// flush of the whole file system once all are written. That flush also waits for whatever other
// programs wrote to the file system: a few scans' own flushes cost less, while for many scans a
// round trip to the disk for each costs far more, whatever their size.
constexpr std::size_t scansFlushedOneByOne = 4;

std::string LowerExtension(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) {
        return {};
    }
    std::string extension = name.substr(dot);
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char character) { return static_cast<char>(std::tolower(character)); });
    return extension;
}

// Names that stay below the work directory on every system that may have made the archive.
bool IsSafeName(const std::string& name) {
    const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    return !drive && Unzip::IsSafeEntryName(name);
}

// Deletes an extracted entry on every way out, by its name in the folder held that it was written
// in; only a regular file is ever deleted, and a link put in its place meanwhile goes itself.
class ExtractedFile {
public:
    ExtractedFile(const FileSystem::FolderHandle& folder, std::string name) : folder(folder), name(std::move(name)) {}
    ~ExtractedFile() {
        struct stat status {};
        if (folder.Status(name, status) != 0 || !S_ISREG(status.st_mode)) {
            return;
        }
        if (const int error = folder.Unlink(name); error != 0 && error != ENOENT) {
            LOG(WARNING) << "Cannot delete the extracted file " << Quoted(folder.PathOf(name)) << ": "
                         << std::strerror(error);
        }
    }
    ExtractedFile(const ExtractedFile&) = delete;
    ExtractedFile& operator=(const ExtractedFile&) = delete;

private:
    const FileSystem::FolderHandle& folder;
    const std::string name;
};

// The descriptor's path, which names the folder held open wherever it lies and whatever stands at
// its name by now.
std::string HeldPath(const FileSystem::FolderHandle& folder) {
    return "/proc/self/fd/" + std::to_string(folder.Descriptor());
}

// The caller's file open for reading, links and all as the caller names it, when it is a regular
// file; else nothing open, and the readers fail on its path as they always did. Never waiting on a
// named pipe.
UniqueDescriptor OpenRegularFile(const std::string& path) {
    UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (file.IsOpen() && (fstat(file.Get(), &status) != 0 || !S_ISREG(status.st_mode))) {
        file.Reset();
    }
    return file;
}

} // namespace

bool IsMeshFile(const std::string& name) {
    return meshFormats.count(LowerExtension(name)) > 0;
}

namespace {

// Runs the importer, its scan folder set, on the rest of an Import call.
ImportResult RunImport(Importer& importer, const std::string& file, const std::string& workDirectory,
                       std::int32_t firstScan, const std::string& name, double scale, bool center,
                       const ImportProgress& progress) {
    importer.file = file;
    importer.workDirectory = workDirectory;
    importer.scanIndex = firstScan;
    importer.name = name;
    importer.scale = scale;
    importer.center = center;
    importer.progress = progress;
    return importer.Import();
}

} // namespace

ImportResult Import(const std::string& file, const std::string& workDirectory, const std::string& scanDirectory,
                    std::int32_t firstScan, const std::string& name, double scale, bool center,
                    const ImportProgress& progress) {
    Importer importer;
    importer.scanDirectory = scanDirectory;
    importer.upload = OpenRegularFile(file);
    importer.uploadShown = file;
    if (importer.upload.IsOpen()) {
        // The caller's path to the folder, links and all, as it names it; without it, nothing
        // beside the file is served.
        int error = 0;
        const auto slash = file.rfind('/');
        importer.uploadFolder = FileSystem::FolderHandle::Open(slash == std::string::npos ? "."
                                                               : slash == 0               ? "/"
                                                                                          : file.substr(0, slash),
                                                               error);
    }
    return RunImport(importer, file, workDirectory, firstScan, name, scale, center, progress);
}

ImportResult Import(const FileSystem::FolderHandle& workFolder, const std::string& fileName, UniqueDescriptor upload,
                    const std::string& workName, const FileSystem::FolderHandle& scanFolder, std::int32_t firstScan,
                    const std::string& name, double scale, bool center, const ImportProgress& progress) {
    Importer importer;
    importer.scanDirectory = scanFolder.Path();
    int error = 0;
    importer.scans = scanFolder.Again(error);
    if (error != 0) {
        FileSystem::ThrowStepError("use", scanFolder.Path(), std::error_code(error, std::generic_category()));
    }
    // The libraries that read the upload and extract its entries take paths: a path through the
    // folder's descriptor, which a link swapped in at the folder's own path does not turn aside.
    importer.heldPath = "/proc/self/fd/" + std::to_string(workFolder.Descriptor());
    importer.shownPath = workFolder.Path();
    importer.workParent = &workFolder;
    importer.workName = workName;
    importer.upload = std::move(upload);
    importer.uploadShown = workFolder.PathOf(fileName);
    return RunImport(importer, importer.heldPath + "/" + fileName, importer.heldPath + "/" + workName, firstScan, name,
                     scale, center, progress);
}

std::string Importer::Shown(std::string text) const {
    if (!fileHeld.empty()) {
        text = WithPathsShown(std::move(text), fileHeld, fileShown);
    }
    if (!entryHeld.empty()) {
        text = WithPathsShown(std::move(text), entryHeld, entryShown);
    }
    if (work.IsOpen()) {
        text = WithPathsShown(std::move(text), HeldPath(work), work.Path());
    }
    if (!heldPath.empty()) {
        text = WithPathsShown(std::move(text), heldPath + "/", shownPath + "/");
    }
    return text;
}

void Importer::HoldWorkDirectory() {
    if (work.IsOpen()) {
        return;
    }
    int error = 0;
    if (workParent == nullptr) {
        // The caller's path to its work folder, links and all, as it names it.
        FileSystem::CreateDirectories(workDirectory);
        work = FileSystem::FolderHandle::Open(workDirectory, error);
        if (error != 0) {
            FileSystem::ThrowStepError("use", workDirectory, std::error_code(error, std::generic_category()));
        }
        return;
    }
    // Made afresh: what an earlier import or anyone else left at its name (files, folders, links)
    // goes first, links not followed, so that no entry of this archive meets it.
    const std::string path = workParent->PathOf(workName);
    RemoveTree(*workParent, workName);
    error = workParent->MakeFolder(workName);
    if (error != 0) {
        FileSystem::ThrowStepError("create directory", path, std::error_code(error, std::generic_category()));
    }
    FileSystem::WalkStop stop;
    work = FileSystem::Walk(*workParent, workName, stop);
    if (!work.IsOpen()) {
        KOR_THROW(CannotUse(path, stop));
    }
    workDirectory = HeldPath(work);
}

FileSystem::FolderHandle Importer::EntryFolder(const std::string& entryName, std::string& leaf) const {
    std::vector<std::string> parts;
    for (std::size_t begin = 0; begin <= entryName.size();) {
        const auto end = std::min(entryName.find('/', begin), entryName.size());
        const std::string part = entryName.substr(begin, end - begin);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        begin = end + 1;
    }
    if (parts.empty()) {
        KOR_THROW("The archive entry " + Quoted(entryName) + " names no file.");
    }
    leaf = parts.back();
    parts.pop_back();
    int error = 0;
    auto folder = work.Again(error);
    if (error != 0) {
        FileSystem::ThrowStepError("use", work.Path(), std::error_code(error, std::generic_category()));
    }
    // Down one folder at a time, each made where it is missing and then entered as any other, so
    // that a link put in a made folder's place is met like one that stood there.
    for (const auto& part : parts) {
        const std::string path = folder.PathOf(part);
        error = folder.MakeFolder(part);
        FileSystem::FolderHandle next;
        if (error == 0 || error == EEXIST) {
            next = folder.Child(part, error, path);
        }
        if (error == ELOOP || error == ENOTDIR) {
            KOR_THROW(CannotUse(work.PathOf(entryName), {error, path}));
        }
        if (error != 0) {
            FileSystem::ThrowStepError("create directory", path, std::error_code(error, std::generic_category()));
        }
        folder = std::move(next);
    }
    return folder;
}

void Importer::Report() {
    if (progress) {
        const auto current = std::min<double>(progressTotal, std::round(progressValue));
        progress(step, static_cast<std::int32_t>(current), progressTotal);
    }
    progressValue += progressIncrement;
}

ImportResult Importer::Import() {
    try {
        return ImportAll();
    } catch (const WebSocket::TaskServer::CancelException&) {
        throw;
    } catch (const Kor::Exception& error) {
        const std::string shown = Shown(error.Message());
        if (shown == error.Message()) {
            throw;
        }
        KOR_THROW(shown);
    } catch (const std::exception& error) {
        const std::string shown = Shown(error.what());
        if (shown == error.what()) {
            throw;
        }
        KOR_THROW(shown);
    }
}

ImportResult Importer::ImportAll() {
    ImportResult result;
    if (OpenArchive()) {
        // An archive that would cost more than its meshes can is refused as a whole.
        RequireImportableArchive(upload.Get(), file, files);
        result = ImportZip();
    } else {
        zip.Close();
        files.clear();
        progressTotal = 0;
        progressValue = 0;
        progressIncrement = 0;
        result = ImportRaw();
    }
    // The scans past the first few reach the disk here, before the caller records any of them.
    if (writtenScans.size() > scansFlushedOneByOne) {
        FlushScans();
    }
    return result;
}

void Importer::FlushScans() {
    try {
        FileSystem::FlushFileSystem(scans);
    } catch (...) {
        // Scans that may not be on the disk are no import: none of them stays behind.
        for (const auto& scan : writtenScans) {
            WarnOfPartsLeft(scans.PathOf(scan), DeleteTree(scans, scan));
        }
        throw;
    }
}

const FileSystem::FolderHandle& Importer::Scans() {
    if (!scans.IsOpen()) {
        // The caller's path to its scan folder, links and all, as it names it.
        FileSystem::CreateDirectories(scanDirectory);
        int error = 0;
        scans = FileSystem::FolderHandle::Open(scanDirectory, error);
        if (error != 0) {
            FileSystem::ThrowStepError("use", scanDirectory, std::error_code(error, std::generic_category()));
        }
    }
    return scans;
}

bool Importer::OpenArchive() {
    if (!upload.IsOpen()) {
        return false;
    }
    // The archive library takes a descriptor of its own over: a second one of the very file.
    UniqueDescriptor archive(fcntl(upload.Get(), F_DUPFD_CLOEXEC, 0));
    if (!archive.IsOpen()) {
        FileSystem::ThrowStepError("read from", file, std::error_code(errno, std::generic_category()));
    }
    try {
        zip.Open(std::move(archive), file);
    } catch (const std::exception&) {
        return false;
    }
    // Before the listing, which would take time and memory for every entry.
    RequireImportableEntryCount(zip.GlobalInfo().number_entry);
    try {
        files = zip.ListFiles();
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

void Importer::ImportOne(ImportResult& result, const std::string& fileName, const std::function<ImportGroup()>& work) {
    try {
        result.groups.push_back(work());
        result.imported.push_back({fileName});
    } catch (const WebSocket::TaskServer::CancelException&) {
        // A cancelled import is no import: the scans written so far are left to the next repair.
        throw;
    } catch (const ErrorException& error) {
        result.ignored.push_back({fileName, error.error});
    } catch (const std::exception& error) {
        LOG(WARNING) << "Import mesh exception:  " << EscapedControls(Shown(error.what()));
        result.ignored.push_back({fileName, Error::Unspecified});
    } catch (...) {
        result.ignored.push_back({fileName, Error::Unspecified});
    }
}

ImportResult Importer::ImportZip() {
    HoldWorkDirectory();
    ImportResult result;
    const auto meshes =
        std::count_if(files.begin(), files.end(), [](const auto& entry) { return IsMeshFile(entry.name); });
    const std::int64_t total = meshes * (entryReports + (center ? centringReports : 0));
    progressTotal = static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
    for (std::size_t position = 0; position < files.size(); ++position) {
        if (files[position].IsDirectory()) {
            continue;
        }
        ImportOne(result, files[position].name, [&] { return ImportZipFile(files[position]); });
    }
    return result;
}

ImportGroup Importer::ImportZipFile(const Unzip::FileInfo& entry) {
    // An entry is opened by its place in the archive, so that a name stored twice gives both files.
    const auto position = EntryPosition(entry);
    if (!IsMeshFile(entry.name)) {
        throw ErrorException(Error::FileNotSupported);
    }
    if (!IsSafeName(entry.name)) {
        LOG(WARNING) << "Refusing the archive entry " << Quoted(entry.name)
                     << ": its name leads outside the work folder.";
        throw ErrorException(Error::Unspecified);
    }
    step = "Importing " + entry.name;
    progressIncrement = 1;
    Report();
    HoldWorkDirectory();
    // The declared size bounds the extraction too, so a lying entry cannot fill the disk.
    if (AvailableSpace(work) < entry.info.uncompressed_size) {
        throw ErrorException(Error::NotEnoughStorage);
    }
    // The entry is written, read and deleted in the folder that holds it, held open: a link put
    // at the name of any folder on its way leads none of these steps out of the work folder.
    std::string leaf;
    const auto folder = EntryFolder(entry.name, leaf);
    const ExtractedFile extracted(folder, leaf);
    // Read by the descriptor that wrote it: whatever is put at its name meanwhile is never read.
    const UniqueDescriptor written = zip.OpenFile(position).ExtractAndHold(folder, leaf);
    // The readers name it by a path through the folder's descriptor, which names no folder on the
    // way anew.
    entryHeld = HeldPath(folder);
    entryShown = folder.Path();
    auto meshes = ReadMesh(entryHeld + "/" + leaf, written.Get(), &folder, folder.PathOf(leaf));
    progressIncrement = meshes.empty() ? 0 : 32.0 / static_cast<double>(meshes.size());
    return ImportMeshes(meshes, fs::path(entry.name).stem().string(), false);
}

std::size_t Importer::EntryPosition(const Unzip::FileInfo& entry) const {
    if (!files.empty() && &entry >= files.data() && &entry < files.data() + files.size()) {
        return static_cast<std::size_t>(&entry - files.data());
    }
    const auto same =
        std::find_if(files.begin(), files.end(), [&entry](const auto& file) { return file.name == entry.name; });
    if (same == files.end()) {
        KOR_THROW("The archive " + file + " holds no entry " + entry.name + ".");
    }
    return static_cast<std::size_t>(same - files.begin());
}

ImportResult Importer::ImportRaw() {
    ImportResult result;
    ImportOne(result, name, [&] { return ImportFile(); });
    return result;
}

ImportGroup Importer::ImportFile() {
    step = "Importing " + name;
    progressIncrement = 1;
    progressTotal = center ? 8 : 7;
    auto meshes = upload.IsOpen()
                      ? ReadMesh(file, upload.Get(), uploadFolder.IsOpen() ? &uploadFolder : nullptr, uploadShown)
                      : ReadMesh(file);
    const std::int64_t total = 1 + static_cast<std::int64_t>(meshes.size()) * (center ? 7 : 6);
    progressTotal = static_cast<std::int32_t>(std::min<std::int64_t>(total, std::numeric_limits<std::int32_t>::max()));
    return ImportMeshes(meshes, name, true);
}

ImportGroup Importer::ImportMeshes(std::vector<Geometry::AnyMesh>& meshes, const std::string& groupName,
                                   bool namedSteps) {
    ImportGroup group;
    group.name = groupName;
    double sum[3] = {0, 0, 0};
    double count = 0;
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        auto& mesh = meshes[i];
        const std::string meshName = meshes.size() == 1 ? groupName : groupName + " " + std::to_string(i + 1);
        if (namedSteps) {
            step = "Importing " + meshName;
        }
        mesh.texture.clear();
        mesh.uvs.clear();
        mesh.faceUVs.clear();
        Process(mesh);
        const std::string scan = Workspace::ScanName(scanIndex);
        WriteMesh(scanDirectory + "/" + scan + "/" + scan + ".ply", mesh);
        if (center) {
            Report();
            const auto mean = mesh.PositionMean();
            const auto vertices = static_cast<double>(mesh.positions.size());
            for (int axis = 0; axis < 3; ++axis) {
                sum[axis] += static_cast<double>(mean[axis]) * vertices;
            }
            count += vertices;
        }
        ScanDescriptor descriptor;
        descriptor.index = scanIndex;
        descriptor.name = meshName;
        group.scans.push_back(descriptor);
        ++scanIndex;
    }
    if (center) {
        const cv::Vec3d translation(-(sum[0] * (1 / count)), -(sum[1] * (1 / count)), -(sum[2] * (1 / count)));
        for (auto& scan : group.scans) {
            scan.translation = translation;
        }
    }
    return group;
}

std::vector<Geometry::AnyMesh> Importer::ReadMesh(const std::string& path) {
    Report();
    return ParseMesh(path, -1, nullptr);
}

std::vector<Geometry::AnyMesh> Importer::ReadMesh(const std::string& path, int file,
                                                  const FileSystem::FolderHandle* folder, const std::string& shown) {
    Report();
    fileHeld = "/proc/self/fd/" + std::to_string(file);
    fileShown = shown;
    return ParseMesh(path, file, folder);
}

std::vector<Geometry::AnyMesh> Importer::ParseMesh(const std::string& path, int file,
                                                   const FileSystem::FolderHandle* folder) {
    // The readers that run here read a held file by the path of its descriptor, which names no
    // entry anew: a link put at its name meanwhile cannot hand them another file.
    const std::string contents = file >= 0 ? fileHeld : path;
    std::vector<Geometry::AnyMesh> meshes;
    cornerVertices = 0;
    try {
        if (Geometry::Asset::IsBinarySTL(contents) &&
            (file >= 0 ? Geometry::Asset::ReadsAsSTL(path, file) : Geometry::Asset::ReadsAsSTL(path))) {
            // Read here: the reader checks the file's length before it sizes anything, while the
            // parser child below holds the whole file, the mesh with a vertex per corner and its
            // copy to hand over. Identical corners share one vertex, a third of the corners' or
            // less, and the clean-up and the weld give what they give with a vertex per corner.
            meshes.emplace_back();
            Geometry::Asset::ReadSTLSharingCorners(contents, meshes.back().positions, meshes.back().triangles);
            cornerVertices = 3 * meshes.back().triangles.size();
        } else if (file >= 0) {
            // The parser runs in a child process under limits: a hostile file costs that file only.
            reader.Read(path, file, folder != nullptr ? folder->Descriptor() : -1, meshes);
        } else {
            reader.Read(path, meshes);
        }
    } catch (const std::exception& error) {
        LOG(WARNING) << "Assimp read exception: " << EscapedControls(Shown(error.what()));
        throw ErrorException(Error::CannotReadFile);
    }
    return meshes;
}

void Importer::Process(Geometry::AnyMesh& mesh) {
    Report();
    mesh.Scale(scale);
    Report();
    mesh.colors.clear();
    mesh.normals.clear();
    mesh.faceNormals.clear();
    // Faces with a non-finite corner have no area above 0 and go here too.
    mesh.RemoveSmallFaces(0);
    Report();
    if (cornerVertices > 0) {
        Geometry::RemoveUnusedCorners(mesh, cornerVertices);
    } else {
        mesh.RemoveUnusedVertices();
    }
    Report();
    if (cornerVertices > 0) {
        Geometry::ShareSimilarCorners(mesh, weldingTolerance);
    } else {
        mesh.ShareSimilarVertices(weldingTolerance);
    }
    if (mesh.positions.empty() || mesh.FaceCount() == 0) {
        throw ErrorException(Error::MeshIsEmpty);
    }
    Report();
    mesh.ComputeVertexNormals();
}

void Importer::WriteMesh(const std::string& path, const Geometry::AnyMesh& mesh) {
    Report();
    const auto size =
        Geometry::Asset::PlySize(mesh.positions.size(), mesh.TriangleCount(), mesh.QuadCount(), mesh.HasNormals(),
                                 mesh.HasColors(), mesh.HasUVs(), mesh.HasFaceNormals(), mesh.HasFaceUVs());
    // The scan's folder is made in the scan folder held open, so the path must name a file in a
    // folder of that folder's own.
    const auto fileSlash = path.rfind('/');
    const auto folderSlash =
        fileSlash == std::string::npos || fileSlash == 0 ? std::string::npos : path.rfind('/', fileSlash - 1);
    const std::string scan =
        folderSlash == std::string::npos ? std::string() : path.substr(folderSlash + 1, fileSlash - folderSlash - 1);
    const std::string fileName = fileSlash == std::string::npos ? std::string() : path.substr(fileSlash + 1);
    if (scan.empty() || scan == "." || scan == ".." || fileName.empty() || fileName == "." || fileName == ".." ||
        path.compare(0, folderSlash, scanDirectory) != 0 || folderSlash != scanDirectory.size()) {
        KOR_THROW("Cannot write the imported scan " + path + ": it does not lie in a folder of its own in " +
                  scanDirectory + ".");
    }
    const std::string directory = path.substr(0, fileSlash);
    // A scan directory is never shared: one that exists belongs to another scan. It is made and
    // written in the scan folder held open, never through a link, and the space is asked of it.
    const FileSystem::FolderHandle& folder = Scans();
    if (AvailableSpace(folder) < size) {
        throw ErrorException(Error::NotEnoughStorage);
    }
    if (const int error = folder.MakeFolder(scan)) {
        if (error == EEXIST) {
            KOR_THROW("Cannot write the imported scan " + path + ": its directory exists already.");
        }
        FileSystem::ThrowStepError("create directory", directory, std::error_code(error, std::generic_category()));
    }
    const bool flushItself = writtenScans.size() < scansFlushedOneByOne;
    writtenScans.push_back(scan);
    int error = 0;
    const auto scanFolder = folder.Child(scan, error, directory);
    if (error != 0) {
        FileSystem::ThrowStepError("use", directory, std::error_code(error, std::generic_category()));
    }
    Geometry::Asset::WritePLY(scanFolder, fileName, mesh, flushItself);
}

} // namespace Kor::Sorn
