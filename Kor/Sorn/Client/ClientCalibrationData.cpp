/*
 * Sends calibration and scan requests to the scanner as tasks and brings the answers back, either
 * from a task's output or from its numbered buffers. Some methods return as soon as the request is
 * sent, while others block until the task completes or a limit in milliseconds runs out. Limits
 * handed to GetBuffer and WaitForUpdate go through Scaled first; those for SendCompleted and
 * WaitCompleted are passed as they stand.
 */
#include <map>

#include "Kor/Calibration/Card.h"
#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Client/Client.h"
#include "Kor/Sorn/Workspace/HeldDocument.h"

namespace Kor::Sorn {

namespace {

constexpr int cardsMilliseconds = 5000;
constexpr int calibrationDataMilliseconds = 10000;
constexpr int processCalibrationDataMilliseconds = 60000;
constexpr int resultBufferMilliseconds = 5000;
constexpr int uploadResultMilliseconds = 5000;
constexpr int factoryLogsMilliseconds = 30000;
constexpr int scanUpdateMilliseconds = 5000;

// Relies on the enumerators being ordered: Completed and whatever has a higher value count as
// ended, so a new running state must be placed below Completed.
bool IsTerminal(WebSocket::TaskState state) {
    return static_cast<int>(state) >= static_cast<int>(WebSocket::TaskState::Completed);
}

// A scan that ended: itself when it completed, otherwise its error.
WebSocket::Task Ended(const WebSocket::Task& scan) {
    if (scan.State() != WebSocket::TaskState::Completed) {
        KOR_THROW("Scan failed: " + scan.Error());
    }
    return scan;
}

} // namespace

void Client::SetCalibrationCard(int id, const cv::Size& size, float squareLength, float leftMargin, float rightMargin,
                                float topMargin, float bottomMargin, int markerOffset) {
    const Kor::Calibration::Card card(size, squareLength, 0, leftMargin, rightMargin, topMargin, bottomMargin,
                                      markerOffset);
    // A map with integer keys goes out as [[id, card]], the form the scanner reads.
    const std::map<int, Kor::Calibration::Card> cards{{id, card}};
    const auto task = SendCompleted(SornTask::SetCalibrationCards, nlohmann::json(cards), cardsMilliseconds);
    // What is saved is the card list the scanner returned, not the card built above, and only once
    // the task has completed.
    SaveCalibrationCards(task.Output<std::vector<Kor::Calibration::Card>>(),
                         HeldDocument(_workspace, _workspace.CalibrationCardFilename()));
}

WebSocket::Task Client::CaptureCalibrationImage(int index) {
    return SendNewTask(SornTask::CaptureCalibrationImage, index);
}

void Client::DetectCalibrationCard(bool detect) {
    // The input is an integer rather than a boolean, and the call does not wait for an answer.
    SendNewTask(SornTask::DetectCalibrationCard, detect ? 3 : 0);
}

WebSocket::Buffer Client::DownloadCalibrationData() {
    const auto task = SendNewTask(SornTask::DownloadCalibrationData);
    return GetBuffer(task, 0, Scaled(calibrationDataMilliseconds));
}

std::vector<WebSocket::Buffer> Client::ProcessCalibrationData(const std::vector<WebSocket::Buffer>& buffers) {
    // The count goes first as the task's input, then payload n under index n. With three buffers
    // the input is 3, and both payloads and results use indexes 0, 1 and 2.
    const auto task = SendNewTask(SornTask::ProcessCalibrationData, static_cast<int>(buffers.size()));
    for (std::size_t index = 0; index < buffers.size(); ++index) {
        SendPayload(task, static_cast<int>(index), buffers[index].data.data(), buffers[index].data.size());
    }
    const auto completed = WaitCompleted(task, processCalibrationDataMilliseconds);
    std::vector<WebSocket::Buffer> results;
    for (std::size_t index = 0; index < buffers.size(); ++index) {
        results.push_back(GetBuffer(completed, static_cast<int>(index), Scaled(resultBufferMilliseconds)));
    }
    return results;
}

void Client::UploadCalibrationResult(const WebSocket::Buffer& buffer) {
    SendCompletedUpload(SornTask::UploadCalibrationResult, std::nullopt, buffer.data, uploadResultMilliseconds);
}

WebSocket::Buffer Client::ExportFactoryCalibrationLogs() {
    const auto task = SendCompleted(SornTask::ExportFactoryCalibrationLogs, std::nullopt, factoryLogsMilliseconds);
    return GetBuffer(task, 0, Scaled(resultBufferMilliseconds));
}

// Returns once capturing is done, so the returned task may still be running its later steps. The
// limit applies to the gap between updates, not to the whole scan.
WebSocket::Task Client::WaitForScanCapture(const WebSocket::Task& scan) {
    WebSocket::Task copy = scan;
    // A scan that has already ended may get no further update, so waiting first could time out.
    if (IsTerminal(copy.State())) {
        return Ended(copy);
    }
    while (true) {
        if (!WaitForUpdate(copy, Scaled(scanUpdateMilliseconds))) {
            KOR_THROW("Scan timed out.");
        }
        if (IsTerminal(copy.State())) {
            return Ended(copy);
        }
        const auto progress = copy.find("Progress");
        if (progress == copy.end()) {
            continue;
        }
        // Progress of 11 out of 12 keeps waiting; 12 out of 12 returns. Other steps are skipped by
        // name before their counts are read.
        for (const auto& [name, entry] : progress->get<std::map<std::string, nlohmann::json>>()) {
            if (name == "ScanCapture" && entry.at("current") == entry.at("total")) {
                return copy;
            }
        }
    }
}

} // namespace Kor::Sorn
