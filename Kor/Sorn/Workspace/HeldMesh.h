#pragma once

#include <string>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"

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

// The points, normals and colours of the mesh file of that name in the folder held open, read as
// Geometry::PointCloud reads them by the file's path and failing as that read fails ("Cannot read
// from <path>: <cause>."), a link in the file's place named as ReadHeldMesh names it.
void ReadHeldPoints(const FileSystem::FolderHandle& folder, const std::string& name, Geometry::PointCloud& cloud);
// The same for the file at the path, in its folder as a walk from the workspace root reached it,
// none when the walk stopped there: a link on the way fails with "Cannot use <folder>: <link> is a
// symbolic link, which is never followed.", any other stop as a read by the path fails there.
void ReadHeldPoints(const FileSystem::FolderHandle* folder, const FileSystem::WalkStop& stop, const std::string& path,
                    Geometry::PointCloud& cloud);

} // namespace Kor::Sorn
