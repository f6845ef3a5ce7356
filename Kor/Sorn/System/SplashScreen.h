#pragma once

#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "Kor/Core/OpenCV.h"

namespace Kor::Sorn {

// A picture for the scanner's own small display, composed in memory: the background, the logo
// from row 70, and a message band (rows 186 to 255) with a bold header over a regular body. Its
// owner shows Image() after each change. One thread at a time.
class SplashScreen {
public:
    // Throws for a width or height below 1. lineType is kept for the owner; all text and shapes
    // are drawn anti-aliased.
    SplashScreen(int width, int height, const cv::Scalar& background, const cv::Scalar& foreground, int textHeight,
                 int thickness, int lineType);
    ~SplashScreen();
    // The views into the picture would be shared by a copy.
    SplashScreen(const SplashScreen&) = delete;
    SplashScreen& operator=(const SplashScreen&) = delete;

    void ClearMessage();
    // Blends the logo over the picture, centred (its middle when the picture is narrower).
    void AddLogo();
    // Replaces the band's content: the header centred on the band's middle row, the body below
    // it, each wrapped to the band's width and clipped by the band. Both must be non-empty.
    void PrintMessage(const std::string& header, const std::string& body);

    const cv::Mat& Image() const noexcept { return image; }

protected:
    cv::Scalar background;
    cv::Scalar foreground;
    int textHeight;
    int thickness; // measures wrapped text and draws status text; negative fills
    int lineType;
    cv::Mat image;       // height x width, 8-bit BGR
    cv::Mat messageArea; // empty when the picture is 186 rows high or less
    Font font;
    Font boldFont;
};

} // namespace Kor::Sorn
