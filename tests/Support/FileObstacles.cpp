#include "Support/FileObstacles.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/UniqueDescriptor.h"

namespace fs = std::filesystem;

namespace Kor::Testing {

bool SetFileFlag(const std::string& path, int flag, bool set) {
    const UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    int flags = 0;
    if (!file.IsOpen() || ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) != 0) {
        return false;
    }
    flags = set ? (flags | flag) : (flags & ~flag);
    return ioctl(file.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

void ClearFileFlags(const std::string& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
        return;
    }
    // A folder's own flags go first, so that nothing keeps the test from reaching what it holds.
    SetFileFlag(path, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
    if (fs::is_directory(status)) {
        for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
            ClearFileFlags(entry->path().string());
        }
    }
}

void MountOwnFileSystem(const std::string& folder) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "Cannot make a mount namespace of this test's own: " << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64m"), 0)
        << "Cannot mount a file system on " << folder << ": " << std::strerror(errno);
}

void GiveToNobody(const std::string& path) {
    ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0) << path << ": " << std::strerror(errno);
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) {
        for (const auto& entry : fs::directory_iterator(path)) {
            GiveToNobody(entry.path().string());
        }
    }
}

void BecomeNobody() {
    ASSERT_EQ(setgroups(0, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(setresgid(nobody, nobody, nobody), 0) << std::strerror(errno);
    ASSERT_EQ(setresuid(nobody, nobody, nobody), 0) << std::strerror(errno);
}

} // namespace Kor::Testing
