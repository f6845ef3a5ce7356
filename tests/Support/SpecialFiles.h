#pragma once

#include <string>

#include <sys/types.h>

namespace Kor::Testing {

// What may stand in place of a file that a task reads, and the words that name it.
struct SpecialFile {
    const char* name;
    mode_t kind;
    const char* words;
};

// A named pipe, a socket and a device (the null device's numbers).
extern const SpecialFile specialFiles[3];

// Puts the named pipe, socket or device in the file's place, which is removed first. A socket is
// bound in the scratch folder first and renamed into place, for the path of a socket is limited to
// a hundred-odd bytes. Only a process that may make devices can make one, as the test machines'
// root may; the test fails saying so elsewhere.
void PutSpecialFile(const std::string& path, const SpecialFile& special, const std::string& scratch);

} // namespace Kor::Testing
