#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include "Kor/Core/Exception.h"

namespace Kor::Sorn {

// The text of an error for a person or a peer: without the source position of the library's
// exceptions.
inline std::string ErrorText(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Kor::Exception*>(&error)) {
        return own->Message();
    }
    return error.what();
}

// The refusal of a task under an index that a running task holds on the scanner link: the
// scanner tells tasks apart by their index alone.
inline std::string IndexInUse(std::int64_t index) {
    return "Task index " + std::to_string(index) +
           " is in use by another running task; send this task under another index.";
}

// The refusal of a task under an index of the engine's own requests to the scanner: its reports
// would be taken for the answer to one of them.
inline std::string ReservedIndex(std::int64_t index, std::int64_t firstReserved) {
    return "Task index " + std::to_string(index) + " is reserved for the engine's requests to the scanner; "
           "number tasks below " + std::to_string(firstReserved) + ".";
}

// A scanner that was reached but could not be linked: it did not answer, or could not be set up
// for desktop processing.
class ScannerSetUpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A request to the scanner that ended without the scanner's answer: it timed out, the link went,
// or the link it was made for was given up. Unlike a failure that the scanner reported, it says
// that the scanner cannot be relied on.
class ScannerUnanswered : public Kor::Exception {
public:
    using Kor::Exception::Exception;
};

} // namespace Kor::Sorn
