/*
 * Puts obstacles in the way of file deletion and removes them again: inode flags set by ioctl,
 * mounts in a private mount namespace, and a change of owner and user. Both mount functions first
 * leave the shared namespace, then stop propagation, and only then mount. The ext4 and overlay
 * kinds start from a tmpfs on the folder, keep their material there and cover it with a second
 * mount. Apart from SetFileFlag and ClearFileFlags, failures are gtest fatal assertions, which
 * return only from the function they stand in.
 */
#include "Support/FileObstacles.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Kor/Core/UniqueDescriptor.h"

namespace fs = std::filesystem;

namespace Kor::Testing {

bool SetFileFlag(const std::string& path, int flag, bool set) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, and O_NOFOLLOW makes it fail on a symbolic
    // link instead of reaching the link's target.
    const UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    int flags = 0;
    if (!file.IsOpen() || ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) != 0) {
        return false;
    }
    // The ioctl writes the whole set of flags, so the current ones are read first and the others
    // kept: clearing 0x10 from 0x30 writes back 0x20.
    flags = set ? (flags | flag) : (flags & ~flag);
    return ioctl(file.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

void ClearFileFlags(const std::string& path) {
    std::error_code error;
    // Links are not followed, so a link counts as neither folder nor regular file and ends the
    // walk, as does a path that does not exist.
    const auto status = fs::symlink_status(path, error);
    if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
        return;
    }
    // A folder's own flags go first, so that nothing keeps the test from reaching what it holds.
    SetFileFlag(path, FS_IMMUTABLE_FL | FS_APPEND_FL, false);
    if (fs::is_directory(status)) {
        // With the error code a folder that cannot be listed ends the loop instead of throwing,
        // which matters because ClearedFileFlags calls this from its destructor.
        for (fs::directory_iterator entry(path, error), end; !error && entry != end; entry.increment(error)) {
            ClearFileFlags(entry->path().string());
        }
    }
}

namespace {

// Formats an image file on the tmpfs at the folder as ext4 and mounts it over the folder through
// a loop device, which goes with the mount.
void MountExt4WithoutBirthTimes(const std::string& folder) {
    const std::string image = folder + "/ext4.img";
    {
        const UniqueDescriptor file(open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.IsOpen()) << std::strerror(errno);
        // 48 << 20 is 50331648 bytes, below the 64 MiB of the tmpfs. The file is sparse, so it
        // takes memory only for the blocks that are written.
        ASSERT_EQ(ftruncate(file.Get(), 48 << 20), 0) << std::strerror(errno);
    }
    const auto formatted = RunCommand({"timeout", "120", "mkfs.ext4", "-q", "-F", "-I", "128", image});
    ASSERT_EQ(formatted.exitStatus, 0) << "mkfs.ext4 (package e2fsprogs) did not format " << image << ".";
    const UniqueDescriptor control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(control.IsOpen()) << "Cannot open /dev/loop-control: " << std::strerror(errno);
    const UniqueDescriptor backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(backing.IsOpen()) << std::strerror(errno);
    // Other tests take loop devices at the same time: a device taken between the question and
    // the set-up is asked for again.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int number = ioctl(control.Get(), LOOP_CTL_GET_FREE);
        ASSERT_GE(number, 0) << "No free loop device: " << std::strerror(errno);
        const std::string device = "/dev/loop" + std::to_string(number);
        const UniqueDescriptor loop(open(device.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(loop.IsOpen()) << device << ": " << std::strerror(errno);
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing.Get());
        // The kernel detaches an autoclear device at its last close, so the loop descriptor must
        // stay open until the mount has its own hold on the device.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (ioctl(loop.Get(), LOOP_CONFIGURE, &config) != 0) {
            // Only EBUSY means that another process was faster; any other error ends the function
            // at once rather than after 100 attempts.
            ASSERT_EQ(errno, EBUSY) << device << ": " << std::strerror(errno);
            continue;
        }
        // The device is let go once the mount that holds it goes.
        ASSERT_EQ(mount(device.c_str(), folder.c_str(), "ext4", 0, nullptr), 0)
            << "Cannot mount " << device << " on " << folder << ": " << std::strerror(errno);
        return;
    }
    FAIL() << "Every free loop device was taken before it could be set up.";
}

// An overlay over folders of the tmpfs at the folder, mounted over the folder itself.
void MountOverlay(const std::string& folder) {
    // Overlayfs wants the upper and work folders on the same file system, which the tmpfs
    // provides. All three are looked up during the mount, before the overlay hides them.
    for (const auto* part : {"/lower", "/upper", "/work"}) {
        ASSERT_EQ(mkdir((folder + part).c_str(), 0755), 0) << std::strerror(errno);
    }
    // The path goes in unescaped, so it must hold no comma or colon, which separate options and
    // lower folders.
    const std::string options =
        "lowerdir=" + folder + "/lower,upperdir=" + folder + "/upper,workdir=" + folder + "/work";
    ASSERT_EQ(mount("overlay", folder.c_str(), "overlay", 0, options.c_str()), 0)
        << "Cannot mount an overlay on " << folder << ": " << std::strerror(errno);
}

} // namespace

const char* Name(OwnFileSystem kind) {
    switch (kind) {
    case OwnFileSystem::Tmpfs:
        return "Tmpfs";
    case OwnFileSystem::Ext4WithoutBirthTimes:
        return "Ext4WithoutBirthTimes";
    case OwnFileSystem::Overlay:
        return "Overlay";
    }
    return "";
}

void MountOwnFileSystem(const std::string& folder, OwnFileSystem kind) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "Cannot make a mount namespace of this test's own: " << std::strerror(errno);
    // Where the root mount is shared, a new namespace still passes its mounts on to the others;
    // making the whole tree private first keeps the mounts below from showing up on the host.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64m"), 0)
        << "Cannot mount a file system on " << folder << ": " << std::strerror(errno);
    if (kind == OwnFileSystem::Ext4WithoutBirthTimes) {
        MountExt4WithoutBirthTimes(folder);
    } else if (kind == OwnFileSystem::Overlay) {
        MountOverlay(folder);
    }
}

void MountReadOnlyView(const std::string& folder) {
    ASSERT_EQ(unshare(CLONE_NEWNS), 0) << "Cannot make a mount namespace of this test's own: " << std::strerror(errno);
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // A bind mount does not take the read-only flag when it is made, so a second call sets it.
    // MS_BIND with MS_REMOUNT changes this one mount and leaves the underlying file system
    // writable elsewhere.
    ASSERT_EQ(mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
}

void GiveToNobody(const std::string& path) {
    // lchown changes a link itself and not its target, and symlink_status below does not take a
    // link for a folder, so the walk stays inside the tree.
    ASSERT_EQ(lchown(path.c_str(), nobody, nobody), 0) << path << ": " << std::strerror(errno);
    std::error_code error;
    if (fs::is_directory(fs::symlink_status(path, error))) {
        for (const auto& entry : fs::directory_iterator(path)) {
            GiveToNobody(entry.path().string());
        }
    }
}

void BecomeNobody() {
    // The order matters: groups and group ids can be changed only while the process is still
    // privileged, so the user id goes last. Setting the saved ids too leaves no way back to root.
    ASSERT_EQ(setgroups(0, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(setresgid(nobody, nobody, nobody), 0) << std::strerror(errno);
    ASSERT_EQ(setresuid(nobody, nobody, nobody), 0) << std::strerror(errno);
}

} // namespace Kor::Testing
