#pragma once

#include <string>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Geometry/Mesh.h"

namespace Kor::Sorn {

// The mesh file of that name in the folder held open (a scan's, reached from the workspace root),
// read as Geometry::Mesh reads it by its path and failing as that read fails, but never through a
// symbolic link: a link in the file's place fails with "Cannot use <path>: <path> is a symbolic
// link, which is never followed.", and nothing it leads to is read.
Geometry::Mesh ReadHeldMesh(const FileSystem::FolderHandle& folder, const std::string& name);
// The same into the mesh given, which holds nothing of what it held before but keeps the memory of
// its arrays: a reader of one scan after another fills that memory again, where a mesh freed and
// made anew may have the allocator hand it back to the system and take it afresh, every page of it
// faulted in again. A read that fails leaves the mesh partly filled.
void ReadHeldMesh(const FileSystem::FolderHandle& folder, const std::string& name, Geometry::Mesh& mesh);

} // namespace Kor::Sorn
