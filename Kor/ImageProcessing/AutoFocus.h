#pragma once

// Finds the sharpest focus of a camera lens by a hill climb over image sharpness.

#include <ostream>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace Kor::ImageProcessing::AutoFocus {

enum class State : int {
    NotStarted = 0,
    Running = 1,
    Failed = 2,
    ConvergedToMinimumFocus = 3,
    ConvergedToMaximumFocus = 4,
    ConvergedToPeakFocus = 5,
};

// The state's name; values outside the enumeration print "Invalid".
std::ostream& operator<<(std::ostream& stream, const State& state);

struct Sample {
    int focus = 0;
    double sharpness = 0;
    // Empty in the samples the engine records; a caller may attach the captured image for Save.
    cv::Mat image;
};

struct Result {
    State state = State::NotStarted;
    int bestFocus = -1;
    std::vector<Sample> samples;

    // The samples as a table, then the convergence, the focus and sharpness ranges and the best
    // focus, one per line.
    std::string Report() const;
    // Writes "report.txt" and the samples' images as img-<index>-<focus>.jpg into the folder,
    // created when missing, after removing earlier images of that name form (other files stay).
    // Every file is written whole or not at all; a file that cannot be written fails.
    void Save(const std::string& folder) const;
};

// The caller sets the lens to ExpectedFocus(), captures an image and feeds both, until Feed
// returns a state other than Running; the expected focus is then the sharpest one found.
class Engine {
public:
    Engine();

    void Reset();
    // Starts a run at the start focus, snapped down to the step grid and clamped to the bounds,
    // toward the farther bound. The slope thresholds are sharpness changes per focus unit; a slope
    // above the large one counts countThreshold times, above the small one once, and
    // countThreshold counts in one direction decide it. Refused arguments leave the engine as it was.
    void Start(int startFocus, int step, int focusMinimum, int focusMaximum, double largeSlopeThreshold,
               double smallSlopeThreshold, int countThreshold);
    // Rates an image taken at the expected focus. A refused call changes nothing.
    State Feed(int focus, const cv::Mat& image);

    int ExpectedFocus() const { return m_expectedFocus; }
    AutoFocus::Result Result() const;

private:
    enum class Rule { Rising, NotRising };

    void Decide(int focus);
    void Apply(Rule rule, bool reverse, int focus);
    void Reverse();
    void Fail();
    void Converge(State state);
    void InterpolatePeakFocus();

    int m_step = 0;
    int m_focusMinimum = 0;
    int m_focusMaximum = 0;
    double m_largeSlopeThreshold = 0;
    double m_smallSlopeThreshold = 0;
    int m_countThreshold = 1;
    int m_direction = 0;
    int m_previousFocus = -1;
    int m_currentFocus = -1;
    int m_expectedFocus = -1;
    double m_previousSharpness = -1;
    int m_risingCount = 0;
    int m_fallingCount = 0;
    bool m_minimumReached = false;
    bool m_maximumReached = false;
    bool m_riseSeen = false;
    bool m_fallSeen = false;
    State m_state = State::NotStarted;
    int m_bestFocus = -1;
    double m_bestSharpness = -1;
    std::vector<Sample> m_samples;
};

} // namespace Kor::ImageProcessing::AutoFocus
