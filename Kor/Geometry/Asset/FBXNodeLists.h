#pragma once

#include <string>

namespace Kor::Geometry::Asset {

// Returns the binary FBX file with a null record closing every node's list of child nodes, the
// end offsets moved to match. Readers stop a child list only at that record: assimp's own binary
// writer leaves it out, so neither assimp nor other readers can open what it writes. Lists that
// are already closed stay as they are. Throws Kor::Exception when the bytes are not a binary FBX
// file whose records nest within their bounds.
std::string CloseFBXNodeLists(const std::string& file);

} // namespace Kor::Geometry::Asset
