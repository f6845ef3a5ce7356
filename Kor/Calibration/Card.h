#pragma once

#include <vector>

#include <opencv2/core/cvstd_wrapper.hpp>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

#include "Kor/Core/Json.h"

namespace cv::aruco {
class CharucoBoard;
class Dictionary;
struct DetectorParameters;
} // namespace cv::aruco

namespace Kor::Calibration {

// One detected card corner: where the image shows it and where it lies on the card (z = 0).
struct CardCorner {
    cv::Point2f imagePoint;
    cv::Point3f objectPoint;
};

// A printed ChArUco calibration card: a chessboard of width × height squares with a 4×4 marker
// in every white square, and a blank margin on each side. The marker offset is the predefined id
// of the card's first marker, so cards printed with disjoint marker ranges are told apart.
// A card never changes after construction; copies share the board.
class Card {
public:
    // The empty card: no board, not valid.
    Card() = default;
    Card(const cv::Size& size, float squareLength, float markerLength, float leftMargin, float rightMargin,
         float topMargin, float bottomMargin, int markerOffset);
    Card(const cv::Ptr<cv::aruco::Dictionary>& dictionary, const cv::Size& size, float squareLength,
         float markerLength, float leftMargin, float rightMargin, float topMargin, float bottomMargin);

    cv::Size Size() const;
    float SquareLength() const;
    float MarkerLength() const;
    float LeftMargin() const { return leftMargin; }
    float RightMargin() const { return rightMargin; }
    float TopMargin() const { return topMargin; }
    float BottomMargin() const { return bottomMargin; }
    int MarkerOffset() const { return markerOffset; }

    // The outline of the printed card in board coordinates.
    float LeftEdge() const;
    float RightEdge() const;
    float TopEdge() const;
    float BottomEdge() const;

    bool IsValid() const;

    // The board as an 8-bit grey image; the card's own margins play no part.
    cv::Mat Draw(int marginSize, int pixelsPerCell, int borderBits) const;

    // The ChArUco corners of this card found in the image, each with its card position.
    std::vector<CardCorner> DetectCorners(const cv::Mat& image,
                                          const cv::Ptr<cv::aruco::DetectorParameters>& parameters) const;
    // The same, and a copy of the image (in colour) with the markers and corners drawn.
    std::vector<CardCorner> DetectCorners(const cv::Mat& image, cv::Mat& drawing,
                                          const cv::Ptr<cv::aruco::DetectorParameters>& parameters) const;

    const cv::Ptr<cv::aruco::CharucoBoard>& Board() const { return board; }

private:
    cv::Ptr<cv::aruco::CharucoBoard> board;
    float leftMargin = 0;
    float rightMargin = 0;
    float topMargin = 0;
    float bottomMargin = 0;
    int markerOffset = 0;
};

// The smallest predefined 4×4 dictionary that holds n markers (from the offset on, when it is
// positive); with a positive offset, the dictionary of just those markers.
cv::Ptr<cv::aruco::Dictionary> PredefinedDictionary(int markerCount, int markerOffset);
cv::Ptr<cv::aruco::Dictionary> CreateDictionary(const cv::Mat& bytesList, int markerSize, int maxCorrectionBits);
cv::Ptr<cv::aruco::DetectorParameters> CreateDetectorParameters();

// Sparse JSON: only non-zero values are written; every key is optional on reading.
void to_json(json& target, const Card& card);
void from_json(const json& source, Card& card);

} // namespace Kor::Calibration
