#pragma once

#include <string>
#include <vector>

#include "Kor/Sorn/Workspace/Recovery/ChangePutBack.h"

namespace Kor::Sorn {

// Judges a standing record of the present form (ChangeRecordNames.h) by every file that it names
// in its folder (ChangeScope::owner), which is there: the record is the folder's own when no named
// place holds a file that the change did not know, another folder's when one does and none proves
// the folder the record's, and neither otherwise, which throws, naming the first place that does
// not fit. So does a record that is not whole: an entry renamed since, a kept file that no longer
// holds what it kept or cannot be read, a set of exchanges whose folder is gone.
//
// A place fits when it holds nothing (the change may have moved its file away, or been cut short
// between two renames), a file that the record holds under a second name (kept from before the
// change, or written by it, unless written over in place since), a file that bears the mark of
// one that the record knows and, where the record holds that one's bytes, its bytes too (a copy
// made with its times), or, for the file that tells the folder,
// a file with the same bytes as one that the record holds (saved again, or copied without its
// times). Only the very file, a mark to the nanosecond or the bytes of the file that tells the
// folder prove the folder the record's: marks on coarse clocks, or moved by a copier, may be
// borne by another project's files of the same size written in the same tick. A place where the
// change made a file where there was none (A) may hold anything, and places beside the folder
// (undo copies in the temporary area) tell nothing of it.
Ownership JudgeByFiles(const ChangeScope& scope, const std::string& directory, const std::vector<std::string>& names);

} // namespace Kor::Sorn
