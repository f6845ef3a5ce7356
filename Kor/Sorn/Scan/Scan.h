#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Calibration/Card.h"
#include "Kor/Core/Camera.h"
#include "Kor/Core/Pose.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/Sorn/Scan/ScanDescriptor.h"
#include "Kor/Sorn/Scan/ScanParameters.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Kor/Sorn/Scan/Turntable.h"

namespace Kor::StructuredLight {
class Capture;
struct CaptureParameters;
} // namespace Kor::StructuredLight

namespace Kor::Sorn {

class ImageWriter;
class ScanFolders;

// One structured-light scan of the open project while it is captured and processed: one capture,
// or one per turntable position, each made of the fringe images of both cameras and, when asked
// for, a colour texture per camera. Images go to disk as they arrive and are decoded only when
// the scan is processed. The decoders hold GL resources of the thread that made the scan, so a
// scan is constructed, filled and processed on one thread, and never copied.
//
// On disk, capture i with scan number n lives in Directory()/Scan-<n>: Images/ (the pattern
// images, removed once processed), Textures/, Scan-<n>.json and Scan-<n>.ply.
class Scan {
public:
    using Parameters = ScanParameters;
    using Progress = std::function<void(const std::string&)>;
    // Orientation, frequency index and phase of one pattern image.
    using Pattern = std::array<int, 3>;

    // Sets the scan up for the cameras' focus values: reads the cameras from the turntable
    // calibration for a turntable scan, else from the camera calibration, and the cards when the
    // scan looks for a card; plans the turntable positions; empties the temporary directory and
    // creates the capture directories in it, numbered after the highest Scan-<n> of the output
    // directory. A calibration that cannot be read, or settings out of range, throw before any
    // directory is touched.
    Scan(int focus0, int focus1, const std::string& outputDirectory, const std::string& temporaryDirectory,
         const std::string& cardsFilename, const std::string& cameraCalibrationFilename,
         const std::string& turntableCalibrationFilename, const Kor::Sorn::Settings::Scan& settings);
    // Deletes no file.
    ~Scan();
    Scan(const Scan&) = delete;
    Scan& operator=(const Scan&) = delete;

    // Paths. The capture index is checked before a path is formed (std::out_of_range).
    // The temporary directory until processing has moved the captures, then the output directory.
    std::string Directory() const;
    std::string DirectoryName() const;
    std::string CaptureName(int capture) const;
    std::string CaptureDirectory(int capture) const;
    std::string CaptureParametersFilename(int capture) const;
    std::string CaptureFilename(int capture) const;
    std::string CaptureImagesDirectory(int capture) const;
    std::string CaptureTextureDirectory(int capture) const;
    std::string CaptureImageFilename(int camera, int orientation, int frequency, int phase, int capture) const;
    std::string CaptureTextureFilename(int camera, int capture) const;

    const Kor::Sorn::Settings::Scan& Settings() const;
    // The focus value the scan was set up with for camera 0 or 1.
    int Focus(int camera) const;
    // One per capture: its scan number and, once processed, its place in the scan's frame.
    const std::vector<ScanDescriptor>& ScanDescriptors() const;

    // Counts and limits.
    int CaptureCount() const;
    // The planned turntable angle of a capture, in degrees.
    double TurntableAngle(int capture) const;
    static int MinimumTurntableScans();
    static int MinimumTurntableAngle();
    static int MinimumTurntableSweep();
    static int MaximumTurntableSweep();
    int ImagesPerCapture() const;
    bool TexturesRequired() const;
    int TexturesPerCapture() const;
    int ImageCount() const;
    // Progress reports of Process for one capture.
    int ProcessStepsPerCapture() const;
    bool DoOutlierRemoval() const;
    bool DoAlignment() const;
    // Progress reports of AlignScans.
    int AlignmentSteps() const;
    int BlendCount(int orientation, int frequency) const;
    // An upper estimate of the bytes the scan needs on disk.
    std::uint64_t RequiredDiskSpace() const;

    // The patterns of one capture in the order the decoders take them.
    std::vector<Pattern> PatternSequence() const;

    // Stores one 8-bit grey pattern image of a capture, taken at the given turntable angle
    // (degrees). Bad indexes or images throw before any file is written.
    void AddImage(const cv::Mat& image, int camera, int orientation, int frequency, int phase, int capture,
                  double angle);
    // Stores the 24-bit colour texture of one camera of a capture.
    void AddTexture(const cv::Mat& image, int camera, int capture);
    // As AddImage, but the image is encoded and written on other threads while the caller goes
    // on; the image's pixels are shared, so the caller leaves them unchanged. The checks and the
    // angle happen at once, in call order; a write that failed is thrown by a later call or by
    // WaitForImages. Only a few images wait at a time: beyond them a call waits.
    void QueueImage(const cv::Mat& image, int camera, int orientation, int frequency, int phase, int capture,
                    double angle);
    // As AddTexture, but written on the threads of QueueImage, in the same way.
    void QueueTexture(const cv::Mat& image, int camera, int capture);
    // Returns once every queued image is on disk; throws the first write that failed.
    void WaitForImages();

    // Waits for the queued images, decodes every capture into its mesh, places the captures in
    // the scan's frame and moves them into the output directory. The progress function may throw
    // to cancel.
    void Process(const Progress& progress);
    // Refines the cameras on the calibration cards seen in the textures; the poses of the cards
    // found, by card index, or nothing when no in-scan calibration took place.
    std::map<int, Kor::Pose> Calibrate();
    // The decode settings of every capture: the scanning volume in the frame of the transform,
    // the card volumes cut out, then what the request sets.
    Kor::StructuredLight::CaptureParameters CaptureParameters(const RigidTransform& transform,
                                                             const std::map<int, Kor::Pose>& cardPoses) const;
    // Writes the parameters file of every capture.
    void SaveParameters() const;
    // One transform per capture into the scan's common frame: the turntable's placement, refined
    // by ICP between turntable neighbours and a pose graph for a turntable scan of 2 or more
    // captures. Reads the capture meshes.
    std::vector<RigidTransform> AlignScans(const Progress& progress) const;

private:
    void RecordAngle(int capture, double angle);

    std::vector<ScanDescriptor> _descriptors;
    std::string _outputDirectory;
    std::string _temporaryDirectory;
    std::vector<Kor::Camera> _cameras;
    Kor::Sorn::Settings::Scan _settings;
    Turntable _turntable;
    std::array<int, 2> _focus{0, 0};
    int _captureCount = 1;
    double _startAngle = 0;
    double _stepAngle = 0;
    int _quality = 1;
    bool _calibrationCard = true;
    bool _texture = true;
    bool _moved = false;
    std::vector<Kor::Calibration::Card> _cards;
    std::vector<int> _horizontalFrequencies;
    std::vector<int> _verticalFrequencies;
    int _blendCount = 0;
    int _horizontalBlendFrequency = 0;
    int _verticalBlendFrequency = 0;
    // The turntable angle reported with the images of each capture; grows only.
    std::vector<double> _angles;
    std::array<std::unique_ptr<Kor::StructuredLight::Capture>, 2> _decoders;
    // The captures' folders, held from the set-up: every file of a capture is written there and
    // moved into the project from there.
    std::unique_ptr<ScanFolders> _folders;
    // Last, so that its threads end before anything they could reach goes.
    std::unique_ptr<ImageWriter> _writer;
};

// "<directory>/img-<a>-<b>-<c>-<d><extension>", each number in plain decimal.
std::string ImageFilename_(const std::string& directory, int a, int b, int c, int d, const std::string& extension);

// 0 and every positive frequency of the list, ascending and without repetitions.
std::vector<int> OrderFrequencies(const std::vector<int>& frequencies);

} // namespace Kor::Sorn
