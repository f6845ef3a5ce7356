#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

std::string RenameError(const std::string& source, const std::string& target, int error) {
    return "Cannot rename " + source + " to " + target + ": " + std::strerror(error) + ".";
}

// Errors by which a file system says that it has no atomic exchange.
bool ExchangeUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// Undoes one rename of the fallback; a failure here leaves the file under the other name, so
// it is logged with both names for whoever has to put it back by hand.
void RenameBack(const std::string& source, const std::string& target) {
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        LOG(ERROR) << "Cannot put " << source << " back to " << target << ": " << std::strerror(errno) << ".";
    }
}

void ExchangeByRenames(const std::string& a, const std::string& b, const std::string& spare) {
    // A spare left by an earlier crash is nobody's file any more.
    FileSystem::RemoveTree(spare);
    RenameFile(b, spare);
    if (std::rename(a.c_str(), b.c_str()) != 0) {
        const int error = errno;
        RenameBack(spare, b);
        KOR_THROW(RenameError(a, b, error));
    }
    if (std::rename(spare.c_str(), a.c_str()) != 0) {
        const int error = errno;
        RenameBack(b, a);
        RenameBack(spare, b);
        KOR_THROW(RenameError(spare, a, error));
    }
}

} // namespace

void RenameFile(const std::string& source, const std::string& target) {
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        KOR_THROW(RenameError(source, target, errno));
    }
}

void RenameWithoutReplacing(const std::string& source, const std::string& target, std::error_code& error) {
    error.clear();
    if (renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    int cause = errno;
    if (ExchangeUnsupported(cause)) {
        // Without the flag, claiming the name with an empty directory is just as exclusive: a
        // rename replaces that directory only while it is still empty.
        std::error_code ignored;
        if (!fs::is_directory(source, ignored)) {
            error.assign(cause, std::generic_category());
            return;
        }
        if (mkdir(target.c_str(), 0755) != 0) {
            cause = errno;
        } else if (std::rename(source.c_str(), target.c_str()) == 0) {
            return;
        } else {
            cause = errno;
            rmdir(target.c_str());
        }
    }
    error.assign(cause == ENOTEMPTY ? EEXIST : cause, std::generic_category());
}

void RenameWithoutReplacing(const std::string& source, const std::string& target) {
    std::error_code error;
    RenameWithoutReplacing(source, target, error);
    if (error == std::errc::file_exists) {
        KOR_THROW("Cannot rename " + source + " to " + target + ".  " + target + " already exists.");
    }
    if (error) {
        KOR_THROW(RenameError(source, target, error.value()));
    }
}

void ExchangeFiles(const std::string& a, const std::string& b, const std::string& spare) {
    if (renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
        return;
    }
    const int error = errno;
    if (!ExchangeUnsupported(error)) {
        KOR_THROW("Cannot exchange " + a + " and " + b + ": " + std::strerror(error) + ".");
    }
    ExchangeByRenames(a, b, spare);
}

} // namespace Kor::Sorn
