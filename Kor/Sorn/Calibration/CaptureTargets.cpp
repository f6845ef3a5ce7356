/*
 * Turns a fixed table of card placements into capture targets by projecting each one through a
 * model stereo rig. The table is run through once, on the first request, and the targets keep its
 * order. Later requests return the same list.
 */
#include "Kor/Sorn/Calibration/CaptureTargets.h"

namespace Kor::Sorn::Calibration {
namespace {

// One planned placement: the camera and focus it is for, the region of the card, the card
// centre (millimetres, rig frame) and its rotation about y, x and z (degrees).
struct Placement {
    int camera;
    int focus;
    cv::Rect_<float> region;
    double x, y, z;
    // In a table row the angle about y comes before the one about x: {0, 300, whole, 0, 0, 600, 0,
    // -45, 0} is a centred card 600 mm away, tilted by -45 degrees about x alone.
    double aboutY, aboutX, aboutZ;
};

// The table pairs distance with focus: 600 mm with 300, 400 with 350, 300 with 400 and 250 with
// 450. The nine placements at x = 0 are for camera 0 and have no mirror image; the other 48 form
// 24 pairs, which gives 57. A row changed on one side needs the same change in its partner, for
// example x = -105 with -45 about y against x = 105 with 45.
std::vector<CaptureTarget> CreateCaptureTargets() {
    const cv::Size board(11, 9);
    // The nearer the card, the smaller the part of it that must fill the view.
    const cv::Rect_<float> whole(0, 0, 11, 9);
    // Each step drops one more square on every side, so the regions share the card's centre (1 + 9
    // / 2 = 5.5 = 11 / 2). With squares of 22 mm, the whole card measures 242 x 198 mm and inner3
    // 110 x 66 mm.
    const cv::Rect_<float> inner1(1, 1, 9, 7);
    const cv::Rect_<float> inner2(2, 2, 7, 5);
    const cv::Rect_<float> inner3(3, 3, 5, 3);
    // Four distances with a focus each; every placement off the centre line for camera 0 has its
    // mirror image (x and the angle about y negated) for camera 1.
    const Placement placements[] = {
        {0, 300, whole, 0, 0, 600, 0, -45, 0},
        {0, 300, whole, 0, 0, 600, 0, 45, 0},
        {0, 300, whole, 0, 0, 600, -45, 0, 0},
        {0, 300, whole, 0, 0, 600, 45, 0, 0},
        {0, 300, inner1, -85, -120, 600, 0, -45, 0},
        {0, 300, inner1, -85, -90, 600, 0, 45, 0},
        {0, 300, inner1, -105, -65, 600, -45, 0, 0},
        {0, 300, inner1, -120, -75, 600, 35, 0, 0},
        {0, 300, inner1, -85, 120, 600, 0, 45, 0},
        {0, 300, inner1, -85, 90, 600, 0, -45, 0},
        {0, 300, inner1, -105, 65, 600, -45, 0, 0},
        {0, 300, inner1, -120, 75, 600, 35, 0, 0},
        {1, 300, inner1, 85, -120, 600, 0, -45, 0},
        {1, 300, inner1, 85, -90, 600, 0, 45, 0},
        {1, 300, inner1, 105, -65, 600, 45, 0, 0},
        {1, 300, inner1, 120, -75, 600, -35, 0, 0},
        {1, 300, inner1, 85, 120, 600, 0, 45, 0},
        {1, 300, inner1, 85, 90, 600, 0, -45, 0},
        {1, 300, inner1, 105, 65, 600, 45, 0, 0},
        {1, 300, inner1, 120, 75, 600, -35, 0, 0},
        {0, 350, inner1, -45, -65, 400, 0, -45, 0},
        {0, 350, inner1, -45, -35, 400, 0, 45, 0},
        {0, 350, inner1, -70, -10, 400, -45, 0, 0},
        {0, 350, inner1, -85, -20, 400, 35, 0, 0},
        {0, 350, inner1, -45, 65, 400, 0, 45, 0},
        {0, 350, inner1, -45, 35, 400, 0, -45, 0},
        {0, 350, inner1, -70, 10, 400, -45, 0, 0},
        {0, 350, inner1, -85, 20, 400, 35, 0, 0},
        {1, 350, inner1, 45, -65, 400, 0, -45, 0},
        {1, 350, inner1, 45, -35, 400, 0, 45, 0},
        {1, 350, inner1, 70, -10, 400, 45, 0, 0},
        {1, 350, inner1, 85, -20, 400, -35, 0, 0},
        {1, 350, inner1, 45, 65, 400, 0, 45, 0},
        {1, 350, inner1, 45, 35, 400, 0, -45, 0},
        {1, 350, inner1, 70, 10, 400, 45, 0, 0},
        {1, 350, inner1, 85, 20, 400, -35, 0, 0},
        {0, 400, inner2, -25, 10, 300, 0, -45, 0},
        {0, 400, inner2, -25, -40, 300, 0, -45, 0},
        {0, 400, inner2, -25, -10, 300, 0, 45, 0},
        {0, 400, inner2, -25, 40, 300, 0, 45, 0},
        {0, 400, inner2, -50, 0, 300, -45, 0, 0},
        {0, 400, inner2, -65, 0, 300, 35, 0, 0},
        {1, 400, inner2, 25, 10, 300, 0, -45, 0},
        {1, 400, inner2, 25, -40, 300, 0, -45, 0},
        {1, 400, inner2, 25, -10, 300, 0, 45, 0},
        {1, 400, inner2, 25, 40, 300, 0, 45, 0},
        {1, 400, inner2, 50, 0, 300, 45, 0, 0},
        {1, 400, inner2, 65, 0, 300, -35, 0, 0},
        {0, 450, inner3, 0, 0, 250, 0, 0, 0},
        {0, 450, inner3, 0, 0, 250, 0, -45, 0},
        {0, 450, inner3, 0, -30, 250, 0, -45, 0},
        {0, 450, inner3, 0, 0, 250, 0, 45, 0},
        {0, 450, inner3, 0, 30, 250, 0, 45, 0},
        {0, 450, inner2, -45, 0, 250, 35, 0, 0},
        {0, 450, inner2, -30, 0, 250, -45, 0, 0},
        {1, 450, inner2, 30, 0, 250, 45, 0, 0},
        {1, 450, inner2, 45, 0, 250, -35, 0, 0},
    };
    // The board and square length equal those of the first card in DefaultCards; a card of another
    // size would not fit these outlines. The remaining values are the image size, field of view,
    // baseline and toe-in.
    const CaptureTargetGenerator generator(board, 22, cv::Size(512, 380), 42.75, 160, 20);
    std::vector<CaptureTarget> targets;
    for (const Placement& p : placements) {
        // Outlines for both cameras are stored, although the placement is meant for one of them.
        targets.push_back({p.camera, p.focus, p.region,
                           generator(p.x, p.y, p.z, p.aboutY, p.aboutX, p.aboutZ, p.region)});
    }
    return targets;
}

} // namespace

const std::vector<CaptureTarget>& CaptureTargets() {
    // The language runs this initialisation once, even when several threads make the first call,
    // and the returned reference stays valid until static objects are destroyed at exit.
    static const std::vector<CaptureTarget> targets = CreateCaptureTargets();
    return targets;
}

} // namespace Kor::Sorn::Calibration
