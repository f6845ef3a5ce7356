#include <opencv2/aruco.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Calibration/Card.h"
#include "Kor/Core/Exception.h"

namespace Kor::Calibration {
namespace {

struct Detection {
    std::vector<std::vector<cv::Point2f>> markerCorners;
    std::vector<cv::Point2f> corners;
    std::vector<int> ids;
};

Detection DetectCorners_(const cv::Mat& image, const cv::Ptr<cv::aruco::CharucoBoard>& board,
                         const cv::Ptr<cv::aruco::DetectorParameters>& givenParameters) {
    if (!board) {
        KOR_THROW("Cannot detect corners.  The calibration card has not been specified.");
    }
    const cv::Ptr<cv::aruco::DetectorParameters> parameters =
        givenParameters ? givenParameters : CreateDetectorParameters();
    Detection detection;
    std::vector<int> markerIds;
    std::vector<std::vector<cv::Point2f>> rejected;
    cv::aruco::detectMarkers(image, board->dictionary, detection.markerCorners, markerIds, parameters, rejected);
    // Finds markers of the board that the first pass rejected.
    const cv::Ptr<cv::aruco::Board> plainBoard = board;
    cv::aruco::refineDetectedMarkers(image, plainBoard, detection.markerCorners, markerIds, rejected, cv::noArray(),
                                     cv::noArray(), 10.0f, 3.0f, true, cv::noArray(), parameters);
    if (!markerIds.empty()) {
        // One adjacent marker suffices, so corners at the edge of what is seen still count.
        cv::aruco::interpolateCornersCharuco(detection.markerCorners, markerIds, image, board, detection.corners,
                                             detection.ids, cv::noArray(), cv::noArray(), 1);
    }
    return detection;
}

std::vector<CardCorner> ToCardCorners(const Detection& detection, const cv::aruco::CharucoBoard& board) {
    std::vector<CardCorner> result;
    result.reserve(detection.ids.size());
    for (std::size_t i = 0; i < detection.ids.size(); ++i) {
        result.push_back({detection.corners[i], board.chessboardCorners.at(static_cast<std::size_t>(detection.ids[i]))});
    }
    return result;
}

} // namespace

std::vector<CardCorner> Card::DetectCorners(const cv::Mat& image,
                                            const cv::Ptr<cv::aruco::DetectorParameters>& parameters) const {
    const Detection detection = DetectCorners_(image, board, parameters);
    return ToCardCorners(detection, *board);
}

std::vector<CardCorner> Card::DetectCorners(const cv::Mat& image, cv::Mat& drawing,
                                            const cv::Ptr<cv::aruco::DetectorParameters>& parameters) const {
    const Detection detection = DetectCorners_(image, board, parameters);
    if (image.type() == CV_8UC1) {
        cv::cvtColor(image, drawing, cv::COLOR_GRAY2BGR);
    } else {
        image.copyTo(drawing);
    }
    cv::aruco::drawDetectedMarkers(drawing, detection.markerCorners, cv::noArray(), cv::Scalar(0, 255, 0));
    cv::aruco::drawDetectedCornersCharuco(drawing, detection.corners, detection.ids, cv::Scalar(255, 0, 0));
    return ToCardCorners(detection, *board);
}

} // namespace Kor::Calibration
