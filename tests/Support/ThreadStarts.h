#pragma once

namespace Kor::Testing {

// While an object of this class lives, every thread that this process starts is refused as a
// process that has used up its threads or its address space is refused one (pthread_create
// fails with EAGAIN), through a definition of that call that comes with this helper into every
// test binary that uses it and otherwise passes the call on. Threads started before go on.
class RefusedThreadStarts {
public:
    RefusedThreadStarts();
    RefusedThreadStarts(const RefusedThreadStarts&) = delete;
    RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
    ~RefusedThreadStarts();
};

} // namespace Kor::Testing
