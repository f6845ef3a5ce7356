/*
 * Renames and exchanges files with renameat2, and gets by with plain renames where the file system
 * lacks its flags. Paths, or names in an open folder, become a FileAt, and the renames run through
 * Rename, which returns 0 or an error number adjusted by RenameCause. The functions above it turn
 * that number into an exception or an error_code. An exchange without file system support takes
 * three renames over a spare name, and a failure midway undoes the earlier ones in reverse.
 */
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <glog/logging.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

std::string RenameError(const FileAt& source, const FileAt& target, int error) {
    return "Cannot rename " + source.path + " to " + target.path + ": " + std::strerror(error) + ".";
}

// Replaces an existing target when no flag is given. The error is returned, not left in errno, so
// a later undo or cleanup cannot overwrite it.
int Rename(const FileAt& source, const FileAt& target, unsigned flags = 0) {
    if (renameat2(source.folder, source.name.c_str(), target.folder, target.name.c_str(), flags) == 0) {
        return 0;
    }
    return RenameCause(errno, source, target);
}

// Errors by which a file system says that it has no atomic exchange.
bool ExchangeUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// Undoes one rename of the fallback; a failure here leaves the file under the other name, so
// it is logged with both names for whoever has to put it back by hand.
void RenameBack(const FileAt& source, const FileAt& target) {
    if (const int error = Rename(source, target)) {
        LOG(ERROR) << "Cannot put " << Quoted(source.path) << " back to " << Quoted(target.path) << ": "
                   << std::strerror(error) << ".";
    }
}

// With file 1 at a and file 2 at b, 2 goes to the spare, 1 to b, then 2 to a. In between one name
// is missing, so this is not atomic. The spare must lie on the same file system.
void ExchangeByRenames(const FileAt& a, const FileAt& b, const FileAt& spare) {
    // A spare left by an earlier crash is nobody's file any more; a link there goes itself.
    if (unlinkat(spare.folder, spare.name.c_str(), 0) != 0 && errno == EISDIR) {
        // Removes only an empty folder; with a full one the next rename throws before a or b has
        // moved.
        unlinkat(spare.folder, spare.name.c_str(), AT_REMOVEDIR);
    }
    RenameFile(b, spare);
    if (const int error = Rename(a, b)) {
        RenameBack(spare, b);
        KOR_THROW(RenameError(a, b, error));
    }
    if (const int error = Rename(spare, a)) {
        // The order matters: b must be free before the spare goes back to it, or that rename would
        // replace the file that came from a.
        RenameBack(b, a);
        RenameBack(spare, b);
        KOR_THROW(RenameError(spare, a, error));
    }
}

} // namespace

int RenameCause(int error, const FileAt& source, const FileAt& target) {
    // A rename between two mounts can fail with EXDEV although the real obstacle is that one is
    // read-only; EROFS then tells the user more.
    if (error != EXDEV) {
        return error;
    }
    for (const FileAt* file : {&source, &target}) {
        struct statvfs system {};
        // The target may not exist yet, so its parent folder is asked. A bare name has an empty
        // parent, which stands for ".".
        const std::string folder = file->folder == AT_FDCWD ? fs::path(file->name).parent_path().string() : "";
        const int read = file->folder != AT_FDCWD ? fstatvfs(file->folder, &system)
                                                  : statvfs(folder.empty() ? "." : folder.c_str(), &system);
        if (read == 0 && (system.f_flag & ST_RDONLY) != 0) {
            return EROFS;
        }
    }
    return error;
}

FileAt AtPath(const std::string& path) {
    return {AT_FDCWD, path, path};
}

// Holds just the descriptor's number, so the folder must stay open while the result is in use.
FileAt In(const FileSystem::FolderHandle& folder, const std::string& name) {
    return {folder.Descriptor(), name, folder.PathOf(name)};
}

void RenameFile(const FileAt& source, const FileAt& target) {
    if (const int error = Rename(source, target)) {
        KOR_THROW(RenameError(source, target, error));
    }
}

void RenameFile(const std::string& source, const std::string& target) {
    RenameFile(AtPath(source), AtPath(target));
}

void RenameWithoutReplacing(const FileAt& source, const FileAt& target, std::error_code& error) {
    error.clear();
    int cause = Rename(source, target, RENAME_NOREPLACE);
    if (cause == 0) {
        return;
    }
    if (ExchangeUnsupported(cause)) {
        // Without the flag, claiming the name with an empty directory is just as exclusive: a
        // rename replaces that directory only while it is still empty.
        struct stat status {};
        // Only a folder can replace the empty directory, so for anything else the first error
        // stands. A link to a folder counts as a link, since a rename moves the link itself.
        if (fstatat(source.folder, source.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(status.st_mode)) {
            error.assign(cause, std::generic_category());
            return;
        }
        if ((cause = FileSystem::MakeFolderAt(target.folder, target.name)) == 0) {
            if ((cause = Rename(source, target)) == 0) {
                return;
            }
            // Gives the claimed name back, but leaves a directory that another program has filled
            // meanwhile.
            unlinkat(target.folder, target.name.c_str(), AT_REMOVEDIR);
        }
    }
    // ENOTEMPTY means that something was put into the claimed directory: the name is taken, which
    // callers know as file_exists.
    error.assign(cause == ENOTEMPTY ? EEXIST : cause, std::generic_category());
}

void RenameWithoutReplacing(const std::string& source, const std::string& target, std::error_code& error) {
    RenameWithoutReplacing(AtPath(source), AtPath(target), error);
}

void RenameWithoutReplacing(const FileAt& source, const FileAt& target) {
    std::error_code error;
    RenameWithoutReplacing(source, target, error);
    if (error == std::errc::file_exists) {
        KOR_THROW("Cannot rename " + source.path + " to " + target.path + ".  " + target.path + " already exists.");
    }
    if (error) {
        KOR_THROW(RenameError(source, target, error.value()));
    }
}

void RenameWithoutReplacing(const std::string& source, const std::string& target) {
    RenameWithoutReplacing(AtPath(source), AtPath(target));
}

// The spare is touched only in the fallback, which first removes what stands there.
void ExchangeFiles(const FileAt& a, const FileAt& b, const FileAt& spare) {
    const int error = Rename(a, b, RENAME_EXCHANGE);
    if (error == 0) {
        return;
    }
    if (!ExchangeUnsupported(error)) {
        KOR_THROW("Cannot exchange " + a.path + " and " + b.path + ": " + std::strerror(error) + ".");
    }
    ExchangeByRenames(a, b, spare);
}

void ExchangeFiles(const std::string& a, const std::string& b, const std::string& spare) {
    ExchangeFiles(AtPath(a), AtPath(b), AtPath(spare));
}

} // namespace Kor::Sorn
