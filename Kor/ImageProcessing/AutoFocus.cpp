/*
 * Searches for the sharpest focus by walking the focus range in fixed steps. After Start, the
 * caller feeds an image taken at the expected focus; Feed rates it, updates the rise and fall
 * counters, and lets Decide and Apply choose the next focus, turn back or end the search. This
 * repeats while the state is Running. Rise and fall are measured against growing focus values, not
 * against the walking direction, so having seen both means the peak has been bracketed.
 */
#include "Kor/ImageProcessing/AutoFocus.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <string>

#include "Kor/Core/Exception.h"
#include "Kor/Core/OpenCV.h"
#include "Kor/ImageProcessing/ImageProcessing.h"

namespace Kor::ImageProcessing::AutoFocus {

std::ostream& operator<<(std::ostream& stream, const State& state) {
    switch (state) {
    case State::NotStarted:
        return stream << "NotStarted";
    case State::Running:
        return stream << "Running";
    case State::Failed:
        return stream << "Failed";
    case State::ConvergedToMinimumFocus:
        return stream << "ConvergedToMinimumFocus";
    case State::ConvergedToMaximumFocus:
        return stream << "ConvergedToMaximumFocus";
    case State::ConvergedToPeakFocus:
        return stream << "ConvergedToPeakFocus";
    }
    // Reached only by a value outside the enumerators.
    return stream << "Invalid";
}

Engine::Engine() {
    Reset();
}

// The slope thresholds and the count threshold are not touched here; Start assigns them after
// calling this.
void Engine::Reset() {
    m_step = 0;
    m_focusMinimum = 0;
    m_focusMaximum = 0;
    m_direction = 0;
    m_previousFocus = -1;
    m_currentFocus = -1;
    m_expectedFocus = -1;
    m_previousSharpness = -1;
    m_risingCount = 0;
    m_fallingCount = 0;
    m_minimumReached = false;
    m_maximumReached = false;
    m_riseSeen = false;
    m_fallSeen = false;
    m_state = State::NotStarted;
    m_bestFocus = -1;
    m_bestSharpness = -1;
    m_samples = {};
}

void Engine::Start(int startFocus, int step, int focusMinimum, int focusMaximum, double largeSlopeThreshold,
                   double smallSlopeThreshold, int countThreshold) {
    if (step < 1) {
        KOR_THROW("Cannot start auto focus.  The step must be at least 1.");
    }
    // -1 marks "no focus" in the engine's fields, so focus values must not reach it.
    if (focusMinimum < 0) {
        KOR_THROW("Cannot start auto focus.  The focus minimum must not be negative.");
    }
    if (focusMinimum > focusMaximum) {
        KOR_THROW("Cannot start auto focus.  The focus minimum must not be above the focus maximum.");
    }
    // Comes after the checks, so a refused start leaves an earlier search and its result intact.
    Reset();
    m_step = step;
    m_focusMinimum = focusMinimum;
    m_focusMaximum = focusMaximum;
    // A negative threshold would let a flat slope count as a rise. A count threshold of 0 would
    // make Decide see a rise before any slope was measured.
    m_largeSlopeThreshold = std::max(0.0, largeSlopeThreshold);
    m_smallSlopeThreshold = std::max(0.0, smallSlopeThreshold);
    m_countThreshold = std::max(1, countThreshold);
    m_state = State::Running;
    // Rounded down to a multiple of the step and then clamped: start 57 with step 10 gives 50. The
    // walk heads for the farther bound; in 0..100 a start at 40 goes up, and one at 50 goes down.
    m_expectedFocus = std::clamp((startFocus / step) * step, focusMinimum, focusMaximum);
    const long long middle = (static_cast<long long>(focusMinimum) + focusMaximum) / 2;
    m_direction = m_expectedFocus < middle ? 1 : -1;
}

State Engine::Feed(int focus, const cv::Mat& image) {
    if (m_state != State::Running) {
        KOR_THROW("Cannot feed image to auto focus engine.  Auto focus is not running.");
    }
    if (focus != m_expectedFocus) {
        KOR_THROW("Cannot feed image to auto focus engine.  The focus value (" + std::to_string(focus) +
                  ") does not match the expected value (" + std::to_string(m_expectedFocus) + ").");
    }
    // Rated before anything is recorded, so that an image that cannot be rated changes nothing.
    const double sharpness = Sharpness(image);
    m_currentFocus = focus;
    // An empty matrix stands in the sample, so the search does not hold on to the frames.
    m_samples.push_back({focus, sharpness, cv::Mat()});
    // A strict comparison, so of equally sharp samples the earliest stays the best.
    if (sharpness > m_bestSharpness) {
        m_bestSharpness = sharpness;
        m_bestFocus = focus;
    }
    double slope = 0;
    // The first sample of a walk has no predecessor and keeps slope 0. Later the divisor is plus
    // or minus one step, never 0. Walking down from focus 50 with sharpness 4 to 40 with sharpness
    // 3 gives (3 - 4) / (40 - 50) = 0.1, a rise, because the sharper side lies above.
    if (m_previousFocus >= 0 && m_previousSharpness >= 0) {
        slope = (sharpness - m_previousSharpness) / (focus - m_previousFocus);
    }
    if (slope > m_largeSlopeThreshold) {
        // One steep rise meets the count threshold at once, while gentle rises have to add up. A
        // flat slope changes neither counter, so it does not interrupt a run.
        m_risingCount += m_countThreshold;
        m_fallingCount = 0;
    } else if (slope > m_smallSlopeThreshold) {
        m_risingCount += 1;
        m_fallingCount = 0;
    } else if (slope < -m_smallSlopeThreshold) {
        m_fallingCount += 1;
        m_risingCount = 0;
    } else if (slope < -m_largeSlopeThreshold) {
        m_fallingCount += m_countThreshold;
        m_risingCount = 0;
    }
    m_previousFocus = focus;
    m_previousSharpness = sharpness;
    Decide(focus);
    return m_state;
}

void Engine::Decide(int focus) {
    if (m_risingCount >= m_countThreshold) {
        m_riseSeen = true;
        if (m_fallSeen) {
            Converge(State::ConvergedToPeakFocus);
        } else {
            Apply(Rule::Rising, m_direction < 0, focus);
        }
    } else if (m_fallingCount >= m_countThreshold) {
        m_fallSeen = true;
        if (m_riseSeen) {
            Converge(State::ConvergedToPeakFocus);
        } else {
            Apply(Rule::NotRising, m_direction > 0, focus);
        }
    } else {
        // No verdict from this sample, so the walk goes on. An earlier rise is still passed along,
        // so that running past the maximum ends there instead of turning back.
        Apply(m_riseSeen ? Rule::Rising : Rule::NotRising, false, focus);
    }
}

// A rise seen while walking down, or a fall while walking up, means the walk leads away from the
// peak (reverse). Past a bound, a walk that has risen ends there; one that has not turns back,
// and fails once both bounds are behind it.
void Engine::Apply(Rule rule, bool reverse, int focus) {
    // Computed in 64 bits, so a focus near the int limit plus a step cannot overflow before the
    // bounds are compared. The walk does not stop on a bound it would step over: 0..100 with step
    // 30 samples 0, 30, 60 and 90, and 120 counts as past the maximum.
    const long long next = static_cast<long long>(focus) + static_cast<long long>(m_direction) * m_step;
    if (next > m_focusMaximum) {
        m_maximumReached = true;
        if (rule == Rule::Rising) {
            Converge(State::ConvergedToMaximumFocus);
        } else if (m_minimumReached) {
            Fail();
        } else {
            Reverse();
        }
    } else if (next < m_focusMinimum) {
        m_minimumReached = true;
        // On the way down, growing sharpness shows up as a fall, so it takes a seen fall to accept
        // the minimum end.
        if (rule == Rule::NotRising && m_fallSeen) {
            Converge(State::ConvergedToMinimumFocus);
        } else if (m_maximumReached) {
            Fail();
        } else {
            Reverse();
        }
    } else if (reverse) {
        Reverse();
    } else {
        m_expectedFocus = static_cast<int>(next);
    }
}

void Engine::Reverse() {
    // Forgetting the previous sample keeps the jump back to the start from being read as a slope.
    // The walk restarts at the first sampled focus, which is therefore rated again, while the seen
    // rise or fall and the reached bounds are kept.
    m_previousSharpness = -1;
    m_risingCount = 0;
    m_fallingCount = 0;
    m_previousFocus = -1;
    m_direction = -m_direction;
    m_expectedFocus = m_samples.front().focus;
}

void Engine::Fail() {
    m_state = State::Failed;
    // Even a failed search points at the sharpest sample it found.
    m_expectedFocus = m_bestFocus;
}

void Engine::Converge(State state) {
    m_state = state;
    // Only a bracketed peak is refined. For a bound, the result is the sharpest sample, which need
    // not lie on the bound itself.
    if (state == State::ConvergedToPeakFocus) {
        InterpolatePeakFocus();
    }
    m_expectedFocus = m_bestFocus;
}

// Refines the best focus by a parabola through the concave run of samples around it, within 3
// steps on either side. The refined focus is taken only when it stays within one step of the
// sharpest sample; a run that cannot be fitted keeps the sharpest sample.
void Engine::InterpolatePeakFocus() {
    // Sorts the samples by focus and drops repeats: emplace keeps the first rating of a focus that
    // was sampled again after a reversal. Distinct keys also keep the differences below from
    // dividing by 0.
    std::map<int, double> firstSharpness;
    for (const Sample& sample : m_samples) {
        firstSharpness.emplace(sample.focus, sample.sharpness);
    }
    const int n = static_cast<int>(firstSharpness.size());
    if (n < 3) {
        return;
    }
    std::vector<double> focus;
    std::vector<double> sharpness;
    for (const auto& [f, s] : firstSharpness) {
        focus.push_back(f);
        sharpness.push_back(s);
    }
    std::vector<double> derivative(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Uses the neighbours on both sides, or one neighbour and the sample itself at either end.
        const auto l = static_cast<std::size_t>(std::max(i - 1, 0));
        const auto u = static_cast<std::size_t>(std::min(i + 1, n - 1));
        derivative[static_cast<std::size_t>(i)] = (sharpness[u] - sharpness[l]) / (focus[u] - focus[l]);
    }
    const auto at = [](const std::vector<double>& values, int i) { return values[static_cast<std::size_t>(i)]; };
    // The sharpest sample is always among the samples.
    const int best = static_cast<int>(std::distance(firstSharpness.begin(), firstSharpness.find(m_bestFocus)));
    // With a best focus of 50 and step 10, samples from 20 to 80 may join the fit. Each side grows
    // only while the derivative strictly falls as focus rises, so a second hump or a flat tail
    // does not bend the parabola.
    const double low = static_cast<double>(m_bestFocus) - 3.0 * m_step;
    const double high = static_cast<double>(m_bestFocus) + 3.0 * m_step;
    int first = best;
    while (first > 0 && at(focus, first - 1) >= low && at(derivative, first - 1) > at(derivative, first)) {
        --first;
    }
    int last = best;
    while (last + 1 < n && at(focus, last + 1) <= high && at(derivative, last + 1) < at(derivative, last)) {
        ++last;
    }
    // A parabola has three coefficients, so fewer than three points do not determine it.
    if (last - first + 1 < 3) {
        return;
    }
    std::vector<cv::Vec2d> points;
    for (int i = first; i <= last; ++i) {
        points.emplace_back(at(focus, i), at(sharpness, i));
    }
    cv::Vec3d coefficients;
    try {
        coefficients = FitQuadratic(points);
    } catch (const Kor::Exception&) {
        return;
    }
    const double a = coefficients[0];
    const double b = coefficients[1];
    // Only a parabola that opens downward has its vertex at a maximum. With best focus 50 and step
    // 10, a vertex of 54.4 rounds to 54 and is taken, while 60 is a full step away and is
    // rejected. The best sharpness remains the measured one.
    if (a < 0) {
        const double vertex = std::round(-b / (2 * a));
        if (std::abs(vertex - m_bestFocus) < m_step) {
            m_bestFocus = static_cast<int>(vertex);
        }
    }
}

AutoFocus::Result Engine::Result() const {
    // May be called in any state; before the first sample the best focus is -1 and the sample list
    // is empty.
    return {m_state, m_bestFocus, m_samples};
}

} // namespace Kor::ImageProcessing::AutoFocus
