#pragma once

#include <istream>
#include <string>
#include <vector>

namespace Kor::Testing {

// A path that a recorded call names: the folder it is taken in and the name given there.
struct NamedPath {
    // The folder's path: that of the descriptor the name is taken in (the working directory's
    // for AT_FDCWD and for calls without one), "" for an absolute name.
    std::string folder;
    std::string name;
    // Where folder and name lead, made absolute and normalised by its words alone.
    std::string path;
    // The name was given as /proc/self/fd/<n>/<rest>: folder is descriptor n's, name is rest.
    bool throughDescriptorPath = false;
};

// A system call of a traced process that names a path, as `strace -f -y -ttt` records it.
struct FileCall {
    std::string record; // the whole record, for messages
    double time = 0;    // seconds since the epoch
    int thread = 0;
    // The process the thread belongs to, as far as the records tell: threads that share their
    // descriptors have the same number.
    int process = 0;
    std::string call;                   // "openat"
    std::vector<std::string> arguments; // as recorded: a descriptor with its path ("7</a/b>")
    std::vector<NamedPath> paths;
};

// The calls of the records in their order. A call that another thread interrupted is joined with
// its resumption, and the descriptors that each process holds are followed through the records
// (the paths that -y prints beside them, and clone's sharing or copying of the table), so that a
// name taken below /proc/self/fd/<n> is known by descriptor n's folder. Records of calls that name
// no path are left out.
std::vector<FileCall> ReadFileCalls(std::istream& records);

} // namespace Kor::Testing
