#include "SwapRuns.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;

namespace Kor::Testing {

namespace {

std::string Shown(const std::string& value) {
    return value.rfind("file:", 0) == 0 ? "a file of " + std::to_string(value.size() - 5) + " bytes" : value;
}

// The files already copied, by their device and inode numbers, for the copy's hard links.
using CopiedFiles = std::map<std::pair<dev_t, ino_t>, fs::path>;

void KeepTimes(const fs::path& target, const struct stat& status) {
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    if (utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw fs::filesystem_error("cannot set the times", target, std::error_code(errno, std::generic_category()));
    }
}

void CopyEntry(const fs::path& source, const fs::path& target, CopiedFiles& copied) {
    struct stat status {};
    if (lstat(source.c_str(), &status) != 0) {
        throw fs::filesystem_error("cannot examine", source, std::error_code(errno, std::generic_category()));
    }
    if (S_ISLNK(status.st_mode)) {
        fs::copy_symlink(source, target);
        return;
    }
    if (S_ISDIR(status.st_mode)) {
        fs::create_directory(target);
        for (const auto& entry : fs::directory_iterator(source)) {
            CopyEntry(entry.path(), target / entry.path().filename(), copied);
        }
    } else {
        const auto [first, fresh] = copied.emplace(std::make_pair(status.st_dev, status.st_ino), target);
        if (!fresh) {
            fs::create_hard_link(first->second, target);
            return;
        }
        fs::copy_file(source, target);
    }
    fs::permissions(target, static_cast<fs::perms>(status.st_mode & 07777));
    KeepTimes(target, status);
}

} // namespace

ExactTree ReadExactly(const std::string& folder, const std::string& leftOut) {
    ExactTree tree;
    for (auto entry = fs::recursive_directory_iterator(folder); entry != fs::recursive_directory_iterator(); ++entry) {
        const std::string path = fs::relative(entry->path(), folder).string();
        if (entry.depth() == 0 && path == leftOut) {
            entry.disable_recursion_pending();
            continue;
        }
        const auto status = entry->symlink_status();
        if (fs::is_symlink(status)) {
            tree[path] = "a link to " + fs::read_symlink(entry->path()).string();
        } else if (fs::is_directory(status)) {
            tree[path] = "a folder";
        } else if (fs::is_regular_file(status)) {
            tree[path] = "file:" + ReadFileBytes(entry->path());
        } else {
            tree[path] = "another kind of entry";
        }
    }
    return tree;
}

// The entries that the tree adds, changes or lacks against the reference, one a line.
std::string TreeDifference(const ExactTree& tree, const ExactTree& reference) {
    std::string text;
    for (const auto& [path, value] : tree) {
        const auto other = reference.find(path);
        if (other == reference.end()) {
            text += "\n      + " + path + " (" + Shown(value) + ")";
        } else if (other->second != value) {
            const bool sameSize = Shown(value) == Shown(other->second);
            text += "\n      ~ " + path + ": " + (sameSize ? "other bytes, as many" : Shown(value)) + ", was " +
                    Shown(other->second);
        }
    }
    for (const auto& [path, value] : reference) {
        if (tree.count(path) == 0) {
            text += "\n      - " + path + " (" + Shown(value) + ")";
        }
    }
    return text;
}

// Copies a tree in this process as cp -a does, many times faster than starting it: hard links
// among the files stay links, and every entry keeps its permissions and times, as a record
// needs to pass for its own.
void CopyAsArchive(const std::string& from, const std::string& to) {
    CopiedFiles copied;
    CopyEntry(from, to, copied);
}

// The run's folders afresh: the workspace as the start holds it and, for a place, the user's
// folder with a copy of what the place holds (with its times, as a user's backup keeps them) and
// a file of a name that no record uses, and the link to it.
void Fresh(const std::string& start, const RunFolders& run, const std::string& place) {
    fs::remove_all(run.work);
    fs::create_directories(run.work);
    CopyAsArchive(start, run.root);
    if (place.empty()) {
        return;
    }
    CopyAsArchive(start + "/" + place, run.outside);
    WriteFileBytes(run.outside + "/notes.txt", "the user's notes");
    fs::create_directory_symlink(run.outside, run.link);
}

// Runs the steps in a child, with its standard error going nowhere: the engine warns there on
// every start, and a sweep starts it hundreds of times. "" when the steps returned, else what
// the exception said or how the child ended.
std::string RunQuietly(const std::function<void()>& steps) {
    int message[2];
    if (pipe2(message, O_CLOEXEC) != 0) {
        return "cannot make a pipe";
    }
    ChildProcess child([&] {
        const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(nowhere, STDERR_FILENO);
        std::string thrown;
        try {
            steps();
        } catch (const std::exception& error) {
            thrown = std::string("threw: ") + error.what();
        }
        if (!thrown.empty() && write(message[1], thrown.data(), thrown.size()) < 0) {
            _exit(3);
        }
        _exit(thrown.empty() ? 0 : 2);
    });
    close(message[1]);
    const int status = child.Wait();
    std::string thrown;
    char buffer[4096];
    for (ssize_t length; (length = read(message[0], buffer, sizeof buffer)) > 0;) {
        thrown.append(buffer, static_cast<std::size_t>(length));
    }
    close(message[0]);
    if (status == 0 || status == 2) {
        return thrown;
    }
    return "ended with status " + std::to_string(status);
}

// The engine starts again, without any fault, and opens project 1; then the workspace as it
// stands. The failure says why the start or the opening failed, "" when neither did.
WorkspaceState StartCleanly(const RunFolders& run, std::string& failure) {
    failure = RunQuietly([&] {
        Sorn::Workspace workspace;
        workspace.Create(run.root);
        Sorn::OpenProject open(1, workspace, 1000);
    });
    return ReadWorkspaceState(run.root, {"Logs"});
}

namespace {

WorkspaceState WithoutCache(WorkspaceState state, const std::string& cache) {
    if (cache.empty()) {
        return state;
    }
    for (auto entry = state.begin(); entry != state.end();) {
        const bool below = entry->first.compare(0, cache.size() + 1, cache + "/") == 0;
        entry = below || entry->first == cache ? state.erase(entry) : std::next(entry);
    }
    return state;
}

} // namespace

// Puts the place's own folder back where the swap took it from, and the link back at its name,
// as the process that exchanged them would. What the run left at the place instead of the link
// (a folder it made after taking the link away) goes: that is the engine's own doing inside the
// workspace, where the folder now returns. Says what it found, for the failure's message.
std::string WrongAfterSwap(const RunFolders& run, const ExactTree& outsideBefore, const WorkspaceState& given,
                           const WorkspaceState& givenAfter, const std::string& step, const std::string& cache) {
    std::string wrong;
    const auto outside = ReadExactly(run.work, "Workspace");
    if (outside != outsideBefore) {
        wrong += "\n  outside the workspace:" + TreeDifference(outside, outsideBefore);
    }
    std::string failure;
    const auto state = WithoutCache(StartCleanly(run, failure), cache);
    const auto before = WithoutCache(given, cache);
    const auto after = WithoutCache(givenAfter, cache);
    if (!failure.empty()) {
        wrong += "\n  the clean start and opening " + failure;
    } else if (state != before && state != after) {
        wrong += "\n  the workspace is neither as before the " + step + " nor as after it.\n    Against before:" +
                 StateDifference(state, before) + "\n    Against after:" + StateDifference(state, after);
    }
    return wrong;
}

std::string SwapBack(const RunFolders& run, const std::string& place) {
    std::string found;
    std::error_code error;
    if (fs::exists(fs::symlink_status(place))) {
        if (renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, run.link.c_str(), RENAME_EXCHANGE) != 0) {
            return " (cannot exchange it back: " + std::string(std::strerror(errno)) + ")";
        }
        if (!fs::is_symlink(run.link)) {
            found = " (the run put a folder in place of the link)";
            fs::remove_all(run.link, error);
        }
    } else {
        found = " (the run took the link away)";
        fs::create_directories(fs::path(place).parent_path(), error);
        fs::rename(run.link, place, error);
    }
    if (!error && !fs::is_symlink(run.link)) {
        fs::create_directory_symlink(run.outside, run.link, error);
    }
    return error ? found + " (cannot put it back: " + error.message() + ")" : found;
}

// The paths in the text relative to the workspace root, for shorter messages.
std::string BelowRoot(const RunFolders& run, std::string text) {
    for (std::size_t at; (at = text.find(run.root + "/")) != std::string::npos;) {
        text.erase(at, run.root.size() + 1);
    }
    for (std::size_t at; (at = text.find(run.root)) != std::string::npos;) {
        text.replace(at, run.root.size(), "the workspace root");
    }
    return text;
}

std::int64_t Sweep(const RunFolders& run, const std::string& place, const std::string& title, const SweepSteps& steps) {
    std::int64_t exchanges = 0;
    std::int64_t failures = 0;
    std::string others;
    for (std::int64_t swapAt = 0;; ++swapAt) {
        if (swapAt >= 10000) {
            ADD_FAILURE() << "the runs never end";
            break;
        }
        steps.fresh();
        const std::string ended = steps.run(swapAt);
        const SwapReport swap = FileFaults::TakeSwap();
        if (!swap.armed) {
            ADD_FAILURE() << "the run did not arm the swap: it " << ended;
            break;
        }
        // Where the place was not there to exchange (the temporary area emptied, or not made yet),
        // the run went on as the one without a swap, which the sweep's last run checks.
        if (swap.reached && !swap.swapped) {
            EXPECT_EQ(swap.error, ENOENT) << "cannot exchange " << place << " with " << run.link;
            continue;
        }
        exchanges += swap.swapped ? 1 : 0;
        const std::string found = swap.swapped && !swap.swappedBack ? SwapBack(run, place) : "";
        const std::string wrong = steps.wrong(ended);
        const std::string at =
            swap.reached ? "at call " + std::to_string(swapAt) + ", " + swap.call + " " + BelowRoot(run, swap.path)
                         : "nowhere, after the run's " + std::to_string(swap.counted) + " calls";
        if (!wrong.empty() && ++failures <= failuresShownWhole) {
            ADD_FAILURE() << title << " " << at << found << ":" << BelowRoot(run, wrong);
        } else if (!wrong.empty()) {
            others += "\n  " + at;
        }
        if (!swap.reached) {
            break;
        }
    }
    if (failures > 0) {
        ADD_FAILURE() << title << " fails " << failures << " of the " << exchanges << " runs in which it was exchanged"
                      << (others.empty() ? "." : "; besides those above:") << others;
    }
    return exchanges;
}

} // namespace Kor::Testing
