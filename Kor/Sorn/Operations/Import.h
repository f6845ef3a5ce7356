#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Core/Unzip.h"
#include "Kor/Geometry/Asset/AssimpReader.h"
#include "Kor/Sorn/Descriptors/Import.h"
#include "Kor/Sorn/Scan/ScanDescriptor.h"

namespace Kor::Geometry {
struct AnyMesh;
}

namespace Kor::Sorn {

// Why one file of an import was not imported; thrown and caught inside the importer only.
class ErrorException : public std::exception {
public:
    explicit ErrorException(Descriptors::Import::Error error) : error(error) {}

    Descriptors::Import::Error error;
};

// The scans made from one source file.
struct ImportGroup {
    std::string name;
    std::vector<ScanDescriptor> scans;
};

struct ImportResult {
    std::vector<ImportGroup> groups;
    std::vector<Descriptors::Import::Imported> imported; // one per group, same order
    std::vector<Descriptors::Import::Ignored> ignored;
};

// The extensions, lower case with the dot, that an import reads.
extern const std::set<std::string> meshFormats;
// Whether an archive entry of that name is imported: its extension, in any case, is one of them.
bool IsMeshFile(const std::string& name);

// Step text, current and total; may throw to cancel.
using ImportProgress = std::function<void(const std::string&, std::int32_t, std::int32_t)>;

// Turns a zip archive of mesh files, or one mesh file, into scans written to
// scanDirectory/Scan-<n>/Scan-<n>.ply from firstScan on. A file that cannot be imported is
// listed with its reason and the others go on; a cancel from the progress function ends the
// import, by passing through, and an archive beyond the limits of ImportArchiveLimits.h is
// refused with a Kor::Exception before anything is written. The scans are on the disk when it
// returns. The first few are flushed there one by one, and one that cannot be fails its file; the
// rest go there together at the end, and when they cannot the import fails with a Kor::Exception
// and leaves none of its scans behind. Nothing is written outside workDirectory and
// scanDirectory: each archive entry is written, read and deleted in its folder below
// workDirectory, each folder made and entered through the one above it, never through a link, and
// read by the descriptor that wrote it. The file is opened once, as the caller names it, and read
// by that descriptor from then on.
ImportResult Import(const std::string& file, const std::string& workDirectory, const std::string& scanDirectory,
                    std::int32_t firstScan, const std::string& name, double scale, bool center,
                    const ImportProgress& progress);
// The same with the upload held open as the descriptor upload, named fileName in the work folder
// held open, the work directory (workName) in that folder, and into the scan folder held open: each
// scan's folder is made there and its file written there, never through a link, wherever those
// folders lie meanwhile. The upload is read by its descriptor alone, by every reader and by the
// parsing child, whatever its name leads to by then; the work directory is reached through the work
// folder's descriptor, each entry unpacked there read by the descriptor that wrote it. Every
// sentence that the import logs or throws names them by the work folder's path. The work directory
// is made afresh: whatever stands at its name goes first, links not followed.
ImportResult Import(const FileSystem::FolderHandle& workFolder, const std::string& fileName, UniqueDescriptor upload,
                    const std::string& workName, const FileSystem::FolderHandle& scanFolder, std::int32_t firstScan,
                    const std::string& name, double scale, bool center, const ImportProgress& progress);

// The work of one Import call.
class Importer {
public:
    // The whole import; a failure that it throws names the paths as Shown gives them.
    ImportResult Import();
    ImportResult ImportZip();
    ImportGroup ImportZipFile(const Unzip::FileInfo& entry);
    ImportResult ImportRaw();
    ImportGroup ImportFile();
    std::vector<Geometry::AnyMesh> ReadMesh(const std::string& path);
    void Process(Geometry::AnyMesh& mesh);
    // Writes the mesh file at the path, which names a file in a folder of its own directly in
    // scanDirectory (the scan's, Scan-<n>): that folder is made in the scan folder held open and
    // the file written there, neither through a link. Any other path is refused.
    void WriteMesh(const std::string& path, const Geometry::AnyMesh& mesh);

    std::string file;
    // The file held open, which every reader reads by this descriptor alone; not open where the
    // caller's path does not open as a regular file, which the readers then fail on by its path.
    UniqueDescriptor upload;
    // The path that sentences name the upload by.
    std::string uploadShown;
    // Where the caller names its file by a path, the folder that holds it, held open: its parse is
    // served what the file names beside it from there. The workspace's upload gets nothing.
    FileSystem::FolderHandle uploadFolder;
    std::string workDirectory;
    // Where file and workDirectory lie in a folder held open, the name of its descriptor
    // ("/proc/self/fd/<n>") and the folder's own path, which sentences name in its place.
    std::string heldPath;
    std::string shownPath;
    // Where the work directory lies in a folder held open: that folder and the directory's name
    // in it. The directory is then made afresh there, never through a link, and held open while
    // the entries are extracted below it through the descriptors of their folders.
    const FileSystem::FolderHandle* workParent = nullptr;
    std::string workName;
    // The scan folder's path, for sentences, and the folder held open, opened at the first scan
    // when the caller gave the path alone.
    std::string scanDirectory;
    FileSystem::FolderHandle scans;
    std::int32_t scanIndex = 1;
    std::string name;
    double scale = 1;
    bool center = true;
    ImportProgress progress;
    std::string step;
    std::int32_t progressTotal = 0;
    double progressValue = 0;
    double progressIncrement = 0;
    Unzip zip;
    std::vector<Unzip::FileInfo> files;

    // The text with every path below heldPath named below shownPath instead.
    std::string Shown(std::string text) const;

private:
    ImportResult ImportAll();
    // Whether the file opens and lists as an archive; one with too many entries is refused.
    bool OpenArchive();
    void Report();
    // ReadMesh of the file open as the descriptor, which the path names for the readers (its last
    // part gives the format) and shown for sentences: every reader reads it by the descriptor alone,
    // and what it names beside it comes from the folder held, by one name each, or from nowhere.
    std::vector<Geometry::AnyMesh> ReadMesh(const std::string& path, int file, const FileSystem::FolderHandle* folder,
                                            const std::string& shown);
    // The meshes of the file, read by the descriptor when it is one (>= 0), else by the path.
    std::vector<Geometry::AnyMesh> ParseMesh(const std::string& path, int file, const FileSystem::FolderHandle* folder);
    // Opens the work directory: in workParent, when given, made afresh there (whatever stood at
    // its name goes first, no link followed) and workDirectory pointed at its descriptor, a link
    // put in its place meanwhile failing the import; else at workDirectory as the caller names it.
    void HoldWorkDirectory();
    // The folder of the entry's file below the work directory, each folder on the way made where
    // missing and entered through the one above it, never through a link: one met on the way fails
    // the entry with "Cannot use <entry's path>: <link> is a symbolic link, which is never
    // followed.". leaf is the file's name in it.
    FileSystem::FolderHandle EntryFolder(const std::string& entryName, std::string& leaf) const;
    // The meshes of one file made into the scans of a group named groupName.
    ImportGroup ImportMeshes(std::vector<Geometry::AnyMesh>& meshes, const std::string& groupName, bool namedSteps);
    // Runs one file's import, filing its failure under fileName; a cancel passes through.
    void ImportOne(ImportResult& result, const std::string& fileName, const std::function<ImportGroup()>& work);

    // The entry's place in files: its own when it is one of them, else that of the first entry
    // of its name.
    std::size_t EntryPosition(const Unzip::FileInfo& entry) const;

    // Puts the written scans on the disk; when the system cannot, deletes them and throws.
    void FlushScans();
    const FileSystem::FolderHandle& Scans();
    // The names of the scan directories that WriteMesh made. The files of all but the first few are not on
    // the disk until FlushScans.
    std::vector<std::string> writtenScans;
    FileSystem::FolderHandle work;
    // The path through the descriptor of the folder of the entry read last, handed to the readers,
    // and that folder's own path, which sentences name in its place.
    std::string entryHeld;
    std::string entryShown;
    // The same for the file read last, by the path of its descriptor.
    std::string fileHeld;
    std::string fileShown;

    // Parses the files that assimp reads, all of one import in one child process as long as none
    // of them ends it: a child for each of many small files would cost more than their parsing.
    // Nothing beside the file in its folder is opened, and no link: what a hostile file names
    // (materials of its own, "../" on the way to a user's file) leads the parse nowhere. The child
    // gets each file's descriptor, never its name.
    Geometry::Asset::AssimpReader reader{Geometry::Asset::AssimpReader::Companions::InItsFolderOnly};

    // When the mesh that ReadMesh read last shares the vertex of identical corners, which a
    // triangle of the file otherwise has of its own: the number of those vertices; else 0.
    std::size_t cornerVertices = 0;
};

} // namespace Kor::Sorn
