/*
 * Builds deep folder chains and their path texts for tests. MakeChain holds just the current
 * folder's descriptor and steps down one name at a time.
 */
#include "Support/FolderChain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Testing {

void MakeChain(const std::string& top, std::size_t depth, const std::function<void(int bottom)>& atBottom) {
    UniqueDescriptor folder(open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder.IsOpen()) << top;
    for (std::size_t level = 0; level < depth; ++level) {
        ASSERT_EQ(mkdirat(folder.Get(), "level", 0755), 0) << "level " << level;
        // The argument is evaluated before Reset runs, so openat still starts from the parent.
        folder.Reset(openat(folder.Get(), "level", O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder.IsOpen()) << "level " << level;
    }
    // At depth 0 this is the top folder itself. An O_PATH descriptor serves calls such as openat,
    // but cannot be read or listed.
    if (atBottom) {
        atBottom(folder.Get());
    }
}

void WriteAt(int folder, const char* name) {
    const UniqueDescriptor file(openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.IsOpen()) << name;
    ASSERT_EQ(write(file.Get(), "mine", 4), 4);
}

std::string ChainPath(const std::string& top, std::size_t depth) {
    std::string path = top;
    for (std::size_t level = 0; level < depth; ++level) {
        path += "/level";
    }
    return path;
}

} // namespace Kor::Testing
