/*
 * Collects glog messages through a sink that is registered while the object lives. A mutex guards
 * the lines, as any thread may log; the searches work on the copy from Lines and hold no lock
 * meanwhile.
 */
#include "Support/LogCapture.h"

#include <regex>

namespace Kor::Testing {

LogCapture::LogCapture() { google::AddLogSink(this); }

// This runs before the members are destroyed, so no message reaches a dead list.
LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
                      const char* message, size_t length) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The message is taken by its length, as glog does not promise a terminating zero.
    _lines.push_back({severity, std::string(message, length)});
}

std::vector<LogCapture::Line> LogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _lines;
}

bool LogCapture::Contains(google::LogSeverity severity, const std::string& text) const {
    return !Containing(severity, text).empty();
}

std::vector<std::string> LogCapture::Containing(google::LogSeverity severity, const std::string& text) const {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) {
        if (line.severity == severity && line.text.find(text) != std::string::npos) {
            texts.push_back(line.text);
        }
    }
    return texts;
}

std::vector<std::string> LogCapture::Texts() const {
    // "Solved [12.5 ms]" becomes "Solved ", with its space kept; a timing in mid-text stays.
    static const std::regex timing(R"(\[[0-9.e+-]+ ms\]$)");
    std::vector<std::string> texts;
    for (const Line& line : Lines()) {
        texts.push_back(std::regex_replace(line.text, timing, ""));
    }
    return texts;
}

} // namespace Kor::Testing
