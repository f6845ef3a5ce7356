#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <assimp/Importer.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Asset/AliasIOSystem.h"
#include "Kor/Geometry/Asset/Assimp.h"
#include "Kor/Geometry/Asset/AssimpChoice.h"
#include "Kor/Geometry/Asset/AssimpReader.h"
#include "Kor/Geometry/Asset/FileReader.h"
#include "Kor/Geometry/Asset/FileWriter.h"

namespace fs = std::filesystem;

namespace Kor::Geometry::Asset {
namespace {

// Where a parse finds its file: the name that assimp is given, whose ending tells the format; the
// path that its bytes are read from here; whether it may open files beside it only in its own
// folder; and the descriptors that it reads by instead of any path, when held.
struct ParseSource {
    std::string path;
    std::string contents;
    bool confined = false;
    HeldFiles held;
};

// Reads the scene's meshes; false when assimp gives no usable scene.
bool TryReadAssimp(const ParseSource& source, const std::string& name, std::vector<AnyMesh>& meshes) {
    const std::string& path = source.path;
    meshes.clear();
    Assimp::Importer importer;
    importer.SetIOHandler(new AliasIOSystem(name, path, source.confined, source.held));
    const aiScene* scene = importer.ReadFile(name, 0);
    if (!scene || (scene->mFlags & AI_SCENE_FLAGS_INCOMPLETE) || !scene->mRootNode) {
        return false;
    }
    std::deque<const aiNode*> queue{scene->mRootNode};
    std::set<const aiNode*> visited;
    while (!queue.empty()) {
        const aiNode* node = queue.front();
        queue.pop_front();
        if (!visited.insert(node).second) {
            continue;
        }
        for (unsigned child = 0; child < node->mNumChildren; ++child) {
            if (node->mChildren[child]) {
                queue.push_back(node->mChildren[child]);
            }
        }
        for (unsigned i = 0; i < node->mNumMeshes; ++i) {
            const unsigned index = node->mMeshes[i];
            if (index >= scene->mNumMeshes) {
                KOR_THROW("The file " + path + " refers to the mesh " + std::to_string(index) + ", but holds only " +
                          std::to_string(scene->mNumMeshes) + " meshes.");
            }
            if (scene->mMeshes[index]) {
                meshes.push_back(CreateMesh(*scene->mMeshes[index], *scene));
            }
        }
    }
    return true;
}

// The name under which the file is offered to assimp as another format.
std::string AliasPath(const std::string& path, const std::string& extension) {
    fs::path alias(path);
    alias.replace_extension();
    return alias.string() + ".link" + extension;
}

void ImportFile(const ParseSource& source, std::vector<AnyMesh>& meshes) {
    const std::string& path = source.path;
    const bool completePly = HasCompletePlyHeader(source.contents);
    bool cutPly = false;
    const auto attempt = [&](const std::string& name) {
        if (!completePly && MayReadAsPly(name)) {
            cutPly = true;
            return false;
        }
        return TryReadAssimp(source, name, meshes);
    };
    if (attempt(path)) {
        return;
    }
    const std::string extension = fs::path(path).extension().string();
    // Binary STL, FBX and GLB files are known by their extension alone; the other formats are
    // found by their contents.
    for (const std::string& other : {std::string(".stl"), std::string(".fbx"), std::string(".glb"), std::string()}) {
        if (extension != other && attempt(AliasPath(path, other))) {
            return;
        }
    }
    meshes.clear();
    if (cutPly) {
        KOR_THROW("Cannot read mesh from " + path + " : The PLY header has no end_header line.");
    }
    KOR_THROW("Cannot read mesh from " + path + " : Unknown file format.");
}

// The meshes travel from the child to the parent as native mesh files, numbered in order, with
// their texture paths (as the model stores them) in a file of their own, and the count last.
void StoreMeshes(const std::vector<AnyMesh>& meshes, const fs::path& folder) {
    FileWriter textures((folder / "textures").string());
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        AnyMesh mesh = meshes[i];
        const std::uint64_t length = mesh.texture.size();
        textures.Put(length);
        textures.Write(mesh.texture);
        mesh.texture.clear();
        mesh.Write((folder / (std::to_string(i) + ".mesh")).string(), false);
    }
    textures.Commit(false);
    FileWriter count((folder / "count").string());
    count.Put(static_cast<std::uint64_t>(meshes.size()));
    count.Commit(false);
}

void LoadMeshes(const fs::path& folder, std::vector<AnyMesh>& meshes) {
    const std::string failure = "The import ended without its meshes.";
    std::uint64_t count = 0;
    FileReader((folder / "count").string()).Read(&count, sizeof count, failure);
    FileReader textures((folder / "textures").string());
    for (std::uint64_t i = 0; i < count; ++i) {
        AnyMesh mesh;
        mesh.Read((folder / (std::to_string(i) + ".mesh")).string());
        std::uint64_t length = 0;
        textures.Read(&length, sizeof length, failure);
        if (length > textures.Remaining()) {
            KOR_THROW(failure);
        }
        mesh.texture.resize(static_cast<std::size_t>(length));
        textures.Read(mesh.texture.data(), length, failure);
        meshes.push_back(std::move(mesh));
    }
}

// What the parsing child is asked: the file under its absolute path and under the caller's, the
// folder for the meshes, whether the parse is confined to the file's folder ("1") or not ("0"),
// and whether the file is held ("1": it comes as the first descriptor sent, the folder that holds
// it as the second, if any, and the absolute path is the file's name alone) or not ("0"). Paths
// hold no NUL, which separates them.
struct ParseRequest {
    std::string absolutePath;
    std::string path;
    std::string folder;
    bool confined = false;
    bool held = false;

    std::string Text() const {
        return absolutePath + '\0' + path + '\0' + folder + '\0' + (confined ? '1' : '0') + (held ? '1' : '0');
    }

    static ParseRequest FromText(const std::string& text) {
        const auto first = text.find('\0');
        const auto second = text.find('\0', first + 1);
        const auto third = text.find('\0', second + 1);
        if (first == std::string::npos || second == std::string::npos || third == std::string::npos ||
            third + 3 != text.size()) {
            KOR_THROW("The parsing request is incomplete.");
        }
        return {text.substr(0, first), text.substr(first + 1, second - first - 1),
                text.substr(second + 1, third - second - 1), text[third + 1] == '1', text[third + 2] == '1'};
    }
};

// A path through a descriptor of the caller's ("/proc/self/fd/<n>/<rest>"), which a child started
// earlier does not hold or holds for another file: the descriptor, which the child is sent, and
// the rest; -1 for any other path.
int SentDescriptor(const std::string& path, std::string& rest) {
    const std::string prefix = "/proc/self/fd/";
    if (path.compare(0, prefix.size(), prefix) != 0) {
        return -1;
    }
    const auto slash = path.find('/', prefix.size());
    const std::string number = path.substr(prefix.size(), slash == std::string::npos ? slash : slash - prefix.size());
    if (slash == std::string::npos || number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    rest = path.substr(slash + 1);
    return std::stoi(number);
}

// Where the child reads the file of the request from, by the descriptors sent with it: with one
// sent and the file not held, the request's absolute path is the rest of the path below it.
ParseSource SourceOf(const ParseRequest& request, const std::vector<int>& descriptors) {
    ParseSource source{request.absolutePath, request.absolutePath, request.confined, {}};
    if (request.held) {
        if (descriptors.empty()) {
            KOR_THROW("The parsing request came without its file.");
        }
        source.held.file = descriptors.front();
        source.held.folder = descriptors.size() > 1 ? descriptors[1] : -1;
        source.contents = "/proc/self/fd/" + std::to_string(source.held.file);
        // Named below the file's own descriptor, where no entry lies: a name that the parse forms
        // from it reaches nothing by its path, only what the IO system serves by descriptor.
        source.path = source.contents + "/" + request.absolutePath;
        source.confined = true;
    } else if (!descriptors.empty()) {
        source.path = "/proc/self/fd/" + std::to_string(descriptors.front()) + "/" + request.absolutePath;
        source.contents = source.path;
    }
    return source;
}

// The parsing child's work for one file.
std::string ParseInChild(const std::string& text, const std::vector<int>& descriptors) {
    const ParseRequest request = ParseRequest::FromText(text);
    const ParseSource source = SourceOf(request, descriptors);
    std::vector<AnyMesh> imported;
    try {
        ImportFile(source, imported);
    } catch (const Kor::Exception& failure) {
        // Tell the caller's path, not the one the child reads.
        std::string message = failure.Message();
        const auto at = message.find(source.path);
        if (at != std::string::npos) {
            message.replace(at, source.path.size(), request.path);
        }
        KOR_THROW(message);
    }
    StoreMeshes(imported, request.folder);
    return {};
}

} // namespace

AnyMesh CreateMesh(const aiMesh& source, const aiScene& scene) {
    AnyMesh mesh;
    const unsigned vertexCount = source.mVertices ? source.mNumVertices : 0;
    mesh.positions.resize(vertexCount);
    for (unsigned v = 0; v < vertexCount; ++v) {
        mesh.positions[v] = {source.mVertices[v].x, source.mVertices[v].y, source.mVertices[v].z};
    }
    if (source.mNormals && vertexCount > 0) {
        mesh.normals.resize(vertexCount);
        for (unsigned v = 0; v < vertexCount; ++v) {
            mesh.normals[v] = {source.mNormals[v].x, source.mNormals[v].y, source.mNormals[v].z};
        }
    }
    if (source.mColors[0] && vertexCount > 0) {
        mesh.colors.resize(vertexCount);
        for (unsigned v = 0; v < vertexCount; ++v) {
            mesh.colors[v] = {source.mColors[0][v].r, source.mColors[0][v].g, source.mColors[0][v].b};
        }
    }
    if (source.mTextureCoords[0] && vertexCount > 0) {
        mesh.uvs.resize(vertexCount);
        for (unsigned v = 0; v < vertexCount; ++v) {
            mesh.uvs[v] = {source.mTextureCoords[0][v].x, source.mTextureCoords[0][v].y};
        }
    }
    if (source.mPrimitiveTypes & aiPrimitiveType_TRIANGLE) {
        mesh.triangles.reserve(source.mNumFaces);
    }
    if (source.mPrimitiveTypes & aiPrimitiveType_POLYGON) {
        mesh.quads.reserve(source.mNumFaces);
    }
    for (unsigned f = 0; source.mFaces && f < source.mNumFaces; ++f) {
        const aiFace& face = source.mFaces[f];
        if (face.mNumIndices == 1) {
            continue;
        }
        if (face.mNumIndices != 3 && face.mNumIndices != 4) {
            KOR_THROW("Only triangle and quad faces are supported.");
        }
        for (unsigned i = 0; i < face.mNumIndices; ++i) {
            if (face.mIndices[i] >= vertexCount) {
                KOR_THROW("A face refers to the vertex " + std::to_string(face.mIndices[i]) + ", but the mesh has " +
                          std::to_string(vertexCount) + " vertices.");
            }
        }
        if (face.mNumIndices == 3) {
            mesh.triangles.push_back({face.mIndices[0], face.mIndices[1], face.mIndices[2]});
        } else {
            mesh.quads.push_back({face.mIndices[0], face.mIndices[1], face.mIndices[2], face.mIndices[3]});
        }
    }
    if (source.mMaterialIndex < scene.mNumMaterials && scene.mMaterials[source.mMaterialIndex]) {
        const aiMaterial* material = scene.mMaterials[source.mMaterialIndex];
        if (aiGetMaterialTextureCount(material, aiTextureType_DIFFUSE) > 0) {
            aiString texture;
            if (aiGetMaterialTexture(material, aiTextureType_DIFFUSE, 0, &texture) == aiReturn_SUCCESS) {
                mesh.texture = texture.C_Str();
            }
        }
    }
    return mesh;
}

void ReadAssimp(const std::string& path, std::vector<AnyMesh>& meshes) {
    AssimpReader().Read(path, meshes);
}

void ReadAssimp(const std::string& path, std::vector<AnyMesh>& meshes, const ChildLimits& limits) {
    AssimpReader().Read(path, meshes, limits);
}

// A private folder for the hand-over, removed with everything in it. One serves every file of a
// reader: a folder of its own for each would cost a good part of reading a small file.
class AssimpReader::HandOverFolder {
public:
    HandOverFolder() {
        std::string pattern = (fs::temp_directory_path() / "kor-import-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            KOR_THROW("Cannot create a temporary folder for the import: " + std::string(std::strerror(errno)) + ".");
        }
        m_path = pattern;
    }
    ~HandOverFolder() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    HandOverFolder(const HandOverFolder&) = delete;
    HandOverFolder& operator=(const HandOverFolder&) = delete;

    const fs::path& Path() const { return m_path; }

    // Removes what the hand-over of one file left.
    void Empty() noexcept {
        std::error_code error;
        for (fs::directory_iterator entry(m_path, error), end; !error && entry != end; entry.increment(error)) {
            std::error_code ignored;
            fs::remove_all(entry->path(), ignored);
        }
    }

private:
    fs::path m_path;
};

AssimpReader::AssimpReader(Companions companions) : m_companions(companions), m_child(ParseInChild) {}

AssimpReader::~AssimpReader() = default;

void AssimpReader::Read(const std::string& path, std::vector<AnyMesh>& meshes) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    Read(path, meshes, LimitsForInput(error ? 0 : size));
}

void AssimpReader::Read(const std::string& path, std::vector<AnyMesh>& meshes, const ChildLimits& limits) {
    meshes.clear();
    // An absent file is told as such; any other failure of the query passes on as it is.
    const fs::file_status status = fs::status(path);
    if (!fs::exists(status)) {
        KOR_THROW("Cannot open " + path + " : File does not exist.");
    }
    ParseRequest request;
    // Absolute, so that the names offered to assimp resolve wherever the parse runs.
    std::string rest;
    const int descriptor = SentDescriptor(path, rest);
    request.absolutePath = descriptor >= 0 ? rest : fs::absolute(path).string();
    request.path = path;
    request.confined = m_companions == Companions::InItsFolderOnly;
    request.folder = HandOverPath();
    Parse(request.Text(), descriptor >= 0 ? std::vector<int>{descriptor} : std::vector<int>(), path, limits, meshes);
}

void AssimpReader::Read(const std::string& path, int file, int folder, std::vector<AnyMesh>& meshes) {
    meshes.clear();
    struct stat status {};
    const std::uint64_t size = fstat(file, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    ParseRequest request;
    request.absolutePath = path.substr(path.rfind('/') + 1);
    request.path = path;
    request.confined = true;
    request.held = true;
    request.folder = HandOverPath();
    Parse(request.Text(), folder >= 0 ? std::vector<int>{file, folder} : std::vector<int>{file}, path,
          LimitsForInput(size), meshes);
}

std::string AssimpReader::HandOverPath() {
    if (!m_folder) {
        m_folder = std::make_unique<HandOverFolder>();
    }
    return m_folder->Path().string();
}

void AssimpReader::Parse(const std::string& request, const std::vector<int>& descriptors, const std::string& path,
                         const ChildLimits& limits, std::vector<AnyMesh>& meshes) {
    // The meshes of this file are read once, and those of an earlier file never: the count, which
    // the child writes last, must be its own.
    const struct Emptying {
        HandOverFolder& folder;
        ~Emptying() { folder.Empty(); }
    } emptying{*m_folder};
    fs::remove(m_folder->Path() / "count");
    m_child.Run(request, descriptors, limits, "The import of " + path);
    LoadMeshes(m_folder->Path(), meshes);
}

} // namespace Kor::Geometry::Asset
