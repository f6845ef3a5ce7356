#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "Engine.h"
#include "ErrorText.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/SornTask.h"

namespace Kor::Sorn {

namespace {

void LogRestoreFailure(const std::string& name, const std::exception& error) {
    LOG(ERROR) << "Cannot restore processing state after " << EscapedControls(name) << ": "
               << EscapedControls(ErrorText(error));
}

} // namespace

void Engine::StartRestore(const std::string& name, bool completed) {
    SwitchBack(name, completed);
}

void Engine::SwitchBack(const std::string& name, bool completed) {
    std::int64_t request = 0;
    try {
        // Counted with the frames of tasks: a calibration whose switch was answered before this
        // one left switches the scanner again before its frame goes.
        std::lock_guard<std::mutex> frames(_taskFramesMutex);
        nlohmann::json sent;
        request = BeginScannerRequest(SornTask::Name(SornTask::SetProcessingDevices),
                                      nlohmann::json::array({false, true}), {}, sent);
        ++_switchBacks;
    } catch (const std::exception& error) {
        LogRestoreFailure(name, error);
        return;
    }
    // The scanner runs its tasks in the order they came: the next calibration's switch, sent after
    // this one, need not wait for its answer.
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(_restoreMutex);
        _pendingRestores.push_back(PendingRestore{request, name, completed});
        post = !std::exchange(_restoresPosted, true);
    }
    if (post) {
        _restoreLine.Post([this] { RunRestores(); });
    }
}

void Engine::RunRestores() {
    std::vector<PendingRestore> restores;
    {
        std::lock_guard<std::mutex> lock(_restoreMutex);
        restores.swap(_pendingRestores);
        _restoresPosted = false;
    }
    // The files as the last completed calibration left them are all the desktop needs.
    std::optional<std::string> fetchAfter;
    for (const auto& restore : restores) {
        try {
            WaitForScannerRequest(restore.request, SornTask::Name(SornTask::SetProcessingDevices),
                                  Scaled(scannerRequestMilliseconds));
            if (restore.completed) {
                fetchAfter = restore.name;
            }
        } catch (const std::exception& error) {
            LogRestoreFailure(restore.name, error);
        }
    }
    if (!fetchAfter) {
        return;
    }
    try {
        DownloadCalibrationFiles();
    } catch (const std::exception& error) {
        LogRestoreFailure(*fetchAfter, error);
    }
}

} // namespace Kor::Sorn
