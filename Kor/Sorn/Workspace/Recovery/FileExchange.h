#pragma once

#include <string>
#include <system_error>

namespace Kor::Sorn {

// Exchanges the contents of two files on one file system, so that each name ends up with what
// the other held. Where the file system offers an atomic exchange it is used; otherwise the
// exchange runs through the spare name as three renames, and a failing rename puts back what
// the earlier ones moved before the error is thrown. Either way, a failure leaves both files
// whole under their own names.
void ExchangeFiles(const std::string& a, const std::string& b, const std::string& spare);

// Renames the source over the target and throws a full-sentence error when that fails.
void RenameFile(const std::string& source, const std::string& target);

// Gives the source (a file or a directory) the target's name only when nothing has that name:
// an existing target is never replaced, also when it appears at the same moment. Throws a
// full-sentence error, with both left as they were, when the target exists or the rename fails.
void RenameWithoutReplacing(const std::string& source, const std::string& target);
// The same with the failure in error instead of an exception: EEXIST when the target exists.
void RenameWithoutReplacing(const std::string& source, const std::string& target, std::error_code& error);

} // namespace Kor::Sorn
