/*
 * Turns a directory tree into a sorted map from relative path to a short description, so that two
 * moments can be compared. One reader digests file contents and ignores colours in JSON, the other
 * keeps the exact bytes, and a comparison lists the differing entries as text.
 */
#include "Support/WorkspaceState.h"

#include <algorithm>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {

namespace {

// Removes the key at every depth. The object test is needed because erasing by key throws on an
// array.
void StripColors(nlohmann::json& value) {
    if (value.is_object()) {
        value.erase("color");
    }
    if (value.is_structured()) {
        for (auto& item : value) {
            StripColors(item);
        }
    }
}

std::string Digest(const fs::path& path) {
    std::string bytes = ReadFileBytes(path);
    if (path.extension() == ".json") {
        auto document = nlohmann::json::parse(bytes);
        StripColors(document);
        // Dumping the parsed document also drops differences in whitespace and key order; the size
        // reported is that of this dump, not of the file. A file that is not valid JSON makes the
        // parse throw.
        bytes = document.dump();
    }
    // std::hash promises equal results only within one run of the program, so digests should not
    // be stored for a later run.
    return std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(bytes));
}

} // namespace

WorkspaceState ReadWorkspaceState(const std::string& root, const std::vector<std::string>& leftOut) {
    WorkspaceState state;
    // An explicit iterator is used because depth and disable_recursion_pending belong to it, not
    // to the entries.
    for (auto entry = fs::recursive_directory_iterator(root); entry != fs::recursive_directory_iterator(); ++entry) {
        const auto path = fs::relative(entry->path(), root).string();
        if (entry.depth() == 0 && std::find(leftOut.begin(), leftOut.end(), path) != leftOut.end()) {
            // Skipping the entry alone would still descend into the folder and record its contents
            // at depth 1.
            entry.disable_recursion_pending();
            continue;
        }
        // The type queries follow links, so links are sorted out first: one to a file becomes
        // "other", one to a directory "folder", and neither is digested.
        if (entry->is_symlink() || !entry->is_regular_file()) {
            state[path] = entry->is_directory() ? "folder" : "other";
        } else {
            state[path] = Digest(entry->path());
        }
    }
    return state;
}

std::map<std::string, std::string> ReadExactTree(const std::string& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            tree[name] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[name] = "folder";
        } else {
            tree[name] = entry.is_regular_file() ? ReadFileBytes(entry.path()) : "other";
        }
    }
    return tree;
}

// The first pass finds added and changed entries, the second the lacking ones. Equal states give
// an empty text; otherwise each entry starts with a line break, ready to follow a heading.
std::string StateDifference(const WorkspaceState& state, const WorkspaceState& reference) {
    std::string text;
    for (const auto& [path, value] : state) {
        const auto other = reference.find(path);
        if (other == reference.end()) {
            text += "\n    + " + path;
        } else if (other->second != value) {
            text += "\n    ~ " + path + ": " + value + " instead of " + other->second;
        }
    }
    for (const auto& [path, value] : reference) {
        if (state.count(path) == 0) {
            text += "\n    - " + path;
        }
    }
    return text;
}

} // namespace Kor::Testing
