#pragma once

#include <string>

namespace Kor::Testing {

// How users and their tools put the same bytes back into a file after a crash: each leaves the
// bytes as they were and the file's time, or its inode number, or both, otherwise.

// Gives the file another time of modification, an hour later, as touch or a later save does.
void TouchAnHourLater(const std::string& path);
// Writes the file's bytes again into the same file, as a plain cp of a backup over it does.
void RewriteInPlace(const std::string& path);
// Saves the file's bytes again as a new file in its place, as an editor that writes a new file
// and renames it over the old one does.
void SaveAsANewFile(const std::string& path);
// Copies a file or a folder's tree as many backup and sync scripts do: the bytes, and each
// file's time of modification set from the seconds that the system gave as a floating-point
// number, a fraction of a microsecond off; hard links become files of their own.
void CopyTimedFromFloatingPointSeconds(const std::string& from, const std::string& to);

// And one way in which a user's own bytes pass for the file's by everything but the bytes:
// writes other bytes of the file's size over it in place and sets its time of modification back to
// what it was, to the nanosecond, as touch -r or a tool that keeps the date leaves it. With a new
// file, renamed into the place, where asked.
void WriteOverWithItsSizeAndTime(const std::string& path, bool asANewFile = false);

} // namespace Kor::Testing
