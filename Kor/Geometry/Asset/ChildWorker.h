#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Geometry/Asset/ChildProcess.h"

namespace Kor::Geometry::Asset {

// A forked child process that serves one request after another, so that work on many small
// inputs pays for starting a process once. Each request is kept apart as RunInChild keeps its
// work: its processor time and its time on the clock count from the request, its address space
// from what the child holds when the request starts, and it fails as RunInChild fails, with the
// same messages. A request that crashes the child, overruns its memory or outlasts either time
// ends the child, and the next request starts a new one; so does a request whose work throws
// anything but a Kor::Exception (after its reply: the work may have left the child in any
// state), and one after which the child holds far more than it started with. The child starts
// with the first request and ends with this object.
//
// The child ends with the thread that started it, as the system ends it at that thread's end: an
// object is used on one thread.
class ChildWorker {
public:
    // Gives the reply to one request, or throws to fail it. It runs in the child, with the rules
    // of the work of RunInChild.
    using Work = std::function<std::string(const std::string& request)>;
    // The same for work that takes a descriptor sent with the request: the child's own descriptor
    // of what the caller's names (the very file or folder), or -1 when none was sent.
    using WorkOnDescriptor = std::function<std::string(const std::string& request, int descriptor)>;
    // The same for work that takes several descriptors sent with the request, in the order sent.
    using WorkOnDescriptors =
        std::function<std::string(const std::string& request, const std::vector<int>& descriptors)>;

    // The most descriptors that one request carries.
    static constexpr std::size_t maximumDescriptors = 4;

    explicit ChildWorker(Work work);
    explicit ChildWorker(WorkOnDescriptor work);
    explicit ChildWorker(WorkOnDescriptors work);
    ~ChildWorker();
    ChildWorker(const ChildWorker&) = delete;
    ChildWorker& operator=(const ChildWorker&) = delete;

    // The work's reply to the request, given by the child under the limits; what begins the
    // messages of the failures that the child itself causes. A child that ends without a reply
    // but with the exit status 0 gives an empty reply.
    std::string Run(const std::string& request, const ChildLimits& limits, const std::string& what);
    // The same with the caller's descriptor sent along, which the child holds for this request
    // alone: a child started earlier has none of the descriptors opened since.
    std::string Run(const std::string& request, int descriptor, const ChildLimits& limits, const std::string& what);
    // The same with up to maximumDescriptors of the caller's descriptors sent along.
    std::string Run(const std::string& request, const std::vector<int>& descriptors, const ChildLimits& limits,
                    const std::string& what);

private:
    enum class Ending { Replied, Ended, TimedOut, Terminated };

    void Start(const std::string& what);
    // Ends the child, if any, and waits for its end.
    void Stop() noexcept;
    // Waits for the child's reply, its end, the deadline or the termination signal.
    Ending Await(std::chrono::seconds limit, std::string& received);
    // Whether the child has ended; then it is reaped and its wait status kept.
    bool Ended();

    WorkOnDescriptors m_work;
    pid_t m_child = -1;
    int m_status = 0;
    // The parent's end of a socket pair with the child.
    UniqueDescriptor m_channel;
    // Readable once the child has ended; not open where the system cannot tell.
    UniqueDescriptor m_process;
};

} // namespace Kor::Geometry::Asset
