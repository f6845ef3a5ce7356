/*
 * Takes the captures of a running scan from a queue and streams their images to the client, queues
 * them in the scan for processing on the server, or both, as the connection's chosen devices say.
 * A null capture ends the intake, and the scan is then processed if the server takes part. A
 * raised _captureFailed ends the intake too, but with the error in _captureError, while
 * _processingFailed is raised when an exception leaves the processing. A few images of the first
 * capture are also saved as log images.
 */
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Descriptors/ScanCapture.h"
#include "Kor/Sorn/Scan/SaveImage.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace Kor::Sorn {
namespace {

// Bounds one wait for a capture, and so how long a cancellation or a failed capture can go
// unnoticed while the queue is empty.
constexpr int popTimeoutMilliseconds = 500;
constexpr double logImageScale = 0.5;
const char* const progressName = "ScanProcess";

// Local time as fifteen characters for a four-digit year, which fits the buffer with its
// terminator. localtime_r fills the caller's own struct, so other threads that ask for the time
// cannot disturb it.
std::string TimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// The horizontal frequency whose images show the fringes best in a log image: the middle one.
int MiddleFrequency(const Scan& scan) {
    std::vector<int> frequencies;
    for (const Scan::Pattern& pattern : scan.PatternSequence()) {
        if (pattern[0] == 0 && pattern[2] == 0) {
            frequencies.push_back(pattern[1]);
        }
    }
    // The middle is taken by position in the pattern sequence, not by value: five entries give
    // index 2, and four also give index 2. With no matching pattern, at() throws instead of
    // reading past the end.
    return frequencies.at(frequencies.size() / 2);
}

// Makes the log-images folder and empties it of the last scan's images, reached from the workspace
// root without following a link, and gives it held open: the images are written there. A folder
// that cannot be made or emptied is warned about and nothing is given: this scan then saves no log
// images, so that they are not mixed with another scan's.
std::unique_ptr<FileSystem::FolderHandle> PrepareLogImages(const Workspace& workspace) {
    const std::string folder = workspace.LogImagesDirectory();
    try {
        RecordFolders folders(workspace.WorkspaceDirectory());
        const FileSystem::FolderHandle& held = MadeFolder(folders, folder);
        DeleteEverythingIn(held);
        int error = 0;
        // A second handle is opened because held is only a reference obtained through folders, a
        // local that ends with this function, while the caller needs the folder for the whole
        // scan.
        auto images = std::make_unique<FileSystem::FolderHandle>(held.Again(error));
        if (error != 0) {
            KOR_THROW("Cannot use " + folder + ": " + std::strerror(error) + ".");
        }
        return images;
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot prepare the log-images folder " << EscapedControls(folder)
                     << ", so this scan saves no log images: " << EscapedControls(error.what());
        return nullptr;
    }
}

} // namespace

// Runs TryProcessScan and raises _processingFailed before any exception goes on, so the flag is
// already set when the caller sees the error. An exception of an unknown type is replaced by one
// with a message.
void ProcessingServer::ProcessScan(Scan& scan, Connection& connection, Task& task, CaptureQueue& queue) {
    try {
        TryProcessScan(scan, connection, task, queue);
    } catch (const std::exception&) {
        _processingFailed = true;
        throw;
    } catch (...) {
        _processingFailed = true;
        KOR_THROW("ProcessScan caught unknown exception.");
    }
}

void ProcessingServer::TryProcessScan(Scan& scan, Connection& connection, Task& task, CaptureQueue& queue) {
    LOG(INFO) << "Scan processing started.";
    const auto start = std::chrono::steady_clock::now();

    WebSocket::Progress progress;
    // The image count is halved because one capture carries the images of two cameras and is
    // reported as one step: 80 images count as 40 steps.
    progress.total = scan.ImageCount() / 2 + scan.CaptureCount() * scan.ProcessStepsPerCapture() +
                     scan.AlignmentSteps();
    // Sends the step before counting it, so the first report shows 0 steps done.
    const auto report = [&](const std::string& step) {
        progress.step = step;
        SendProgress(connection, task, progressName, progress);
        ++progress.current;
    };

    // The choice the connection had when the scan started holds for the whole scan.
    const ProcessingDevices devices = GetProcessingDevices(connection);
    // Looked up before the first capture is taken, so a scan without a matching pattern fails here
    // at once.
    const int middleFrequency = MiddleFrequency(scan);
    const std::string timeStamp = TimeStamp();
    // Log images only document the scan for support: neither their folder nor one image that
    // cannot be written may cost the scan.
    const auto logImages = PrepareLogImages(_workspace);
    const auto saveLogImages = [&](const std::string& prefix, const StereoCapture& capture) {
        if (!logImages) {
            return;
        }
        for (int camera = 0; camera < 2; ++camera) {
            // One time stamp serves the whole scan, so its log images can be told apart by prefix
            // and camera alone: "Capture-0." and "Capture-1." start the names of one pair.
            const std::string name = prefix + std::to_string(camera) + "." + timeStamp + ".jpg";
            const std::string path = logImages->PathOf(name);
            // Caught for each camera separately, so a failure with the first image still lets the
            // second be saved.
            try {
                SaveImage(*logImages, name, path, capture.images[static_cast<std::size_t>(camera)], logImageScale);
            } catch (const std::exception& error) {
                LOG(WARNING) << "Cannot save the log image " << EscapedControls(path) << ": "
                             << EscapedControls(error.what());
            }
        }
    };

    while (!_captureFailed) {
        CheckForCancel();
        std::unique_ptr<StereoCapture> capture;
        // A false result means that no capture came in time, not that the scan is over: the loop
        // goes round to look at the failure flag and the cancellation again.
        if (!queue.TryPop(capture, popTimeoutMilliseconds)) {
            continue;
        }
        // A popped null is the end mark of the queue.
        if (!capture) {
            break;
        }
        const std::string number = std::to_string(capture->index + 1);
        if (devices.client) {
            // With the server taking part, the branch below reports the capture; reporting it here
            // too would count it twice.
            if (!devices.server) {
                report("Streaming capture " + number);
            }
            for (int camera = 0; camera < 2; ++camera) {
                cv::Mat& image = capture->images[static_cast<std::size_t>(camera)];
                // The buffer is sent as one block of rows times step bytes, so the rows must lie
                // in memory without gaps. The clone replaces the image in the capture itself, and
                // the server branch below then uses it too.
                if (!image.isContinuous()) {
                    image = image.clone();
                }
                Descriptors::ScanCapture descriptor;
                descriptor.rows = image.rows;
                descriptor.cols = image.cols;
                // The low twelve bits of a cv::Mat's flags hold its element type, that is depth
                // and channel count.
                descriptor.type = image.flags & 0xfff;
                descriptor.step = static_cast<std::int32_t>(image.step[0]);
                descriptor.camera = camera;
                descriptor.focus = scan.Focus(camera);
                descriptor.index = capture->index;
                descriptor.orientation = capture->orientation;
                descriptor.frequency = capture->frequency;
                descriptor.phase = capture->phase;
                descriptor.angle = capture->angle;
                descriptor.texture = capture->texture;
                // For example, 1200 rows with a step of 1920 bytes make 2304000 bytes.
                const std::uint64_t size = static_cast<std::uint64_t>(image.rows) * image.step[0];
                SendBuffer(connection, WebSocket::Buffer::Message(task, camera, size, descriptor), image.data, size);
            }
        }
        if (devices.server) {
            if (capture->texture) {
                if (scan.TexturesRequired()) {
                    report("Adding textures for capture " + number);
                    for (int camera = 0; camera < 2; ++camera) {
                        scan.QueueTexture(capture->images[static_cast<std::size_t>(camera)], camera, capture->index);
                    }
                }
                // Independent of TexturesRequired: the first capture's texture is logged even if
                // the scan itself does not need it.
                if (capture->index == 0) {
                    saveLogImages(Workspace::TexturePrefix(), *capture);
                }
            } else {
                report("Adding images for capture " + number);
                for (int camera = 0; camera < 2; ++camera) {
                    scan.QueueImage(capture->images[static_cast<std::size_t>(camera)], camera, capture->orientation,
                                    capture->frequency, capture->phase, capture->index, capture->angle);
                }
                // Together these conditions pick one pattern of the first capture position, the
                // one MiddleFrequency chose, instead of logging every image.
                if (capture->index == 0 && capture->orientation == 0 && capture->phase == 0 &&
                    capture->frequency == middleFrequency) {
                    saveLogImages("Capture-", *capture);
                }
            }
        }
    }
    // Checked again after the loop because an end mark may also have stopped it; a failed capture
    // must not go on to processing.
    if (_captureFailed) {
        KOR_THROW(_captureError);
    }

    if (devices.server) {
        scan.Process([&](const std::string& step) {
            CheckForCancel();
            progress.step = step;
            SendProgress(connection, task, progressName, progress);
            // Capped at the total, so more steps than were estimated never show as over 100
            // percent: at 40 of 40 a further step stays at 40.
            progress.current = std::min(progress.current + 1, progress.total);
        });
    }
    progress.step = "Completed";
    // Set outright, because the counted steps may fall short of the total, as when only the client
    // processes.
    progress.current = progress.total;
    SendProgress(connection, task, progressName, progress);
    LOG(INFO) << "Scan processing finished. [" << ElapsedMilliseconds(start) << " ms]";
}

} // namespace Kor::Sorn
