#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/Sorn/Server/ProcessingServer.h"

namespace Kor::Testing {

class SyntheticScanner;

// The test scanner's "NewScan": captures a synthetic scene (the synthetic scan rig, focus 500)
// and streams every camera image as one buffer of the task with its scan-capture descriptor,
// camera 0 before camera 1, as a streaming scanner does; or misbehaves as a script says.
//
// "ScriptScan" sets what the next scans do, until another script: Input
//   {"scene": "sphere" (default) | "dragon", "steps": [...]}, each step one of
//   {"captures": n}             the first n stereo captures of the scan, all when n < 0 (default)
//   {"image": {...}, "camera": c, "bytes": n, "fill": v}
//                               one camera image of the first pattern, its descriptor members
//                               replaced by the object's, every byte v when given, and its
//                               payload cut or padded to n bytes
//   {"progress": text}          a progress report of the task
//   {"update": {...}}           a report of the task with the object's members
//   {"wait": "cancel", "linger": n}
//                               waits until the task is cancelled (at most 60 s), and then n
//                               milliseconds more (none when not given) before it ends, as a
//                               scanner slow to stop
//   {"pause": n}                waits n milliseconds, unless the task is cancelled first
//   {"wait": "release"}         waits until the scanner is sent "Release" (Release below), or
//                               the task is cancelled (at most 60 s)
//   {"fail": text}              ends the task failed with the text (none when empty)
//   {"cancel": true}            ends the task cancelled, as a scanner whose user stopped it
//   {"large": {"captures": n, "rows": r, "cols": c, "textureRows": tr, "textureCols": tc}}
//                               one colour texture pair, then n grey pattern pairs of the scene
//                               rendered at that size (the patterns of a scan, over and over),
//                               made when the script is set
// and after the last step the task completes. A scan whose Input has "script" (a list of such
// steps) runs those steps instead, whatever was set.
class StreamedScan {
public:
    StreamedScan(Sorn::ProcessingServer& server, const Sorn::Workspace& workspace);
    ~StreamedScan();

    void Script(const nlohmann::json& script);
    // Ends the wait of a "release" step, now or, when none waits, at the next one.
    void Release();
    void Run(std::weak_ptr<void>& connection, WebSocket::Task& task);
    // The images of the last "large" step: descriptor and bytes.
    const std::vector<std::pair<nlohmann::json, std::shared_ptr<const std::string>>>& LargeImages() const { return _largeImages; }

private:
    void RunStep(std::weak_ptr<void>& connection, WebSocket::Task& task, const nlohmann::json& step);
    void StreamScene(std::weak_ptr<void>& connection, const WebSocket::Task& task, int count);
    void StreamImage(std::weak_ptr<void>& connection, const WebSocket::Task& task, const nlohmann::json& step);
    void PrepareLarge(const nlohmann::json& sizes);
    void StreamLarge(std::weak_ptr<void>& connection, const WebSocket::Task& task);
    void WaitForCancel(int lingerMilliseconds);
    void Pause(int milliseconds);
    void WaitForRelease();
    const SyntheticScanner& Scanner();

    Sorn::ProcessingServer& _server;
    const Sorn::Workspace& _workspace;
    std::mutex _mutex;
    nlohmann::json _script;
    std::string _sceneName;
    std::unique_ptr<SyntheticScanner> _scene;
    std::atomic<bool> _released{false};
    // The images of the last "large" step, with their descriptors.
    std::vector<std::pair<nlohmann::json, std::shared_ptr<const std::string>>> _largeImages;
};

} // namespace Kor::Testing
