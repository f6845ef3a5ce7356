/*
 * Measures, places, draws and wraps text through OpenCV's FreeType module, and adds rectangle
 * arithmetic and a parabola fit. Text sizes come from Measure, so wrapping, placement and the
 * returned rectangles agree when font, height and thickness are the same. DrawParagraph does not
 * wrap: a caller passes its text through WrapText first and hands over the resulting lines. The
 * functions keep no state between calls.
 */
#include "Kor/Core/OpenCV.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/freetype.hpp>

#include "Kor/Core/Exception.h"

namespace Kor {

namespace {

// Height and baseline stay separate: a box is as high as their sum, but DrawText places its top
// above the origin by the height alone.
struct TextSize {
    int width;
    int height;
    int baseline;
};

TextSize Measure(const std::string& text, const Font& font, int fontHeight, int thickness) {
    int baseline = 0;
    const cv::Size size = font->getTextSize(text, fontHeight, thickness, &baseline);
    return {size.width, size.height, baseline};
}

// The C library's white space, for bytes of any value (UTF-8 lead and continuation bytes are
// never white space).
bool IsWhitespace(char character) {
    // Plain char may be signed, which would make bytes from 0x80 up negative. The range from \t to
    // \r also covers newline, vertical tab and form feed.
    const unsigned char byte = static_cast<unsigned char>(character);
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// Bytes of the UTF-8 character at position; a damaged sequence counts byte by byte.
std::size_t CharacterLength(const std::string& text, std::size_t position) {
    const unsigned char lead = static_cast<unsigned char>(text[position]);
    std::size_t length = 1;
    // The lead byte gives the length: 0xe4 announces three bytes. Values from 0xf8 up fall into
    // the second branch and count as one.
    if (lead >= 0xf0 && lead <= 0xf7) {
        length = 4;
    } else if (lead >= 0xe0) {
        length = lead <= 0xef ? 3 : 1;
    } else if (lead >= 0xc0) {
        length = 2;
    }
    // A sequence cut off by the end of the text, or lacking a continuation byte (10xxxxxx) below,
    // counts as one byte, so a caller stepping by the result never passes the end.
    if (position + length > text.size()) {
        return 1;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((static_cast<unsigned char>(text[position + i]) & 0xc0) != 0x80) {
            return 1;
        }
    }
    return length;
}

// Also true for an empty line, which WrapText relies on to avoid pushing one before a word.
bool IsBlank(const std::string& line) {
    return std::all_of(line.begin(), line.end(), IsWhitespace);
}

// A line that is just one blank does not qualify, so erasing the blank never empties a line.
bool StartsWithOneBlank(const std::string& line) {
    return line.size() >= 2 && IsWhitespace(line[0]) && !IsWhitespace(line[1]);
}

// A break leaves one blank at most, on one side of it.
void TidyBreaks(std::vector<std::string>& lines) {
    // Each line is seen first as next and then as previous, so it can lose a blank at both ends:
    // "ab", " cd ", "ef" becomes "ab", "cd", "ef". Breaks made by a newline are treated like those
    // made by wrapping.
    for (std::size_t k = 1; k < lines.size(); ++k) {
        std::string& previous = lines[k - 1];
        std::string& next = lines[k];
        if (previous.size() >= 2 && IsWhitespace(previous.back())) {
            const bool oneTrailingBlank = !IsWhitespace(previous[previous.size() - 2]);
            if (oneTrailingBlank) {
                if (!StartsWithOneBlank(next)) {
                    previous.pop_back();
                }
            } else if (StartsWithOneBlank(next)) {
                next.erase(0, 1);
            }
        } else if (StartsWithOneBlank(next)) {
            next.erase(0, 1);
        }
    }
}

} // namespace

cv::Rect GetTextPosition(const std::string& text, int width, int y, JustificationText justification,
                         const Font& font, int fontHeight, int thickness) {
    KOR_ASSERT(font != nullptr);
    const TextSize size = Measure(text, font, fontHeight, thickness);
    int x = 0;
    if (justification == JustificationText::Center) {
        // The added 1 rounds an odd remainder up: a text 41 wide in a band of 100 starts at 30. A
        // text wider than the band can get a negative x.
        x = (width - size.width + 1) / 2;
    } else if (justification == JustificationText::Right) {
        x = width - size.width;
    }
    return {x, y, size.width, size.height + size.baseline};
}

cv::Rect DrawText(cv::Mat& image, const std::string& text, const cv::Scalar& colour,
                  const Font& font, const cv::Point& origin, int fontHeight, int thickness,
                  int lineType) {
    if (image.empty() || text.empty()) {
        return {0, 0, 0, 0};
    }
    KOR_ASSERT(font != nullptr);
    const TextSize size = Measure(text, font, fontHeight, thickness);
    font->putText(image, text, origin, fontHeight, colour, thickness, lineType, true);
    // The origin lies on the baseline, so the box starts above it. With origin.y 50, height 20 and
    // baseline 5 it covers y from 30 to 55.
    return {origin.x, origin.y - size.height, size.width, size.height + size.baseline};
}

cv::Rect DrawParagraph(cv::Mat& image, const std::vector<std::string>& lines,
                       const cv::Scalar& colour, const Font& font, const cv::Point& origin,
                       JustificationText justification, int fontHeight, int thickness,
                       int lineType) {
    if (lines.empty()) {
        return {origin.x, origin.y, 0, 0};
    }
    const cv::Rect seed =
        GetTextPosition(lines[0], image.cols, origin.y, justification, font, fontHeight, thickness);
    int minX = seed.x;
    int minY = seed.y;
    int maxWidth = seed.width;
    int totalHeight = 0;
    if (image.empty()) {
        return {minX, minY, maxWidth, 0};
    }
    int y = origin.y;
    for (const std::string& line : lines) {
        const cv::Rect position =
            GetTextPosition(line, image.cols, y, justification, font, fontHeight, thickness);
        // Centred lines keep this x, which is relative to the image; the other two justifications
        // are relative to origin.x.
        int x = position.x;
        if (justification == JustificationText::Left) {
            x = origin.x;
        } else if (justification == JustificationText::Right) {
            x = origin.x - position.width;
        }
        const cv::Rect drawn =
            DrawText(image, line, colour, font, {x, y}, fontHeight, thickness, lineType);
        // The next baseline follows by text height plus baseline offset: a line measuring 20 + 5
        // moves it down by 25.
        y += drawn.height;
        totalHeight += drawn.height;
        minX = std::min(minX, drawn.x);
        minY = std::min(minY, drawn.y);
        maxWidth = std::max(maxWidth, drawn.width);
    }
    return {minX, minY, maxWidth, totalHeight};
}

std::vector<std::string> WrapText(const std::string& text, int maxWidth, const Font& font,
                                  int fontHeight, int thickness) {
    KOR_ASSERT(font != nullptr);
    std::vector<std::string> lines;
    const auto fits = [&](const std::string& line) {
        return Measure(line, font, fontHeight, thickness).width <= maxWidth;
    };
    // The line being built; it is pushed only when a break is found or the text ends. With 10
    // pixels per character and maxWidth 50, "aa bb cc" grows to "aa bb", the next blank no longer
    // fits and starts a new line, which becomes " cc". TidyBreaks then removes that blank, giving
    // "aa bb" and "cc".
    std::string line;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '\n') {
            lines.push_back(line);
            line.clear();
            // A final newline opens an empty last line, "a\n" giving "a" and "". The check after
            // the loop would drop it, since it pushes only a line with content.
            if (i + 1 == text.size()) {
                lines.emplace_back();
            }
            ++i;
        } else if (IsWhitespace(text[i])) {
            // Any white space other than a newline, tabs included, becomes a plain blank.
            line += ' ';
            if (!fits(line)) {
                line.pop_back();
                lines.push_back(line);
                line = " ";
            }
            ++i;
        } else {
            std::size_t end = i;
            while (end < text.size() && !IsWhitespace(text[end])) {
                ++end;
            }
            const std::string word = text.substr(i, end - i);
            // Blanks carried over a break never make a line of their own.
            if (fits(word)) {
                // Tried on the current line first; if too wide, the word is taken off again and
                // starts the next line whole.
                line += word;
                if (!fits(line)) {
                    line.erase(line.size() - word.size());
                    if (!IsBlank(line)) {
                        lines.push_back(line);
                    }
                    line = word;
                }
            } else {
                // A word too wide for any line begins right after the text already on the current
                // one. Blanks alone are dropped first, except on the first line, where they are
                // the text's own indentation.
                if (IsBlank(line) && !lines.empty()) {
                    line.clear();
                }
                for (std::size_t j = 0; j < word.size();) {
                    const std::string character = word.substr(j, CharacterLength(word, j));
                    line += character;
                    if (!fits(line)) {
                        line.erase(line.size() - character.size());
                        lines.push_back(line);
                        line = character;
                    }
                    // At least one byte is consumed each time, and a character is placed even when
                    // it is wider than maxWidth by itself, so the loop ends.
                    j += character.size();
                }
            }
            i = end;
        }
    }
    if (!line.empty()) {
        lines.push_back(line);
    }
    // Runs last because it needs the finished lines on both sides of each break.
    TidyBreaks(lines);
    return lines;
}

std::vector<std::string> WrapText(const std::vector<std::string>& texts, int maxWidth,
                                  const Font& font, int fontHeight, int thickness) {
    std::vector<std::string> lines;
    for (const std::string& text : texts) {
        // Wrapped separately, so no line joins two texts and blanks where they meet stay. An empty
        // text adds no line.
        std::vector<std::string> wrapped = WrapText(text, maxWidth, font, fontHeight, thickness);
        lines.insert(lines.end(), std::make_move_iterator(wrapped.begin()),
                     std::make_move_iterator(wrapped.end()));
    }
    return lines;
}

cv::Rect RectangleIntersection(const cv::Rect& a, const cv::Rect& b) {
    KOR_ASSERT(a.width >= 0 && a.height >= 0 && b.width >= 0 && b.height >= 0);
    const int x = std::max(a.x, b.x);
    const int y = std::max(a.y, b.y);
    // Spans 0 to 10 and 6 to 16 give x 6 and width 4. Without overlap the difference is negative
    // and becomes 0, while x and y still hold the larger starts.
    const int width = std::max(0, std::min(a.x + a.width, b.x + b.width) - x);
    const int height = std::max(0, std::min(a.y + a.height, b.y + b.height) - y);
    return {x, y, width, height};
}

cv::Rect ClampRectangle(const cv::Rect& rect, const cv::Rect& outer) {
    KOR_ASSERT((outer.width >= 0) && (outer.height >= 0));
    // The size must be limited before the position: otherwise the upper bounds below could fall
    // under the lower ones, which std::clamp does not allow. A rectangle at x 90 of width 30 in an
    // outer span of 0 to 100 keeps its width and moves to 70.
    const int width = std::clamp(rect.width, 0, outer.width);
    const int height = std::clamp(rect.height, 0, outer.height);
    const int x = std::clamp(rect.x, outer.x, outer.x + outer.width - width);
    const int y = std::clamp(rect.y, outer.y, outer.y + outer.height - height);
    return {x, y, width, height};
}

cv::Vec3d FitQuadratic(const std::vector<cv::Vec2d>& points) {
    if (points.size() < 3) {
        KOR_THROW("Cannot fit quadratic function.  There must be at least three points.");
    }
    // The normal equations are formed in u = (x - centre) / scale, so that the determinant test
    // means the same at any scale of x; the coefficients are mapped back to x at the end.
    double minimum = points[0][0];
    double maximum = points[0][0];
    for (const cv::Vec2d& point : points) {
        minimum = std::min(minimum, point[0]);
        maximum = std::max(maximum, point[0]);
    }
    // Maps the x range onto -1 to 1: for x from 10 to 30, centre is 20, scale is 10, and x = 10
    // becomes u = -1.
    const double centre = 0.5 * (minimum + maximum);
    const double scale = 0.5 * (maximum - minimum);
    // Equal x values give scale 0. The negated comparison also catches NaN.
    if (!(scale > 0.0) || !std::isfinite(scale)) {
        KOR_THROW("Cannot fit quadratic function.  The linear system is not invertible.");
    }
    double n = 0, su = 0, su2 = 0, su3 = 0, su4 = 0, sy = 0, suy = 0, su2y = 0;
    for (const cv::Vec2d& point : points) {
        const double u = (point[0] - centre) / scale;
        const double y = point[1];
        n += 1;
        su += u;
        su2 += u * u;
        su3 += u * u * u;
        su4 += u * u * u * u;
        sy += y;
        suy += u * y;
        su2y += u * u * y;
    }
    const cv::Matx33d matrix(su4, su3, su2, su3, su2, su, su2, su, n);
    const cv::Vec3d right(su2y, suy, sy);
    // Expanded along the first row. For u = -1, 0, 1 it is 6 * 2 - 0 - 4 * 2 = 4. Points at only
    // two distinct x pass the scale test but give 0 here, as for u = -1, -1, 1.
    const double determinant = (su2 * n - su * su) * su4 - (n * su3 - su * su2) * su3 +
                               (su * su3 - su2 * su2) * su2;
    if (!(std::abs(determinant) >= 1.1920928955078125e-7)) {
        KOR_THROW("Cannot fit quadratic function.  The linear system is not invertible.");
    }
    // Cholesky decomposition needs a positive definite matrix, so a negative determinant takes the
    // eigenvalue route.
    const cv::Matx33d inverse =
        matrix.inv(determinant > 0 ? cv::DECOMP_CHOLESKY : cv::DECOMP_EIG);
    const cv::Vec3d inU = inverse * right;
    // y = A u² + B u + C with u = (x - m) / s.
    const double A = inU[0], B = inU[1], C = inU[2];
    // Found by substituting u and collecting powers of x. With centre 20, scale 10 and y = u², the
    // result is a = 0.01, b = -0.4, c = 4, which at x = 10 gives 1 - 4 + 4 = 1, the same as u =
    // -1.
    const double a = A / (scale * scale);
    const double b = B / scale - 2.0 * A * centre / (scale * scale);
    const double c = A * centre * centre / (scale * scale) - B * centre / scale + C;
    return {a, b, c};
}

} // namespace Kor
