#pragma once

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Testing {

// A cube of side 10 from (1, 2, 3) whose 12 triangles each have 3 vertices of their own, written
// by the mesh writers of the library (assimp's exporters for DAE, FBX, GLB, OBJ and STL).
void WriteCube(const std::string& path);
Geometry::AnyMesh Cube(double side, const std::array<float, 3>& corner);

// An OBJ file holding the given meshes as objects of their own, written by hand.
void WriteObj(const std::string& path, const std::vector<Geometry::AnyMesh>& meshes);

// Runs a Python program with the arguments under a time-out; fails the test when it fails.
void RunPython(const std::string& program, const std::vector<std::string>& arguments);

// A zip archive made by Python's zipfile: each entry's name as given (unsafe ones too) with the
// bytes of the file at the path, or a folder entry when the path is empty.
void PythonZip(const std::string& archive, const std::vector<std::pair<std::string, std::string>>& entries);

// The mesh file of a scan written by an import.
Geometry::AnyMesh ReadScanMesh(const std::string& path);

// Every path below the directory, relative to it.
std::vector<std::string> ListTree(const std::string& directory);

} // namespace Kor::Testing
