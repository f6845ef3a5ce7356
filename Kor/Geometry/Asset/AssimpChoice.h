#pragma once

#include <string>

// Which of assimp's readers takes a file, told without reading the file through.
namespace Kor::Geometry::Asset {

// Whether the file is no PLY file or one whose header ends. assimp's PLY reader reads a header
// line by line until "end_header" and never stops at the end of the file: a file cut off inside
// its header would keep it busy until the parsing child's time is up.
bool HasCompletePlyHeader(const std::string& path);

// Whether assimp may give the file under this name to its PLY reader: under any name but that
// of an STL file, which goes to the STL reader alone, whatever the file begins with.
bool MayReadAsPly(const std::string& name);

// Whether ReadAssimp reads the file with assimp's STL reader: under the file's own name assimp
// gives it to that reader, or to none (or the name is refused as a PLY file cut short), and
// the STL name tried next reads it. assimp's checks of the file's first bytes, which may be
// hostile, run in a child process; false when they cannot tell.
bool ReadsAsSTL(const std::string& path);
// The same for the file open as the descriptor, under the name that the path gives it: its bytes
// are read by the descriptor alone, never by a name.
bool ReadsAsSTL(const std::string& path, int file);

} // namespace Kor::Geometry::Asset
