#pragma once

#include <string>
#include <system_error>

#include "Kor/Core/FolderHandle.h"

namespace Kor::Sorn {

// A file named in a folder held open (FileSystem::FolderHandle), or by its path alone, with the
// path that sentences name it by. Steps on a file named in a held folder act in that folder,
// whatever is swapped in on the way to it meanwhile.
struct FileAt {
    // The folder's descriptor, or AT_FDCWD for a file named by its path.
    int folder;
    std::string name;
    std::string path;
};
FileAt AtPath(const std::string& path);
FileAt In(const FileSystem::FolderHandle& folder, const std::string& name);

// The cause of a failed rename of the source to the target, from its error number: a rename into
// or out of a read-only mount of the same file system (a bind mount remounted read-only) is refused
// as crossing mounts before the mount's mode is looked at, and that error would send whoever reads
// it after the wrong cause, so EXDEV is told as EROFS where either folder lies on a read-only
// mount. Any other error is the cause as it is.
int RenameCause(int error, const FileAt& source, const FileAt& target);

// Exchanges the contents of two files on one file system, so that each name ends up with what
// the other held. Where the file system offers an atomic exchange it is used; otherwise the
// exchange runs through the spare name as three renames, and a failing rename puts back what
// the earlier ones moved before the error is thrown. Either way, a failure leaves both files
// whole under their own names.
void ExchangeFiles(const FileAt& a, const FileAt& b, const FileAt& spare);
void ExchangeFiles(const std::string& a, const std::string& b, const std::string& spare);

// Renames the source over the target and throws a full-sentence error when that fails.
void RenameFile(const FileAt& source, const FileAt& target);
void RenameFile(const std::string& source, const std::string& target);

// Gives the source (a file or a directory) the target's name only when nothing has that name:
// an existing target is never replaced, also when it appears at the same moment. Throws a
// full-sentence error, with both left as they were, when the target exists or the rename fails.
void RenameWithoutReplacing(const std::string& source, const std::string& target);
void RenameWithoutReplacing(const FileAt& source, const FileAt& target);
// The same with the failure in error instead of an exception: EEXIST when the target exists.
void RenameWithoutReplacing(const FileAt& source, const FileAt& target, std::error_code& error);
void RenameWithoutReplacing(const std::string& source, const std::string& target, std::error_code& error);

} // namespace Kor::Sorn
