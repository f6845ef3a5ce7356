#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace Kor::Testing {

// Records every glog message while it exists, for tests of what code logs.
class LogCapture : public google::LogSink {
public:
    struct Line {
        google::LogSeverity severity;
        std::string text;
    };

    LogCapture();
    ~LogCapture() override;
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void send(google::LogSeverity severity, const char* fullFilename, const char* baseFilename, int line,
              const struct ::tm* time, const char* message, size_t length) override;

    std::vector<Line> Lines() const;
    // True when a message of that severity contains the text.
    bool Contains(google::LogSeverity severity, const std::string& text) const;
    // The messages of that severity that contain the text, in their order.
    std::vector<std::string> Containing(google::LogSeverity severity, const std::string& text) const;
    // The texts of the messages, each without a trailing "[<milliseconds> ms]" timing.
    std::vector<std::string> Texts() const;

private:
    mutable std::mutex _mutex;
    std::vector<Line> _lines;
};

} // namespace Kor::Testing
