#pragma once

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

// A scanner that was reached but could not be set up for desktop processing.
class ScannerSetUpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace Kor::Sorn
