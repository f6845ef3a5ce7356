#pragma once

#include <string>
#include <vector>

#include "Kor/Sorn/Workspace/Recovery/ChangePutBack.h"

namespace Kor::Sorn {

// Judges a standing record of the present form by every file that it names in its folder
// (ChangeScope::owner), which is there, by the rule that ChangeRecord.h gives: the folder's own,
// another folder's, or neither, which throws, naming the first place or entry that does not fit.
// Only the very file, a mark to the nanosecond or the bytes of the file that tells the folder prove
// the folder the record's: marks on coarse clocks, or moved by a copier, and the bytes of a scan,
// may be borne by another project's files too.
Ownership JudgeByFiles(RecordSite& site, const std::vector<std::string>& names);

} // namespace Kor::Sorn
