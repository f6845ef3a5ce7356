#pragma once

// Text drawing with TrueType fonts, rectangle helpers and a least-squares parabola fit.

#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace cv::freetype {
class FreeType2;
}

namespace Kor {

using Font = cv::Ptr<cv::freetype::FreeType2>;

// Horizontal placement of a line of text; other values place it like Left.
enum class JustificationText : int { Left = 0, Center = 1, Right = 2 };

// Where text of this font goes in a band of the given width: x from the justification, y as
// given, and the measured width and height (text height plus baseline offset).
cv::Rect GetTextPosition(const std::string& text, int width, int y, JustificationText justification,
                         const Font& font, int fontHeight, int thickness);

// Draws one line with its baseline's left end at origin; returns the rectangle it covers.
// Empty images and texts draw nothing and give the zero rectangle.
cv::Rect DrawText(cv::Mat& image, const std::string& text, const cv::Scalar& colour,
                  const Font& font, const cv::Point& origin, int fontHeight, int thickness,
                  int lineType);

// Draws the lines one below the other, the first baseline at origin.y. Centred lines are
// centred in the whole image width; right-justified lines end at origin.x.
cv::Rect DrawParagraph(cv::Mat& image, const std::vector<std::string>& lines,
                       const cv::Scalar& colour, const Font& font, const cv::Point& origin,
                       JustificationText justification, int fontHeight, int thickness,
                       int lineType);

// Cuts UTF-8 text into lines at newlines and wraps it at white space so that every line
// measures at most maxWidth; words wider than that are split between characters, never inside
// one (texts in Chinese or Japanese have no blanks at all).
std::vector<std::string> WrapText(const std::string& text, int maxWidth, const Font& font,
                                  int fontHeight, int thickness);
std::vector<std::string> WrapText(const std::vector<std::string>& texts, int maxWidth,
                                  const Font& font, int fontHeight, int thickness);

cv::Rect RectangleIntersection(const cv::Rect& a, const cv::Rect& b);

// The rectangle shrunk to fit into outer, then moved inside it.
cv::Rect ClampRectangle(const cv::Rect& rect, const cv::Rect& outer);

// Coefficients (a, b, c) of the least-squares parabola y = a x² + b x + c through the points.
cv::Vec3d FitQuadratic(const std::vector<cv::Vec2d>& points);

} // namespace Kor
