#pragma once

#include <functional>
#include <string>

#include "Kor/Core/Exception.h"

namespace Kor::Testing {

// The message of the Kor::Exception the action throws, or "no exception".
inline std::string ThrownMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const Kor::Exception& error) {
        return error.Message();
    }
    return "no exception";
}

} // namespace Kor::Testing
