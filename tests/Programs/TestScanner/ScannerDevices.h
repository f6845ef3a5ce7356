#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "Kor/Core/Thread.h"
#include "Kor/Sorn/Server/ProcessingServer.h"

namespace Kor::Testing {

// The test scanner's cameras, projector and turntable as a client sees them:
//   "SetCameras", "SetAnalogGain", "SetDigitalGain", "SetFocus", "SetTurntablePosition",
//   "RotateTurntableTo", "RotateTurntable"  complete and change nothing
//   "SetProjector"   takes buffer 0 when Input has an "image"; Output {"bytes": its size}
//   "HasTurntable"   Output true
//   "StartVideo"     sends a video pair (buffers 0 and 1 of {"Index":-1,"Type":"Video"}) to the
//                    sender every 20 ms until "StopVideo"; the images are VideoPicture(camera)
//   "CaptureImage"   one buffer per selected camera (all when none) with its CaptureImage
//                    descriptor, the image CapturePicture(camera) in the requested codec; raw rows
//                    carry 8 bytes of padding; Output the descriptors in buffer order
//   "DepthMap"       Output the 9 entries of a camera matrix; buffer 0 DepthPicture(), buffer 1
//                    TexturePicture(), each with an Image descriptor
//   "DeviceScript"   Input {"videoCodec": "RAW" | "JPEG" (default), "videoCut": n,
//                    "captureCut": n, "matrixSize": n}: later videos and captures lose n bytes of
//                    each image payload, later depth maps send n matrix entries; their headers
//                    stay as they were
class ScannerDevices {
public:
    explicit ScannerDevices(Sorn::ProcessingServer& server) : _server(server) {}
    ~ScannerDevices();

    void Add(WebSocket::TaskServer::TaskFunctions& functions);

private:
    void StartVideo(const std::weak_ptr<void>& connection);
    void StopVideo();
    void StreamVideo(std::weak_ptr<void> connection);
    void CaptureImage(std::weak_ptr<void>& connection, WebSocket::Task& task);
    void DepthMap(std::weak_ptr<void>& connection, WebSocket::Task& task);
    nlohmann::json Script();

    Sorn::ProcessingServer& _server;
    std::mutex _mutex;
    std::condition_variable _stopCondition;
    bool _stopVideo = false;
    nlohmann::json _script = nlohmann::json::object();
    Thread _video;
};

} // namespace Kor::Testing
