#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/WorkspaceLock.h"
#include "Support/ChildProcess.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;
using Kor::Testing::ChildProcess;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

// Whether a new claim on the folder can be taken now; it is dropped again at once.
bool Free(const std::string& root) {
    try {
        const WorkspaceLock probe(root);
    } catch (const Kor::Exception&) {
        return false;
    }
    return true;
}

// A forked child that runs its start, says so through a pipe and then waits until it is killed;
// the constructor returns once the start has run.
class WaitingChild {
public:
    explicit WaitingChild(const std::function<void()>& start) {
        int ends[2];
        if (pipe(ends) != 0) {
            throw std::runtime_error("Cannot make a pipe.");
        }
        m_child = std::make_unique<ChildProcess>([&] {
            close(ends[0]);
            start();
            const char started = 1;
            if (write(ends[1], &started, 1) != 1) {
                throw std::runtime_error("Cannot tell the parent.");
            }
            for (;;) {
                pause();
            }
        });
        close(ends[1]);
        char started = 0;
        const auto received = read(ends[0], &started, 1);
        close(ends[0]);
        if (received != 1) {
            throw std::runtime_error("The child ended before its start was done.");
        }
    }
    // SIGKILL, as a crash would end it, and its end waited for.
    void Kill() { m_child->Kill(); }

private:
    std::unique_ptr<ChildProcess> m_child;
};

TEST(WorkspaceLockTest, OneClaimPerFolderUntilItGoes) {
    TemporaryDirectory directory;
    const std::string root = directory / "new/Workspace";
    std::optional<WorkspaceLock> first;
    first.emplace(root);
    // Made, and nothing made inside.
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));

    // The folder is claimed, not its path: another path to it is refused as well.
    const std::string link = directory / "Link";
    fs::create_directory_symlink(root, link);
    EXPECT_EQ(ThrownMessage([&] { WorkspaceLock second(root); }),
              "The workspace " + root + " is in use by another engine.");
    EXPECT_EQ(ThrownMessage([&] { WorkspaceLock second(link); }),
              "The workspace " + link + " is in use by another engine.");
    // A claim on another folder is free.
    EXPECT_TRUE(Free(directory / "Other"));

    first.reset();
    EXPECT_TRUE(Free(link));
    EXPECT_TRUE(Free(root));
}

// The refusal names what stands in the way, not the folder that was asked for.
TEST(WorkspaceLockTest, AFolderThatCannotBeMadeIsRefused) {
    TemporaryDirectory directory;
    WriteFileBytes(directory / "file", "not a folder");
    std::filesystem::create_symlink(directory / "Gone", directory / "Link");
    const std::string notAFolder = "Cannot create directory " + directory / "file" + ": it is a file, not a folder.";
    const struct {
        const char* name;
        std::string root;
        std::string message;
    } cases[] = {
        {"no root", "", "Cannot lock a workspace without a root directory."},
        {"beneath a file", directory / "file/Workspace", notAFolder},
        {"a file", directory / "file", notAFolder},
        {"a link that leads nowhere", directory / "Link",
         "Cannot create directory " + directory / "Link" + ": it is a symbolic link to " + directory / "Gone" +
             ", which does not exist."},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(ThrownMessage([&] { WorkspaceLock lock(row.root); }), row.message) << row.name;
    }
}

// The system drops the claim of a process that is killed.
TEST(WorkspaceLockTest, AClaimEndsWithAKilledProcess) {
    TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    std::optional<WorkspaceLock> childLock;
    WaitingChild child([&] { childLock.emplace(root); });
    EXPECT_FALSE(Free(root));
    child.Kill();
    EXPECT_TRUE(Free(root));
}

// A forked child shares its parent's open folder, and with it the lock, unless it closes its
// copy: a child alive after its parent's claim went must not keep the next one out.
TEST(WorkspaceLockTest, AForkedChildDoesNotHoldItsParentsClaim) {
    TemporaryDirectory directory;
    const std::string root = directory / "Workspace";
    std::optional<WorkspaceLock> lock;
    lock.emplace(root);
    WaitingChild child([] {});
    // The child's start did not release the parent's claim either.
    EXPECT_FALSE(Free(root));
    lock.reset();
    EXPECT_TRUE(Free(root));
    child.Kill();
}

} // namespace
} // namespace Kor::Sorn
