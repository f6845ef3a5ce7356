#pragma once

#include <string>

#include <assimp/DefaultIOSystem.h>

namespace Kor::Geometry::Asset {

// A file the parse reads by descriptors only: the file itself, and the folder held open that
// holds the files it names beside it (-1 for none).
struct HeldFiles {
    int file = -1;
    int folder = -1;
};

// Serves the file under another name, so that assimp can be asked to read it as another format
// without any file or link being made beside it; when confined, serves nothing but files directly
// in the file's folder, none through a link in its place. With the file held, the file is read by
// its descriptor whatever its name leads to, and the files beside it are opened in the folder held
// by their one name each, never by a path: what stands at a name below the workspace by then
// cannot turn the parse aside.
class AliasIOSystem : public Assimp::DefaultIOSystem {
public:
    AliasIOSystem(std::string alias, std::string target, bool confined, HeldFiles held = {});

    bool Exists(const char* file) const override;
    Assimp::IOStream* Open(const char* file, const char* mode) override;

private:
    const char* Resolve(const char* file) const { return m_alias == file ? m_target.c_str() : file; }
    // Whether the path names an entry directly in the folder of the file read.
    bool InFolder(const std::string& path) const;

    std::string m_alias;
    std::string m_target;
    bool m_confined;
    HeldFiles m_held;
    std::string m_folder;
};

} // namespace Kor::Geometry::Asset
