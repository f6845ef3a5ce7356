#pragma once

#include <string>

namespace Kor::Testing {

// Returns once a folder made from now on is stamped as made later than the one at the path. File
// systems stamp a new folder from a clock that moves in ticks of a few milliseconds, so that two
// folders made within one tick, under one name and with a reused inode number, would pass for one
// folder; made by hand, the later one is always made ticks later. Returns at once where the file
// system keeps no time of making.
void AwaitLaterFolderTime(const std::string& folder);

} // namespace Kor::Testing
