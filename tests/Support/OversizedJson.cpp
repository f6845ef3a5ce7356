#include "OversizedJson.h"

#include "Kor/Core/JsonLimits.h"

namespace Kor::Testing {

std::string OversizedJson() {
    // Strings keep what the parser builds of it about as large as its text.
    const std::string element = "\"" + std::string(1022, 'a') + "\",";
    std::string text = "[";
    text.reserve(maximumJsonFileSize + element.size());
    while (text.size() <= maximumJsonFileSize) {
        text += element;
    }
    text.resize(maximumJsonFileSize + 1);
    return text;
}

} // namespace Kor::Testing
