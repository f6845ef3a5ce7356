/*
 * Puts things that are not files where a test expects one. NotFiles pairs a name and the expected
 * words with a function that does the placing; for the table's three kinds that is
 * PutNonRegularFile, and for the link its own few lines. Nothing is placed until the function is
 * called with a path.
 */
#include "Support/NonRegularFiles.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Testing {

const NonRegularFile nonRegularFiles[3] = {
    {"named pipe", S_IFIFO, "a named pipe"},
    {"socket", S_IFSOCK, "a socket"},
    {"device", S_IFCHR, "a device"},
};

void PutNonRegularFile(const std::string& path, const NonRegularFile& stranger, const std::string& scratch) {
    std::filesystem::remove(path);
    if (stranger.kind == S_IFIFO) {
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    } else if (stranger.kind == S_IFSOCK) {
        const std::string bound = scratch + "/socket";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Strictly less, because strcpy adds a terminating null that must fit in sun_path too.
        ASSERT_LT(bound.size(), sizeof address.sun_path) << bound;
        std::strcpy(address.sun_path, bound.c_str());
        const UniqueDescriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(socket.IsOpen()) << std::strerror(errno);
        ASSERT_EQ(bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << std::strerror(errno);
        // The socket's entry stays in the file system after its descriptor is closed. Renaming
        // works only within one file system, so scratch and path must share one; it also frees the
        // scratch name for the next socket.
        std::filesystem::rename(bound, path);
    } else {
        ASSERT_EQ(mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0)
            << "Cannot make a device at " << path << ": " << std::strerror(errno)
            << ". The test needs a process that may make devices (root).";
    }
}

std::vector<NotAFile> NotFiles(const std::string& scratch,
                               std::function<std::string(const std::string& path)> linkTarget) {
    std::vector<NotAFile> strangers;
    for (const NonRegularFile& stranger : nonRegularFiles) {
        // The function keeps copies of scratch and of the table row, since it runs after this loop
        // and this call have ended.
        strangers.push_back(
            {stranger.name,
             [scratch, stranger](const std::string& path) { PutNonRegularFile(path, stranger, scratch); },
             std::string(": it is ") + stranger.words + ", not a file."});
    }
    strangers.push_back({"symbolic link",
                         [linkTarget](const std::string& path) {
                             std::filesystem::remove(path);
                             std::filesystem::create_symlink(linkTarget(path), path);
                         },
                         " is a symbolic link, which is never followed."});
    return strangers;
}

} // namespace Kor::Testing
