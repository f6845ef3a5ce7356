#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/core/types.hpp>

#include "Kor/Core/FileSystem.h"
#include "Kor/Core/FolderHandle.h"

namespace Kor::Sorn {

// The number after the prefix in a name such as "Scan-12", or -1 when the rest is not a plain
// decimal number that fits a 32-bit index.
std::int32_t NameIndex(const std::string& name, const std::string& prefix);
// NameIndex of the entry's file name when the entry is a directory (links followed), else -1.
std::int32_t DirectoryIndex(const std::filesystem::directory_entry& entry, const std::string& prefix);
// The largest DirectoryIndex among the directory's immediate entries, at least start.
std::int32_t MaximumDirectoryIndex(const std::string& directory, const std::string& prefix, std::int32_t start);
// The same for the folder held open, its entries examined through it: a symbolic link is no
// directory of it, wherever it leads. Throws "Cannot read <folder>: <cause>.".
std::int32_t MaximumDirectoryIndex(const FileSystem::FolderHandle& folder, const std::string& prefix,
                                   std::int32_t start);
// The indexes of the directories of the folder held open, counted as MaximumDirectoryIndex counts
// them, ascending and each once.
std::vector<std::int32_t> DirectoryIndexes(const FileSystem::FolderHandle& folder, const std::string& prefix);
// The largest index among the names of the folder held open, at least start: every entry counts by
// its name alone, whatever it is (a folder, a file, a symbolic link, one that leads nowhere), and
// none is followed. A number above it therefore lands on no name that is taken, and nothing behind
// a link adds a number. Every step that adds a scan numbers it from here. Throws "Cannot read
// <folder>: <cause>.".
std::int32_t MaximumNameIndex(const FileSystem::FolderHandle& folder, const std::string& prefix, std::int32_t start);

// A name that a client chose (a group's or a project's) as one file-name component that stays
// inside its folder: "/", "\\" and control characters become "_", "", "." and ".." become the
// fallback, and a name longer than maximumFileNameBytes is cut at a character boundary, leaving
// room for a suffix and an extension. Other names come back unchanged.
std::string SafeFileName(const std::string& name, const std::string& fallback);
constexpr std::size_t maximumFileNameBytes = 200;

// Throws when the file system holding the path (or the one that would hold it once made) cannot
// take the required bytes and still keep a reserve of 100 MiB. The form without a path asks about
// "/", the system's own disk; a check before writing into the workspace names a path in it.
void CheckAvailableSpace(std::uint64_t required);
void CheckAvailableSpace(std::uint64_t required, const std::string& path);
// The bytes available to the process on the file system that holds the path, or on the one that
// would hold it once made: that of its nearest existing ancestor.
std::uint64_t AvailableSpace(const std::string& path);
// The bytes available to the process on the file system that holds the folder held open, asked of
// its descriptor: no path is looked up again. Throws "Cannot read <folder>: <cause>.".
std::uint64_t AvailableSpace(const FileSystem::FolderHandle& folder);
// The same check against a known count of available bytes.
void CheckSpaceFits(std::uint64_t required, std::uint64_t available);

using FileSystem::PathExists;
// True when both paths can be examined (links followed) and lie on different file systems, where
// no rename or link reaches from one to the other.
bool OnDifferentFileSystems(const std::string& a, const std::string& b);

void CreateDirectory(const std::string& path);
void CreateEmptyDirectory(const std::string& path);
// Deletes everything in the folder held open, no link below it followed. Throws "Cannot read
// <folder>: <cause>." or "Cannot remove <part>: <cause>." naming the first part left.
void DeleteEverythingIn(const FileSystem::FolderHandle& folder);
// Puts the source in the target's place; an old target is deleted only once the source is there.
void MoveDirectory(const std::string& source, const std::string& target);
// The same for the source folder held open (a calibration run's), which must be what the source
// path names: anything else in its place (a link or another folder put there since it was made) is
// not moved, or, when it took the place during the move, is moved back with the old target, and
// the move fails with "Cannot use <source>: <cause>.".
void MoveDirectory(const std::string& source, const std::string& target, const FileSystem::FolderHandle& held);
// Whether the two handles hold the one folder (its device and inode).
bool SameFolder(const FileSystem::FolderHandle& a, const FileSystem::FolderHandle& b);

// The whole file is written atomically: a failure leaves the old file as it was.
void WriteBinary(const std::string& path, const void* data, std::uint64_t size);
void WriteBinary(const std::string& path, const std::vector<std::uint8_t>& data);
void WriteBinary(const std::string& path, const std::string& data);
void ReadBinary(const std::string& path, std::string& data);
void ReadBinary(const std::string& path, std::vector<std::uint8_t>& data);

// Local time of the file's last modification: year, month 0 to 11, day, hour, minute, second.
std::array<std::int32_t, 6> DateModified(const std::string& path);
// The same for a time in seconds since the epoch, such as a status of a file held open gives.
std::array<std::int32_t, 6> DateModified(std::time_t seconds);
// "<width> x <height>".
std::string SizeString(const cv::Size& size);

} // namespace Kor::Sorn
