#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Kor/Geometry/Asset/ChildWorker.h"

namespace Kor::Geometry {
struct AnyMesh;
}

namespace Kor::Geometry::Asset {

// Reads mesh files as ReadAssimp does, one after another in one parsing child: the child starts
// with the first file and parses every later one, so that many small files pay for starting it
// and warming the parser up once. Each file keeps the limits and the failures that ReadAssimp
// gives it alone; a file that ends the child fails by itself, and the next file gets a new child.
// Used on one thread (ChildWorker).
class AssimpReader {
public:
    // What the parser may open besides the file itself (an OBJ file's materials, say).
    enum class Companions {
        // Whatever the file names, as it names it.
        AsNamed,
        // Only files directly in the file's own folder, the file itself included, none opened
        // through a symbolic link in its place: for files in a folder held open and named by its
        // descriptor's path, so that nothing the file names leads the parse anywhere else.
        InItsFolderOnly,
    };

    explicit AssimpReader(Companions companions = Companions::AsNamed);
    ~AssimpReader();
    AssimpReader(const AssimpReader&) = delete;
    AssimpReader& operator=(const AssimpReader&) = delete;

    // As ReadAssimp, under the limits for the file's size or under those given.
    void Read(const std::string& path, std::vector<AnyMesh>& meshes);
    void Read(const std::string& path, std::vector<AnyMesh>& meshes, const ChildLimits& limits);
    // As Read, for the file open as the descriptor, under the limits for its size: the child is
    // sent the descriptor and reads the file by it alone, never by a name, whatever the path names
    // by then. The path names the file in messages, and its last part gives the format as a file
    // name does. The parse is confined: what the file names beside it (an OBJ file's materials) is
    // opened in the folder held open as the descriptor folder, by one name and never through a
    // link, or nowhere for -1.
    void Read(const std::string& path, int file, int folder, std::vector<AnyMesh>& meshes);

private:
    class HandOverFolder;

    // The folder for the hand-over, made with the first file.
    std::string HandOverPath();
    // Has the child parse the file of the request, sent with the descriptors, and takes its meshes.
    void Parse(const std::string& request, const std::vector<int>& descriptors, const std::string& path,
               const ChildLimits& limits, std::vector<AnyMesh>& meshes);

    Companions m_companions;
    ChildWorker m_child;
    // Where the child leaves the meshes of each file; made with the first file.
    std::unique_ptr<HandOverFolder> m_folder;
};

} // namespace Kor::Geometry::Asset
