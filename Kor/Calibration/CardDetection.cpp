#include <algorithm>
#include <limits>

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

// OpenCV's ChArUco interpolation stops refining a corner within 0.1 px of its estimate from the
// markers, with a window that can be a few pixels wide; on a sharp image its corners then lie
// half a pixel off the true corner. Each corner is refined once more, with a window that stays
// clear of the nearest marker and a tight tolerance, and kept where it was should it wander.
void RefineCorners(const cv::Mat& image, Detection& detection) {
    if (detection.corners.empty()) {
        return;
    }
    cv::Mat grey = image;
    if (image.channels() == 3) {
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    } else if (image.channels() == 4) {
        cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
    }
    for (cv::Point2f& corner : detection.corners) {
        double nearest = std::numeric_limits<double>::max();
        for (const auto& marker : detection.markerCorners) {
            for (const cv::Point2f& point : marker) {
                nearest = std::min(nearest, cv::norm(point - corner));
            }
        }
        const int halfWindow = std::clamp(static_cast<int>(nearest * 0.5), 2, 10);
        std::vector<cv::Point2f> refined = {corner};
        cv::cornerSubPix(grey, refined, cv::Size(halfWindow, halfWindow), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 0.001));
        if (cv::norm(refined[0] - corner) < halfWindow) {
            corner = refined[0];
        }
    }
}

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
        RefineCorners(image, detection);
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
