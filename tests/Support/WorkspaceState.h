#pragma once

#include <map>
#include <string>
#include <vector>

namespace Kor::Testing {

// What a workspace holds on disk: every entry below the root, except those below the given
// top-level folders, as "folder", "other" or a digest of a file's contents. JSON files are read
// with their group colours left out, since new groups draw theirs at random.
using WorkspaceState = std::map<std::string, std::string>;
WorkspaceState ReadWorkspaceState(const std::string& root, const std::vector<std::string>& leftOut);

// Every entry below the folder exactly, for checking that a folder of the user's stays byte for byte
// and name for name: a file as its bytes, a symbolic link (not followed) as "link to <target>", a
// folder as "folder", anything else as "other".
std::map<std::string, std::string> ReadExactTree(const std::string& folder);

// The entries that one state adds ("+"), changes ("~") or lacks ("-") against the other, one a line.
std::string StateDifference(const WorkspaceState& state, const WorkspaceState& reference);

} // namespace Kor::Testing
