/*
 * Packs the images of a synthetic scanner into stereo captures, and builds the settings for a
 * small scan. RenderCapture renders both cameras for each entry, so the two images of a capture
 * always belong to the same pattern. The caller owns the captures it returns.
 */
#include "Support/SyntheticScanner/RenderedCaptures.h"

#include <opencv2/imgproc.hpp>

namespace Kor::Testing {
namespace {

// The scene lit by the coarsest fringe, in colour: enough for a texture.
cv::Mat Texture(const SyntheticScanner& scanner, int camera) {
    cv::Mat texture;
    // Frequency 0 has a single period across the projector's width. Its one grey channel is
    // repeated in all three colour channels.
    cv::cvtColor(scanner.Render(camera, 0, 0, 1), texture, cv::COLOR_GRAY2BGR);
    return texture;
}

} // namespace

std::vector<std::unique_ptr<StereoCapture>> RenderCapture(const SyntheticScanner& scanner, const Sorn::Scan& scan,
                                                          int index, double angle, bool textures) {
    std::vector<std::unique_ptr<StereoCapture>> captures;
    if (textures) {
        auto capture = std::make_unique<StereoCapture>();
        capture->index = index;
        // Only the index and this flag describe a texture; the pattern fields and the angle keep
        // their initial values.
        capture->texture = true;
        capture->images = {Texture(scanner, 0), Texture(scanner, 1)};
        captures.push_back(std::move(capture));
    }
    for (const Sorn::Scan::Pattern& pattern : scan.PatternSequence()) {
        auto capture = std::make_unique<StereoCapture>();
        capture->index = index;
        capture->orientation = pattern[0];
        capture->frequency = pattern[1];
        capture->phase = pattern[2];
        capture->angle = angle;
        for (int camera = 0; camera < 2; ++camera) {
            capture->images[static_cast<std::size_t>(camera)] = scanner.Render(camera, pattern[0], pattern[1], pattern[2]);
        }
        captures.push_back(std::move(capture));
    }
    return captures;
}

Sorn::Settings::Scan LowScanSettings(bool texture) {
    Sorn::Settings::Scan settings;
    // The capture settings must exist before their fields can be set.
    settings.capture.emplace();
    settings.capture->quality = Sorn::Settings::Low;
    settings.capture->texture = texture;
    settings.capture->calibrationCard = false;
    return settings;
}

} // namespace Kor::Testing
