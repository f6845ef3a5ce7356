#pragma once

#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Calibration/Card.h"

namespace Kor::Sorn::Calibration::Internal {

// The corners of the chosen card in one capture, each detection logged with its time. While no
// card is chosen every card is tried and the first with the most corners (at least one) becomes
// the chosen one. With a drawing requested, the drawing of the card whose corners are returned
// (or of the first card tried) is given.
std::vector<Kor::Calibration::CardCorner> DetectChosenCard(const std::vector<Kor::Calibration::Card>& cards,
                                                           int& chosenCard, const cv::Mat& image, bool draw,
                                                           cv::Mat& drawing, int cameraIndex, int focus,
                                                           int poseIndex);

} // namespace Kor::Sorn::Calibration::Internal
