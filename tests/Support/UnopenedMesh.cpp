/*
 * Searches captured log lines for the warning of a failed PLY read. Both searches demand WARNING
 * severity and the same opening text; one also demands the exact path and cause at the end.
 */
#include "Support/UnopenedMesh.h"

#include <vector>

namespace Kor::Testing {

namespace {

const std::string warning = "ReadPLY failed: ";

// The size test must come first: for a shorter text the unsigned subtraction would wrap and
// compare would throw.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

} // namespace

std::size_t UnopenedPlyWarning(const LogCapture& log, const std::string& path, const std::string& cause) {
    const std::vector<LogCapture::Line> lines = log.Lines();
    const std::string refusal = "Cannot read from " + path + ": " + cause + ".";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& text = lines[i].text;
        // Only the start and the end are compared, so whatever the reader puts between them does
        // not matter; rfind from position 0 can match only at the start.
        if (lines[i].severity == google::GLOG_WARNING && text.rfind(warning, 0) == 0 && EndsWith(text, refusal)) {
            return i;
        }
    }
    return lines.size();
}

bool AnyPlyWarning(const LogCapture& log) {
    for (const LogCapture::Line& line : log.Lines()) {
        if (line.severity == google::GLOG_WARNING && line.text.rfind(warning, 0) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace Kor::Testing
