#pragma once

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/StructuredLight/Capture.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace Kor::Testing {

// Both cameras' phase captures of one synthetic scene, decoded on the CPU and finalized.
struct ScannedCapture {
    Scene scene;
    SyntheticScanner scanner;
    std::unique_ptr<Kor::StructuredLight::Capture> left;
    std::unique_ptr<Kor::StructuredLight::Capture> right;

    ScannedCapture(const Rig& rig, const Scene& scene, const std::vector<int>& frequencies = {0, 1, 2, 3, 4, 5})
        : scene(scene), scanner(rig, scene), left(Decoded(0, frequencies)), right(Decoded(1, frequencies)) {}

    const Kor::Camera& Camera(int index) const { return scanner.GetRig().cameras[index]; }

private:
    std::unique_ptr<Kor::StructuredLight::Capture> Decoded(int camera, const std::vector<int>& frequencies) const {
        auto capture = std::make_unique<Kor::StructuredLight::Capture>(0.0f, 0.996f, 0.01f, true);
        AddFringeImages(*capture, scanner, camera, frequencies);
        capture->Finalize(-1, -1);
        return capture;
    }
};

// The projector of the processing tests: 854 x 480 pixels; cameras at the Low processing size.
inline Rig LowSizeRig() { return Rig::Default({528, 392}, {854, 480}); }
// A small rig for tests that only need valid captures.
inline Rig SmallRig() { return Rig::Default({160, 120}, {256, 160}); }

} // namespace Kor::Testing
