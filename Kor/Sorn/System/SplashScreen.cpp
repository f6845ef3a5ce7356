/*
 * Builds a picture with a background, a centred logo and a message band, and redraws that band on
 * request. The constructor loads both fonts, fills the picture, blends in the logo and then sets
 * messageArea, a view that shares the picture's pixels, so PrintMessage has nothing to copy back.
 * A picture too low for the band leaves the view empty, and messages are then not drawn.
 */
#include "Kor/Sorn/System/SplashScreen.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Core/Exception.h"

namespace Kor::Sorn {

namespace {

#include "Kor/Sorn/System/SplashScreenLogo.inc"

constexpr int logoTop = 70;
constexpr int messageTop = 186;
constexpr int messageHeight = 70;

// Debian keeps the CJK fonts below opentype/: without that place, Chinese and Japanese texts
// would be drawn with a font that has none of their characters.
const std::vector<std::string> regularFonts{
    "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};
const std::vector<std::string> boldFonts{
    "/usr/share/fonts/truetype/noto/NotoSansCJK-Bold.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
};

// The first font of the list that loads; the last one's failure propagates.
Font LoadFont(const std::vector<std::string>& paths) {
    Font font = cv::freetype::createFreeType2();
    // Stops before the last path, which is tried outside the try block. The list must not be
    // empty, since back() needs an element.
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) {
        try {
            font->loadFontData(paths[i], 0);
            return font;
        } catch (const std::exception&) {}
    }
    font->loadFontData(paths.back(), 0);
    return font;
}

} // namespace

SplashScreen::SplashScreen(int width, int height, const cv::Scalar& background, const cv::Scalar& foreground,
                           int textHeight, int thickness, int lineType)
    : background(background), foreground(foreground), textHeight(textHeight), thickness(thickness), lineType(lineType) {
    KOR_ASSERT((width > 0) && (height > 0));
    font = LoadFont(regularFonts);
    boldFont = LoadFont(boldFonts);
    image = cv::Mat(height, width, CV_8UC3, background);
    AddLogo();
    // The band is cut at the picture's lower edge: a height of 200 leaves it 14 rows, and 186 or
    // less leaves it empty.
    if (height > messageTop) {
        messageArea = image(cv::Rect(0, messageTop, width, std::min(height - messageTop, messageHeight)));
    }
}

SplashScreen::~SplashScreen() = default;

void SplashScreen::ClearMessage() {
    messageArea.setTo(background);
}

void SplashScreen::AddLogo() {
    const cv::Mat encoded(1, static_cast<int>(sizeof logo_png), CV_8UC1, const_cast<unsigned char*>(logo_png));
    const cv::Mat logo = cv::imdecode(encoded, cv::IMREAD_UNCHANGED);
    // Blending needs the fourth channel, alpha. A failed decode gives an empty image, which does
    // not pass either.
    KOR_ASSERT(logo.type() == CV_8UC4);
    const int width = std::min(logo.cols, image.cols);
    // A logo wider than the picture is cropped evenly on both sides: one of 400 columns starts at
    // its column 50 in a picture of 300, and at the picture's column 200 in one of 800.
    const int sourceX = (logo.cols - width) / 2;
    const int targetX = (image.cols - width) / 2;
    // Rows past the lower edge are left out: a logo of 100 rows would end at row 169, so a picture
    // of 120 rows takes 50 of them, and one under 70 takes none.
    const int height = logo.rows + logoTop - 1 < image.rows ? logo.rows : std::max(image.rows - logoTop, 0);
    for (int y = 0; y < height; ++y) {
        const auto* source = logo.ptr<cv::Vec4b>(y) + sourceX;
        auto* target = image.ptr<cv::Vec3b>(logoTop + y) + targetX;
        for (int x = 0; x < width; ++x) {
            const float alpha = static_cast<float>(source[x][3]) / 255.0f;
            for (int channel = 0; channel < 3; ++channel) {
                // Alpha 128 weighs the logo at about a half: 200 over a background of 40 gives
                // 120.
                target[x][channel] = cv::saturate_cast<uchar>(static_cast<float>(source[x][channel]) * alpha +
                                                              static_cast<float>(target[x][channel]) * (1.0f - alpha));
            }
        }
    }
}

void SplashScreen::PrintMessage(const std::string& header, const std::string& body) {
    ClearMessage();
    KOR_ASSERT(!header.empty() && !body.empty());
    // Without a band there is nowhere to draw, and no width to wrap to.
    if (messageArea.empty()) {
        return;
    }
    const int width = messageArea.cols;
    const cv::Rect headerRectangle =
        DrawParagraph(messageArea, WrapText(header, width, boldFont, textHeight, thickness), foreground, boldFont,
                      {0, messageArea.rows / 2}, JustificationText::Center, textHeight, -1, cv::LINE_AA);
    // Leaves a gap of 10 below the header and one text height for the body's first line: with a
    // text height of 20, a header rectangle ending at 35 puts the baseline at 65.
    const int bodyBaseline = textHeight + headerRectangle.y + headerRectangle.height + 10;
    DrawParagraph(messageArea, WrapText(body, width, font, textHeight, thickness), foreground, font, {0, bodyBaseline},
                  JustificationText::Center, textHeight, -1, cv::LINE_AA);
}

} // namespace Kor::Sorn
