/*
 * Turns a board size, lengths and margins into an OpenCV ChArUco board, and the resulting card
 * into outline coordinates, an image or JSON. The size gives a marker count, and the count and
 * offset select a dictionary. The constructor that takes a size delegates to the one that takes a
 * dictionary, so the checks on size, lengths and margins hold for both. Size and lengths are not
 * stored twice but read back from the board, with zeros when there is none. Reading JSON ends in
 * the same constructor and so obeys the same limits.
 */
#include "Kor/Calibration/Card.h"

#include <cmath>
#include <cstdint>

#include <opencv2/aruco/charuco.hpp>

#include "Kor/Calibration/Internal/JsonValues.h"
#include "Kor/Core/Exception.h"

namespace Kor::Calibration {
namespace {

constexpr std::int64_t largestMarkerCount = 1000;

// Picks the smallest dictionary that fits, since fewer candidate patterns are harder to confuse:
// 50 markers still take the first, 51 take the next, and 251 already need the one of 1000.
cv::aruco::PREDEFINED_DICTIONARY_NAME DictionaryFor(std::int64_t markers) {
    if (markers <= 50) {
        return cv::aruco::DICT_4X4_50;
    }
    if (markers <= 100) {
        return cv::aruco::DICT_4X4_100;
    }
    if (markers <= 250) {
        return cv::aruco::DICT_4X4_250;
    }
    if (markers <= largestMarkerCount) {
        return cv::aruco::DICT_4X4_1000;
    }
    KOR_THROW("More than 1000 aruco markers is not supported.");
}

// Keeps the rows from first up to but not including end. Ids in the result count from zero again:
// row 40 of the source becomes id 0. Marker size and correction bits carry over from the source.
// An empty range (first equal to end) is accepted.
cv::Ptr<cv::aruco::Dictionary> DictionarySubset(const cv::Ptr<cv::aruco::Dictionary>& dictionary, int first,
                                                int end) {
    const int size = dictionary->bytesList.rows;
    if (first < 0 || end > size || end < first) {
        KOR_THROW("Cannot create subset of dictionary of size " + std::to_string(size) + " with the range [" +
                  std::to_string(first) + ", " + std::to_string(end) + "].");
    }
    return CreateDictionary(dictionary->bytesList.rowRange(first, end), dictionary->markerSize,
                            dictionary->maxCorrectionBits);
}

// Width × height / 2 in 64 bits, so that no size can wrap around into a small marker count.
std::int64_t MarkerCount(const cv::Size& size) {
    // Rounding down is right for an odd number of squares, where the black ones outnumber the
    // white by one: 5 × 7 squares give 35 / 2 = 17 markers.
    return static_cast<std::int64_t>(size.width) * size.height / 2;
}

// Without a positive offset the whole predefined dictionary is returned, not trimmed to the count.
// With one, the dictionary must reach the last marker used: 17 markers from offset 40 end at 57,
// so rows 40 to 56 of the 100-marker dictionary are taken.
cv::Ptr<cv::aruco::Dictionary> DictionaryOfSize(std::int64_t markerCount, int markerOffset) {
    if (markerOffset <= 0) {
        return cv::aruco::getPredefinedDictionary(DictionaryFor(markerCount));
    }
    const std::int64_t end = markerCount + markerOffset;
    const auto predefined = cv::aruco::getPredefinedDictionary(DictionaryFor(end));
    // Narrowing end to int loses nothing, because DictionaryFor has already thrown for an end
    // above 1000.
    return DictionarySubset(predefined, markerOffset, static_cast<int>(end));
}

} // namespace

cv::Ptr<cv::aruco::Dictionary> PredefinedDictionary(int markerCount, int markerOffset) {
    return DictionaryOfSize(markerCount, markerOffset);
}

// Each row of bytesList is one marker, and its row index is the id that detection reports.
cv::Ptr<cv::aruco::Dictionary> CreateDictionary(const cv::Mat& bytesList, int markerSize, int maxCorrectionBits) {
    return cv::makePtr<cv::aruco::Dictionary>(bytesList, markerSize, maxCorrectionBits);
}

// OpenCV's defaults; corner detection falls back on them when the caller passes null parameters.
cv::Ptr<cv::aruco::DetectorParameters> CreateDetectorParameters() {
    return cv::aruco::DetectorParameters::create();
}

Card::Card(const cv::Size& size, float squareLength, float markerLength, float leftMargin, float rightMargin,
           float topMargin, float bottomMargin, int markerOffset)
    : Card(DictionaryOfSize(MarkerCount(size), markerOffset), size, squareLength, markerLength, leftMargin,
           rightMargin, topMargin, bottomMargin) {
    // A delegating constructor can't initialise members itself, so the offset is set here, once
    // the other constructor has succeeded.
    this->markerOffset = markerOffset;
}

Card::Card(const cv::Ptr<cv::aruco::Dictionary>& dictionary, const cv::Size& size, float squareLength,
           float markerLength, float leftMargin, float rightMargin, float topMargin, float bottomMargin)
    : leftMargin(leftMargin), rightMargin(rightMargin), topMargin(topMargin), bottomMargin(bottomMargin) {
    // Corners are found only where squares meet inside the board, and a board one square wide has
    // no such point; 2 × 2 squares give exactly one.
    if (size.width <= 1 || size.height <= 1) {
        KOR_THROW("The board width and height must be greater than 1.");
    }
    // A board with more markers than any dictionary holds could only come from a dictionary
    // built elsewhere; refuse it before OpenCV allocates its corners.
    if (MarkerCount(size) > largestMarkerCount) {
        KOR_THROW("More than 1000 aruco markers is not supported.");
    }
    // The negated comparison also refuses NaN, which an ordinary test for <= 0 would let through.
    if (!(squareLength > 0) || !std::isfinite(squareLength)) {
        KOR_THROW("The square length must be positive.");
    }
    // Zero or a negative value asks for the default: a square of 30 gets a marker of 15. NaN is
    // not replaced, but fails the next check.
    if (markerLength <= 0) {
        markerLength = 0.5f * squareLength;
    }
    if (!(markerLength < squareLength)) {
        KOR_THROW("The marker length must less than the square length.");
    }
    for (const float margin : {leftMargin, rightMargin, topMargin, bottomMargin}) {
        if (!(margin >= 0) || !std::isfinite(margin)) {
            KOR_THROW("The board margins must be greater or equal to zero.");
        }
    }
    board = cv::aruco::CharucoBoard::create(size.width, size.height, squareLength, markerLength, dictionary);
}

// Null is tested here and in the two length getters, so the empty card can be measured, compared
// and serialised without a board.
cv::Size Card::Size() const {
    return board ? board->getChessboardSize() : cv::Size(0, 0);
}

float Card::SquareLength() const {
    return board ? board->getSquareLength() : 0.0f;
}

float Card::MarkerLength() const {
    return board ? board->getMarkerLength() : 0.0f;
}

float Card::LeftEdge() const {
    return -leftMargin;
}

// The board's origin is its top left corner and the margins lie outside the squares: 5 squares of
// 30 with margins of 10 left and 20 right reach from -10 to 170.
float Card::RightEdge() const {
    return static_cast<float>(Size().width) * SquareLength() + rightMargin;
}

float Card::TopEdge() const {
    return -topMargin;
}

float Card::BottomEdge() const {
    return static_cast<float>(Size().height) * SquareLength() + bottomMargin;
}

// The constructors refuse smaller boards, so this chiefly tells a built card from the empty one.
bool Card::IsValid() const {
    const cv::Size size = Size();
    return size.width > 1 && size.height > 1 && SquareLength() > 0 && MarkerLength() > 0;
}

cv::Mat Card::Draw(int marginSize, int pixelsPerCell, int borderBits) const {
    if (!board) {
        KOR_THROW("Cannot detect charuco corners.  The calibration card has not been specified.");
    }
    // Sizes the image in marker cells, so that a cell spans pixelsPerCell pixels. With a square
    // twice as long as its marker, 4 × 4 markers and a border of 1, a square has 2 · (4 + 2) = 12
    // cells; at 10 pixels per cell, 5 squares take 600 pixels, plus marginSize on both sides.
    const int squareToMarker = cvRound(board->getSquareLength() / board->getMarkerLength());
    const int cellsPerSquare = squareToMarker * (board->dictionary->markerSize + 2 * borderBits);
    const cv::Size size = Size();
    const cv::Size imageSize(size.width * cellsPerSquare * pixelsPerCell + 2 * marginSize,
                             size.height * cellsPerSquare * pixelsPerCell + 2 * marginSize);
    cv::Mat image;
    board->draw(imageSize, image, marginSize, borderBits);
    return image;
}

void to_json(json& target, const Card& card) {
    if (card.Board()) {
        Kor::Internal::SetKey(target, "size", json::array({card.Size().width, card.Size().height}));
    }
    // Skipping zeros loses nothing, because from_json starts each length at zero. The empty card
    // writes no key at all.
    const auto writeLength = [&target](const char* key, float value) {
        if (value != 0) {
            Kor::Internal::SetKey(target, key, json(static_cast<double>(value)));
        }
    };
    writeLength("squareLength", card.SquareLength());
    writeLength("markerLength", card.MarkerLength());
    writeLength("leftMargin", card.LeftMargin());
    writeLength("rightMargin", card.RightMargin());
    writeLength("topMargin", card.TopMargin());
    writeLength("bottomMargin", card.BottomMargin());
    if (card.MarkerOffset() != 0) {
        Kor::Internal::SetKey(target, "markerOffset", json(card.MarkerOffset()));
    }
}

void from_json(const json& source, Card& card) {
    cv::Size size(0, 0);
    float squareLength = 0, markerLength = 0, leftMargin = 0, rightMargin = 0, topMargin = 0, bottomMargin = 0;
    int markerOffset = 0;
    if (source.is_object()) {
        if (const json* value = Kor::Internal::FindKey(source, "size")) {
            size.width = JsonChecks::ReadInteger<int>(value->at(0));
            size.height = JsonChecks::ReadInteger<int>(value->at(1));
        }
        FromJsonOptional(source, "squareLength", squareLength);
        FromJsonOptional(source, "markerLength", markerLength);
        FromJsonOptional(source, "leftMargin", leftMargin);
        FromJsonOptional(source, "rightMargin", rightMargin);
        FromJsonOptional(source, "topMargin", topMargin);
        FromJsonOptional(source, "bottomMargin", bottomMargin);
        if (const json* value = Kor::Internal::FindKey(source, "markerOffset")) {
            markerOffset = JsonChecks::ReadInteger<int>(*value);
        }
    }
    // Without a size and a square length the result is the empty card, not an error. A size of 1
    // gets past this test and makes the constructor throw; the assignment is then never reached
    // and the card keeps its old value.
    if (size.width > 0 && size.height > 0 && squareLength > 0) {
        card = Card(size, squareLength, markerLength, leftMargin, rightMargin, topMargin, bottomMargin, markerOffset);
    } else {
        card = Card();
    }
}

} // namespace Kor::Calibration
