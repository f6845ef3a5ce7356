#pragma once

#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Kor::Testing {

// What may stand in place of a file that a task reads, and the words that name it.
struct NonRegularFile {
    const char* name;
    mode_t kind;
    const char* words;
};

// A named pipe, a socket and a device (the null device's numbers).
extern const NonRegularFile nonRegularFiles[3];

// Puts the named pipe, socket or device in the file's place, which is removed first. A socket is
// bound in the scratch folder first and renamed into place, for the path of a socket is limited to
// a hundred-odd bytes. Only a process that may make devices can make one, as the test machines'
// root may; the test fails saying so elsewhere.
void PutNonRegularFile(const std::string& path, const NonRegularFile& stranger, const std::string& scratch);

// Something that is no file put in a file's place, and the words of the sentence that names it.
struct NotAFile {
    std::string name;
    std::function<void(const std::string& path)> put;
    std::string words;
};

// The named pipe, the socket and the device, then a symbolic link to the file that linkTarget
// gives for the path: each put in the file's place, which is removed first.
std::vector<NotAFile> NotFiles(const std::string& scratch,
                               std::function<std::string(const std::string& path)> linkTarget);

} // namespace Kor::Testing
