#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include "Kor/Core/FolderHandle.h"

namespace Kor::FileSystem {

// Steps on the tree of files that fail with a sentence a person can act on: what could not be
// done, the path that the system refused and the system's own words for why, as in "Cannot create
// directory /w/Projects/Project-1/Scans: No space left on device.". The std::filesystem calls
// that they replace throw their own text instead, which names the path asked for rather than the
// one refused.

// What stands at a path whose mode is neither a folder's nor a regular file's, in words that
// complete "it is ": "a named pipe", "a socket", "a device"; "" for a folder, a regular file or a
// link.
std::string SpecialKind(mode_t mode);

// The sentence that refuses to read what is no regular file, by its mode: "Cannot read <path>: it
// is a folder, not a file.", "Cannot read <path>: it is a named pipe, not a file." (a socket, a
// device alike); "" for a regular file or a link.
std::string NotAFile(const std::string& path, mode_t mode);

// The same for a reader whose failures read "Cannot read from <path>: <cause>.": "Cannot read from
// <path>: it is a named pipe, not a file." (a socket, a device alike), the system's text for a
// folder; "" for a regular file.
std::string NotAFileToReadFrom(const std::string& path, mode_t mode);

// The mode of what stands at the name in the folder (a link's own) or at the path (links
// followed) when it is a named pipe, a socket or a device, which no reader may open: a named pipe
// waits for a writer that never comes, and opening a device may act on it. 0 for anything else,
// and where nothing can be examined. A reader still opens without waiting (O_NONBLOCK) and looks
// at what it opened, as a special file may be swapped in after it was examined.
mode_t SpecialAt(const FolderHandle& folder, const std::string& name);
mode_t SpecialAt(const std::string& path);
// Throws NotAFileToReadFrom's sentence for what SpecialAt finds there.
void RefuseSpecialToReadFrom(const FolderHandle& folder, const std::string& name);
void RefuseSpecialToReadFrom(const std::string& path);

// Throws "Cannot <action> <path>: <the error's text>.", a read-only folder named as ChangeCause
// names it.
[[noreturn]] void ThrowStepError(const std::string& action, const std::string& path, const std::error_code& error);

// Why the path could not be made, written, renamed or removed, for a failure with the error number:
// "<folder> is read-only" when the folder that holds the path, or else the path itself, lies on a
// read-only mount, and the system answered EROFS or EXDEV (a rename out of or into a read-only
// bind mount is refused as crossing mounts, which would mislead); the system's text otherwise.
std::string ChangeCause(const std::string& path, int error);

// Why the path, which was to be a folder, cannot be one, for a failure with the error number: the
// system's text, or what stands there when that text would mislead (a link that leads nowhere
// answers "No such file or directory" or "File exists", a file in the way "File exists"; a link
// that cannot be followed, as in a loop of links, is named with the system's reason).
std::string FolderCause(const std::string& path, int error);

// Makes the folder and every missing folder on the way to it. True when the folder itself was
// made here, false when it was there already. Throws "Cannot create directory <folder>: <cause>."
// naming the folder whose making failed.
bool CreateDirectories(const std::string& path);

// The entries of the folder, as listed. Throws "Cannot read <folder>: <cause>.", the cause as
// FolderCause gives it.
std::vector<std::filesystem::directory_entry> FolderEntries(const std::string& folder);

// Copies the regular file to a new file, with its permissions; an existing target is an error.
// Throws "Cannot read from <source>: <cause>." or "Cannot write to <target>: <cause>." (what is
// opened and is no regular file: NotAFileToReadFrom's sentence), and leaves no partial target.
void CopyFile(const std::string& source, const std::string& target);
// The same into the file of that name in the folder held open, made there without following a link.
void CopyFile(const std::string& source, const FolderHandle& target, const std::string& name);
// The same from the source file already open, which the path names in the sentences: a caller
// that reached the file without following a link copies the very file it reached.
void CopyFile(const UniqueDescriptor& source, const std::string& sourcePath, const FolderHandle& target,
              const std::string& name);

// What CopyTree does with the symbolic links below the source folder.
enum class Links { Skip, Follow };

// Copies the folder with every folder and regular file below it into the target folder, made
// when missing. Anything else below it (a named pipe, a socket, a device) holds nothing to copy:
// it fails the copy with "Cannot copy <path>: it is a named pipe, not a file or a folder." and
// the like. Throws the sentences of CreateDirectories and CopyFile, and "Cannot read <folder>:
// <cause>." for a folder that cannot be listed; what was copied before a failure stays.
void CopyTree(const std::string& source, const std::string& target, Links links);
// What the held forms below do with a symbolic link that they meet below the folder, never
// followed: called with its path, it may throw to refuse the link; a link that it lets pass, or
// every link when there is no such function, is left out.
using LinkMet = std::function<void(const std::string& link)>;

// The same from one folder held open into another, which stands: every entry is reached through
// the folder that holds it, never through a link, and the links below the source are met as
// linkMet says. Any depth is copied with one pair of folders open a level and no frame of the
// stack.
void CopyTree(const FolderHandle& source, const FolderHandle& target, const LinkMet& linkMet = {});

// The size of the file, links followed. Throws "Cannot read from <path>: <cause>.".
std::uint64_t FileSize(const std::string& path);

// The file's bytes from its start, wherever the descriptor stands; a named pipe opened without
// waiting gives what it holds. Throws "Cannot read binary data from <path>: <cause>.".
void ReadWhole(const UniqueDescriptor& file, const std::string& path, std::string& data);

// The bytes of every regular file below the folder, links followed, at most the largest count.
// Throws "Cannot read <folder>: <cause>." naming the folder or file that could not be read.
std::uint64_t TreeSize(const std::string& path);
// The same below the folder held open, every folder reached through the one that holds it and no
// link followed, the links met as linkMet says: what CopyTree from that folder with the same
// linkMet copies. Any depth is sized with one folder open a level and no frame of the stack.
std::uint64_t TreeSize(const FolderHandle& folder, const LinkMet& linkMet = {});

// Deletes the path with everything below it, links not followed; nothing there is no error.
// Throws "Cannot remove <path>: <cause>.".
void RemoveTree(const std::string& path);

} // namespace Kor::FileSystem
