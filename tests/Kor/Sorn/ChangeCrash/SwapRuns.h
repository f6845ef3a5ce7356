#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Support/WorkspaceState.h"

namespace Kor::Testing {

// The runs of a sweep that exchanges a folder of the workspace with a symbolic link to a folder of
// the user's (FileFaults::ArmSwap), each in a child of its own, and what they are judged by
// afterwards: the user's folder byte for byte, and the workspace after a clean start.

// Every entry below a folder as it is, no link followed: a file by all its bytes, a link by its
// target, a folder by its name. Unlike a WorkspaceState, which digests files and leaves colours
// out, nothing is summarised: what lies outside the workspace must stay byte for byte.
using ExactTree = std::map<std::string, std::string>;
// The tree below the folder, but for the entry of that name directly in it.
ExactTree ReadExactly(const std::string& folder, const std::string& leftOut);

// The folders of one run: the workspace, the user's folder outside it, and the link to that
// folder, which lies beside the workspace rather than beside the place: on the same file system,
// so that the two exchange, and out of the engine's reach, so that no start-up that empties the
// temporary area or removes strays takes it away before the swap.
struct RunFolders {
    explicit RunFolders(const std::string& work)
        : work(work), root(work + "/Workspace"), outside(work + "/Outside"), link(work + "/Link") {}
    std::string work;
    std::string root;
    std::string outside;
    std::string link;
};

// The entries that the tree adds, changes or lacks against the reference, one a line.
std::string TreeDifference(const ExactTree& tree, const ExactTree& reference);

// Copies a tree in this process as cp -a does, many times faster than starting it: hard links
// among the files stay links, and every entry keeps its permissions and times, as a record
// needs to pass for its own.
void CopyAsArchive(const std::string& from, const std::string& to);

// The run's folders afresh: the workspace as the start holds it and, for a place, the user's
// folder with a copy of what the place holds (with its times, as a user's backup keeps them) and
// a file of a name that no record uses, and the link to it.
void Fresh(const std::string& start, const RunFolders& run, const std::string& place);

// Runs the steps in a child, with its standard error going nowhere: the engine warns there on
// every start, and a sweep starts it hundreds of times. "" when the steps returned, else what
// the exception said or how the child ended.
std::string RunQuietly(const std::function<void()>& steps);

// The engine starts again, without any fault, and opens project 1; then the workspace as it
// stands. The failure says why the start or the opening failed, "" when neither did.
WorkspaceState StartCleanly(const RunFolders& run, std::string& failure);

// What a run left wrong once the swap is undone: the user's folder or the link beside the workspace
// changed, or the workspace, after a clean start, neither as before the step nor as after it. ""
// when nothing is wrong. The entries below the folder of a cache (relative to the root) are left
// out: a step may leave them half rebuilt, and rebuilds them with other bytes than another run
// (results computed in parallel, the paths of the run's own workspace).
std::string WrongAfterSwap(const RunFolders& run, const ExactTree& outsideBefore, const WorkspaceState& before,
                           const WorkspaceState& after, const std::string& step, const std::string& cache = "");

// Puts the place's own folder back where the swap took it from, and the link back at its name,
// as the process that exchanged them would. What the run left at the place instead of the link
// (a folder it made after taking the link away) goes: that is the engine's own doing inside the
// workspace, where the folder now returns. Says what it found, for the failure's message.
std::string SwapBack(const RunFolders& run, const std::string& place);

// The first failures of a sweep are shown whole; the rest by the call alone, in one message.
constexpr int failuresShownWhole = 5;

// The paths in the text relative to the workspace root, for shorter messages.
std::string BelowRoot(const RunFolders& run, std::string text);

// The steps of one run of a sweep: the run's folders made afresh, the run itself with the swap
// armed at the numbered call (it says how the run ended, "" when it returned), and what the run
// left wrong once the swap is undone ("" when nothing).
struct SweepSteps {
    std::function<void()> fresh;
    std::function<std::string(std::int64_t swapAt)> run;
    std::function<std::string(const std::string& ended)> wrong;
};

// Runs the sweep of the place: a run for each call from the first on, until a run makes fewer
// calls, each judged once the swap is undone; failures are added to the test, the first few
// whole and the rest by the call, under the title ("<place> exchanged with a link"). The number
// of runs in which the place was exchanged.
std::int64_t Sweep(const RunFolders& run, const std::string& place, const std::string& title, const SweepSteps& steps);

} // namespace Kor::Testing
