/*
 * Detects card corners in one capture image, with the card already chosen or, while chosenCard is
 * negative, with each card in turn. The winning index goes back to the caller through chosenCard.
 * It stays negative when no card gives a corner, so a later call that passes it on tries all cards
 * again.
 */
#include "Kor/Sorn/Calibration/Internal/CardChoice.h"

#include <chrono>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"

namespace Kor::Sorn::Calibration::Internal {

using Kor::Calibration::Card;
using Kor::Calibration::CardCorner;

std::vector<CardCorner> DetectChosenCard(const std::vector<Card>& cards, int& chosenCard, const cv::Mat& image,
                                         bool draw, cv::Mat& drawing, int cameraIndex, int focus, int poseIndex) {
    const auto start = std::chrono::steady_clock::now();
    const auto detect = [&](const Card& card, cv::Mat& cardDrawing) {
        std::vector<CardCorner> corners =
            draw ? card.DetectCorners(image, cardDrawing, nullptr) : card.DetectCorners(image, nullptr);
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
        LOG(INFO) << "Calibration capture for camera " << cameraIndex << ", focus " << focus << ", pose " << poseIndex
                  << ": Detected " << corners.size() << " corners from [" << card.Size().width << " x "
                  << card.Size().height << "] card  [" << static_cast<float>(elapsed.count()) / 1e6f << " ms]";
        return corners;
    };
    if (chosenCard >= 0) {
        return detect(cards.at(static_cast<std::size_t>(chosenCard)), drawing);
    }
    std::vector<CardCorner> best;
    for (std::size_t i = 0; i < cards.size(); ++i) {
        // Each card gets a fresh Mat because Mat assignment shares pixels: with a reused one, a
        // later detection could draw over the drawing already kept.
        cv::Mat cardDrawing;
        std::vector<CardCorner> corners = detect(cards[i], cardDrawing);
        // The strict comparison keeps the earlier card on a tie and never chooses one without
        // corners: counts of 0, 12 and 12 choose index 1.
        if (corners.size() > best.size()) {
            chosenCard = static_cast<int>(i);
            best = std::move(corners);
            drawing = cardDrawing;
        } else if (drawing.empty()) {
            drawing = cardDrawing;
        }
    }
    return best;
}

} // namespace Kor::Sorn::Calibration::Internal
