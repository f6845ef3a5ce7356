#pragma once

#include <string>
#include <vector>

namespace Kor {

// Runs a fixed command line through the shell and returns its standard output. The exit status
// is not looked at: never pass a string from a user, a peer or a file here, use RunCommand. The
// shell is not bound to this process as RunCommand's programs are: only short commands that
// write nowhere belong here.
std::string SystemCall(const std::string& command);

struct CommandResult {
    std::string output;   // everything the command wrote to its standard output
    int exitStatus = -1;  // the exit code, or 128 + the signal number that ended it
};

// What a command reads and where its output goes.
struct CommandStreams {
    // Bytes for the command's standard input, which ends after them. A command that stops
    // reading early does not block or fail the caller.
    std::string input;
    // When not empty, standard output goes to this file (created with mode 0600, or truncated)
    // instead of into the result.
    std::string outputFile;
    // When not negative, standard output goes to this file open for writing instead, which the
    // caller keeps: a file reached through folders held open is not opened again by a path.
    int outputDescriptor = -1;
};

// Runs a program with its arguments (no shell: arguments reach it as they are), waits for it
// and returns its output and exit status. The program is looked up in PATH. Throws when it
// cannot be started or the output file cannot be opened. The program ends with this process,
// however the process ends, so that no program of a killed engine goes on in its workspace
// (programs that the program itself starts are its own).
CommandResult RunCommand(const std::vector<std::string>& arguments, const CommandStreams& streams = {});

// Hands free heap memory back to the operating system.
void ReleaseMemory();

} // namespace Kor
