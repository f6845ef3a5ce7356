/*
 * Checks line wrapping, text placement and drawing with real FreeType fonts. The limits for
 * wrapping and placement come from measuring text with the font that is then used, so those
 * expectations depend on the order of the measurements rather than on fixed pixel widths. Split
 * words are checked by properties of the resulting lines, drawn text by counting lit pixels, and
 * one paragraph by comparison with a stored image. The fixture loads its font before each test
 * body runs, and a font that failed to load stays empty, so a body has to test it before
 * measuring.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/OpenCV.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Testing::ThrownMessage;

using Kor::JustificationText;

constexpr const char* dejaVuSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* notoSansCjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
constexpr int fontHeight = 20;
// OpenCV's FreeType module fills the glyphs when the thickness is negative; a positive value would
// draw outlines.
constexpr int filled = -1;
// This is the value of cv::LINE_AA. Edge pixels get intermediate shades, which is why the pixel
// checks leave a margin of a pixel or two.
constexpr int antiAliased = 16;

// Returns an empty pointer when the file is missing. ADD_FAILURE marks the test as failed but does
// not stop it, and a fatal ASSERT cannot be used in a function that returns a value, so callers
// that go on to use the font must check it themselves.
Kor::Font LoadFont(const char* path) {
    if (!std::filesystem::exists(path)) {
        ADD_FAILURE() << path << " is missing; scripts/install-dependencies.sh installs it.";
        return {};
    }
    Kor::Font font = cv::freetype::createFreeType2();
    font->loadFontData(path, 0);
    return font;
}

class TextDrawing : public ::testing::Test {
protected:
    // Measures with the same font, height and thickness that Wrap passes on, so a limit taken from
    // here matches what the wrapping sees to the pixel.
    int Width(const std::string& text) const {
        int baseline = 0;
        return font->getTextSize(text, fontHeight, filled, &baseline).width;
    }
    std::vector<std::string> Wrap(const std::string& text, int maxWidth) const {
        return Kor::WrapText(text, maxWidth, font, fontHeight, filled);
    }

    // GoogleTest builds a new fixture for each test, so each test gets a freshly loaded font.
    Kor::Font font = LoadFont(dejaVuSans);
};

TEST_F(TextDrawing, WrapTextTable) {
    // Has to come before the table, because Width dereferences the font while the cases are being
    // built.
    ASSERT_FALSE(font.empty());
    using Lines = std::vector<std::string>;
    struct Case {
        std::string text;
        int maxWidth;
        Lines expected;
    };
    const int wide = 10000;
    const Case cases[] = {
        {"", wide, {}},
        {"abc", wide, {"abc"}},
        {"abc\n", wide, {"abc", ""}},
        {"\n", wide, {"", ""}},
        {"a\n\nb", wide, {"a", "", "b"}},
        {"hello\tworld", wide, {"hello world"}},
        // A line exactly as wide as the limit still fits.
        {"hello world", Width("hello world"), {"hello world"}},
        {"hello world", Width("hello world") - 1, {"hello", "world"}},
        {"one two three", Width("one two"), {"one two", "three"}},
        // The blank after a full line is dropped, not left as a line of its own.
        {"one two three", Width("one"), {"one", "two", "thr", "ee"}},
        {"one two", Width("one"), {"one", "two"}},
        // A word wider than the limit is split between characters, each line as full as fits.
        {"abcdefgh", Width("abcd"), {"abcd", "efgh"}},
        // The split starts on the current line.
        {"xx abcdefgh", Width("abcd"), {"xx a", "bcde", "fgh"}},
        {"a  b", Width("a "), {"a", "b"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Wrap(c.text, c.maxWidth), c.expected) << "\"" << c.text << "\" in " << c.maxWidth;
    }
    // The overload for several texts wraps each entry by itself and joins the results in order.
    // The limit is one pixel short of "hello world", so only that entry is split: two entries give
    // three lines.
    EXPECT_EQ(Kor::WrapText(std::vector<std::string>{"abc", "hello world"}, Width("hello world") - 1,
                            font, fontHeight, filled),
              (Lines{"abc", "hello", "world"}));
    EXPECT_EQ(ThrownMessage([] { Kor::WrapText("abc", 100, Kor::Font(), 20, -1); }),
              "Assertion failed: font != nullptr");
}

// Looks at the byte structure only: the lead byte gives the length, and the bytes after it must be
// continuation bytes. For "ß", 0xC3 0x9F, the lead is below 0xE0, so two bytes are expected and
// 0x9F passes as the second.
bool IsValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        // A continuation byte in lead position means the text starts inside a character; a length
        // past the end means it stops inside one. The second test also keeps the loop below within
        // the string.
        if ((lead >= 0x80 && lead < 0xc0) || i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Checks lines cut from a text without blanks: whole characters, nothing lost, each line within
// the width, and no line could have taken the next character.
void ExpectFullLinesOfWholeCharacters(const std::vector<std::string>& lines, const std::string& text,
                                      int maxWidth, const Kor::Font& font) {
    const auto width = [&](const std::string& line) {
        int baseline = 0;
        return font->getTextSize(line, fontHeight, filled, &baseline).width;
    };
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_TRUE(IsValidUtf8(lines[i])) << i;
        EXPECT_LE(width(lines[i]), maxWidth) << lines[i];
        // The last line is exempt, since it holds whatever is left and may be short.
        if (i + 1 < lines.size()) {
            const std::string next = lines[i + 1];
            // Finds the bytes of the next line's first character by stepping over continuation
            // bytes: 3 for "准", 1 for an ASCII letter. Appending a single byte instead would
            // measure a broken character.
            std::size_t length = 1;
            while (length < next.size() && (static_cast<unsigned char>(next[length]) & 0xc0) == 0x80) {
                ++length;
            }
            EXPECT_GT(width(lines[i] + next.substr(0, length)), maxWidth) << lines[i];
        }
        joined += lines[i];
    }
    // Comparing the joined text catches characters that were lost, repeated or reordered at a cut,
    // which the checks on single lines would not notice.
    EXPECT_EQ(joined, text);
}

TEST_F(TextDrawing, CjkAndAccentedWordsAreSplitBetweenCharacters) {
    const Kor::Font cjk = LoadFont(notoSansCjk);
    ASSERT_FALSE(cjk.empty());
    const std::string chinese = "扫描仪已准备就绪请稍候片刻";
    const std::string japanese = "スキャナーの準備ができました";
    for (const std::string& text : {chinese, japanese}) {
        int baseline = 0;
        // The limit is the width of four Chinese characters. The texts have 13 and 14 characters,
        // so neither can fit on one or two lines, and the count below confirms that splitting took
        // place.
        const int maxWidth = cjk->getTextSize("扫描仪已", fontHeight, filled, &baseline).width;
        const std::vector<std::string> lines = Kor::WrapText(text, maxWidth, cjk, fontHeight, filled);
        EXPECT_GE(lines.size(), 3u);
        ExpectFullLinesOfWholeCharacters(lines, text, maxWidth, cjk);
    }
    const std::string accented = "Größenänderungsüberprüfung";
    ExpectFullLinesOfWholeCharacters(Wrap(accented, Width("Größen")), accented, Width("Größen"), font);
}

TEST_F(TextDrawing, TextPositionFollowsTheJustification) {
    const std::string text = "Position";
    const int width = Width(text);
    struct Case {
        int bandWidth;
        JustificationText justification;
        int x;
    };
    // The spare width is 201 in the first four cases. Centering rounds up, (201 + 1) / 2 = 101,
    // right justification uses all 201, and a value outside the enumeration is placed like Left.
    // In the last case the text is 50 wider than the band, so x becomes negative.
    const Case cases[] = {
        {width + 201, JustificationText::Center, 101},
        {width + 201, JustificationText::Right, 201},
        {width + 201, JustificationText::Left, 0},
        {width + 201, static_cast<JustificationText>(7), 0},
        // (-50 + 1) / 2 truncates toward zero.
        {width - 50, JustificationText::Center, -24},
    };
    for (const Case& c : cases) {
        const cv::Rect position =
            Kor::GetTextPosition(text, c.bandWidth, 33, c.justification, font, fontHeight, filled);
        EXPECT_EQ(position.x, c.x) << static_cast<int>(c.justification);
        EXPECT_EQ(position.y, 33);
        EXPECT_EQ(position.width, width);
        EXPECT_GT(position.height, 0);
    }
    EXPECT_EQ(ThrownMessage([] {
                  Kor::GetTextPosition("x", 10, 0, JustificationText::Left, Kor::Font(), 20, -1);
              }),
              "Assertion failed: font != nullptr");
}

TEST_F(TextDrawing, DrawTextCoversTheMeasuredRectangle) {
    cv::Mat image(60, 200, CV_8UC3, cv::Scalar::all(0));
    // An empty text returns before the font is looked at, so even a null font raises nothing here.
    // The empty image below takes the same early way out.
    EXPECT_EQ(Kor::DrawText(image, "", cv::Scalar::all(255), Kor::Font(), {10, 40}, 20, -1, 16),
              cv::Rect());
    cv::Mat empty;
    EXPECT_EQ(Kor::DrawText(empty, "x", cv::Scalar::all(255), Kor::Font(), {10, 40}, 20, -1, 16),
              cv::Rect());
    // countNonZero accepts a single channel only, so reshape(1) presents the three color channels
    // as one wider row of values without copying.
    EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);
    EXPECT_EQ(ThrownMessage([&] {
                  Kor::DrawText(image, "x", cv::Scalar::all(255), Kor::Font(), {10, 40}, 20, -1, 16);
              }),
              "Assertion failed: font != nullptr");

    const cv::Rect drawn =
        Kor::DrawText(image, "Ready", cv::Scalar::all(255), font, {10, 40}, fontHeight, filled, antiAliased);
    int baseline = 0;
    const cv::Size size = font->getTextSize("Ready", fontHeight, filled, &baseline);
    // The origin is the left end of the baseline, not a corner. The rectangle therefore starts one
    // text height above y = 40 and reaches below it by the baseline depth.
    EXPECT_EQ(drawn, cv::Rect(10, 40 - size.height, size.width, size.height + baseline));
    // Every lit pixel lies inside the returned rectangle, give or take anti-aliasing.
    cv::Mat outside = image.clone();
    // Blacks out the rectangle, widened by two pixels on each side, in the copy; anything still
    // lit was drawn outside. The original stays intact for the last check, which makes sure that
    // something was drawn at all.
    outside(cv::Rect(drawn.x - 2, drawn.y - 2, drawn.width + 4, drawn.height + 4)).setTo(cv::Scalar::all(0));
    EXPECT_EQ(cv::countNonZero(outside.reshape(1)), 0);
    EXPECT_GT(cv::countNonZero(image.reshape(1)), 0);
}

TEST_F(TextDrawing, ParagraphMatchesTheReferenceImage) {
    cv::Mat image(120, 320, CV_8UC3, cv::Scalar(40, 20, 0));
    const std::vector<std::string> lines{"Calibration complete", "", "Scanner ready"};
    const cv::Rect area = Kor::DrawParagraph(image, lines, cv::Scalar(255, 255, 255), font, {0, 40},
                                             JustificationText::Center, fontHeight, filled, antiAliased);
    // Just the sizes of these two rectangles are used below, so both can be asked for at the same
    // y.
    const cv::Rect first = Kor::GetTextPosition(lines[0], 320, 40, JustificationText::Center, font,
                                                fontHeight, filled);
    const cv::Rect last = Kor::GetTextPosition(lines[2], 320, 40, JustificationText::Center, font,
                                               fontHeight, filled);
    // The empty line takes no height, and its zero rectangle pulls the corner to the origin.
    EXPECT_EQ(area, cv::Rect(0, 0, first.width, first.height + last.height));

    const std::string reference = KOR_TEST_SOURCE_DIR "/Kor/Core/Data/Paragraph.png";
    // With this variable set, the drawn image replaces the reference in the source tree before it
    // is read back. Such a run compares the image with itself, so the new file has to be looked at
    // by eye.
    if (std::getenv("KOR_UPDATE_REFERENCE_IMAGES") != nullptr) {
        cv::imwrite(reference, image);
    }
    const cv::Mat expected = cv::imread(reference, cv::IMREAD_COLOR);
    // imread reports a missing or unreadable file by an empty matrix, not by an exception. This
    // check and the size check must stop the test first, because absdiff needs matrices of equal
    // size.
    ASSERT_FALSE(expected.empty()) << reference;
    ASSERT_EQ(expected.size(), image.size());
    cv::Mat difference;
    cv::absdiff(image, expected, difference);
    // Small rasteriser differences between FreeType builds are tolerated, moved or missing text is not.
    EXPECT_LT(cv::mean(difference)[0] + cv::mean(difference)[1] + cv::mean(difference)[2], 3.0);
}

TEST_F(TextDrawing, ParagraphEdgeCases) {
    cv::Mat image(100, 300, CV_8UC3, cv::Scalar::all(0));
    const cv::Rect none = Kor::DrawParagraph(image, {}, cv::Scalar::all(255), font, {5, 50},
                                             JustificationText::Center, fontHeight, filled, antiAliased);
    EXPECT_EQ(none.height, 0);
    EXPECT_EQ(cv::countNonZero(image.reshape(1)), 0);

    // Left justification draws at origin.x, but the result starts from the band's left edge.
    const cv::Rect left = Kor::DrawParagraph(image, {"Left"}, cv::Scalar::all(255), font, {50, 50},
                                             JustificationText::Left, fontHeight, filled, antiAliased);
    EXPECT_EQ(left.x, 0);
    // Covers columns 0 to 48, leaving column 49 free for a soft edge just left of the origin.
    EXPECT_EQ(cv::countNonZero(image(cv::Rect(0, 0, 49, 100)).reshape(1)), 0);

    // Right-justified lines end at origin.x.
    image.setTo(cv::Scalar::all(0));
    Kor::DrawParagraph(image, {"Right"}, cv::Scalar::all(255), font, {200, 50},
                       JustificationText::Right, fontHeight, filled, antiAliased);
    // Columns from 202 on must stay black, which allows two columns of soft edge past x = 200. The
    // next check wants lit pixels in columns 150 to 201, so a line that was never drawn cannot
    // pass.
    EXPECT_EQ(cv::countNonZero(image(cv::Rect(202, 0, 98, 100)).reshape(1)), 0);
    EXPECT_GT(cv::countNonZero(image(cv::Rect(150, 0, 52, 100)).reshape(1)), 0);

    cv::Mat empty;
    const cv::Rect onEmpty = Kor::DrawParagraph(empty, {"Text"}, cv::Scalar::all(255), font, {0, 50},
                                                JustificationText::Center, fontHeight, filled, antiAliased);
    // An image without pixels gives a result of no height that still carries the y of the origin.
    EXPECT_EQ(onEmpty.height, 0);
    EXPECT_EQ(onEmpty.y, 50);
}

} // namespace
