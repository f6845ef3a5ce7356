// Property: any finite settings survive the settings file. Random values for random settings are
// written in the sparse form, serialised, parsed and read onto the defaults, and compare equal.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Settings/Scanner.h"

namespace Kor::Sorn::Descriptors::Settings {
namespace {

namespace Payload = ::Kor::Sorn::Settings;
using Random = std::mt19937_64;

void Randomize(bool& value, Random& random) {
    value = random() % 2 == 0;
}

// Three draws in four fall in -1000 to 1000: a remainder of 0 gives -1000 and one of 2000 gives
// 1000. The cast to signed comes before the subtraction, so the negative half is reached in signed
// arithmetic.
void Randomize(std::int32_t& value, Random& random) {
    // Mostly small numbers near the ranges, sometimes any 32-bit number.
    value = random() % 4 == 0 ? static_cast<std::int32_t>(random())
                              : static_cast<std::int32_t>(random() % 2001) - 1000;
}

// Any finite value of the type, from random bits, so that every exponent and digit pattern of a
// float or double meets the JSON text once in a while.
template <typename Floating, typename Bits>
void RandomizeFloating(Floating& value, Random& random) {
    // Draws again while the bits spell an infinity or a NaN. JSON has no number for either, and a
    // NaN would not compare equal to itself after the round trip.
    do {
        // For a float the cast keeps the low 32 bits of the 64-bit draw. Bits must be at least as
        // wide as Floating, because the copy below takes sizeof value bytes from it.
        const Bits bits = static_cast<Bits>(random());
        // Copying the bytes reinterprets the bits without breaking the aliasing rules. A cast from
        // integer to floating point would convert the number instead and miss most bit patterns.
        std::memcpy(&value, &bits, sizeof value);
    } while (!std::isfinite(value));
}

void Randomize(float& value, Random& random) {
    if (random() % 2 == 0) {
        // Multiples of 1/64 from 0 to 999/64 = 15.609375. Dividing by a power of two is exact
        // here, so these are short everyday numbers beside the arbitrary bit patterns of the other
        // branch.
        value = static_cast<float>(random() % 1000) / 64.0f;
    } else {
        RandomizeFloating<float, std::uint32_t>(value, random);
    }
}

void Randomize(double& value, Random& random) {
    RandomizeFloating<double, std::uint64_t>(value, random);
}

// Draws an enumerator by its number, from 0 to count - 1: a count of 3 gives 0, 1 or 2. The count
// must be positive and is passed by hand in the overloads below, so an enumerator numbered at or
// above it is not drawn until its count is raised.
template <typename Enum>
void RandomizeEnum(Enum& value, Random& random, int count) {
    value = static_cast<Enum>(random() % count);
}
void Randomize(Payload::Quality& value, Random& random) { RandomizeEnum(value, random, 3); }
void Randomize(Payload::I18n::Language& value, Random& random) { RandomizeEnum(value, random, 5); }
void Randomize(Payload::Style::Theme& value, Random& random) { RandomizeEnum(value, random, 2); }
void Randomize(Payload::Scan::Processing::AdaptiveSampling::Type& value, Random& random) { RandomizeEnum(value, random, 3); }
void Randomize(Payload::Scan::Processing::NormalEstimation::Method& value, Random& random) { RandomizeEnum(value, random, 2); }

void Randomize(std::string& value, Random& random) {
    // The names cover the empty string, quotes, a slash and a backslash, and text outside ASCII,
    // so both the escaping and the UTF-8 of the JSON text are exercised.
    static const std::vector<std::string> names = {"", "intro", "scan \"basics\"", "Übersicht", "流程", "a/b\\c"};
    value = names[random() % names.size()];
}

void Randomize(Payload::Rectangle& value, Random& random) {
    Randomize(value.x, random);
    Randomize(value.y, random);
    Randomize(value.width, random);
    Randomize(value.height, random);
}

// Gives the list 0 to 4 elements and redraws those it already had. The overloads for built-in and
// standard library element types must be declared above this template, since argument-dependent
// lookup does not search this namespace for them.
template <typename Element>
void Randomize(std::vector<Element>& value, Random& random) {
    value.resize(random() % 5);
    for (Element& element : value) {
        Randomize(element, random);
    }
}

using Change = std::function<void(Scanner&, Random&)>;

// The path is pasted as tokens, so camera.focus.value becomes settings.camera.focus.value.value.
// The type of the setting picks the overload, and as the overloads take non-const references, a
// setting of a type without one does not compile.
#define KOR_CHANGE(path) [](Scanner& settings, Random& random) { Randomize(settings.path.value, random); }

// Every setting of the document, listed here apart from the code's member tables.
const std::vector<Change> changes = {
    KOR_CHANGE(advanced.capture.use),
    KOR_CHANGE(advanced.capture.horizontalFrequencies),
    KOR_CHANGE(advanced.capture.verticalFrequencies),
    KOR_CHANGE(advanced.sampling.use),
    KOR_CHANGE(advanced.sampling.projectorSampleRate),
    KOR_CHANGE(advanced.sampling.imageSampleRate),
    KOR_CHANGE(advanced.edgeDetection.use),
    KOR_CHANGE(advanced.edgeDetection.threshold),
    KOR_CHANGE(advanced.edgeDetection.laplacianKernelRadius),
    KOR_CHANGE(advanced.edgeDetection.gaussianBlurRadius),
    KOR_CHANGE(advanced.edgeDetection.gaussianBlurStdDev),
    KOR_CHANGE(advanced.edgeDetection.maximumWidthForProcessing),
    KOR_CHANGE(advanced.phaseFilter.use),
    KOR_CHANGE(advanced.phaseFilter.kernelRadius),
    KOR_CHANGE(advanced.phaseFilter.spatialWeightStdDev),
    KOR_CHANGE(advanced.adaptiveSampling.use),
    KOR_CHANGE(advanced.adaptiveSampling.type),
    KOR_CHANGE(advanced.adaptiveSampling.rate),
    KOR_CHANGE(advanced.normalEstimation.use),
    KOR_CHANGE(advanced.normalEstimation.method),
    KOR_CHANGE(advanced.normalEstimation.maximumNeighbourCount),
    KOR_CHANGE(advanced.normalEstimation.maximumNeighbourRadius),
    KOR_CHANGE(advanced.normalEstimation.useMaximumNeighbourCount),
    KOR_CHANGE(advanced.normalEstimation.useMaximumNeighbourRadius),
    KOR_CHANGE(advanced.outlierRemoval.use),
    KOR_CHANGE(advanced.outlierRemoval.neighbourCount),
    KOR_CHANGE(advanced.outlierRemoval.neighbourRadius),
    KOR_CHANGE(advanced.remesh.use),
    KOR_CHANGE(advanced.remesh.voxelSize),
    KOR_CHANGE(advanced.remesh.depth),
    KOR_CHANGE(advanced.remesh.scale),
    KOR_CHANGE(advanced.remesh.linearInterpolation),
    KOR_CHANGE(advanced.camera.useContinuousExposureValues),
    KOR_CHANGE(advanced.turntable.use),
    KOR_CHANGE(advanced.turntable.rampAngle),
    KOR_CHANGE(advanced.turntable.pointClippingRadius),
    KOR_CHANGE(advanced.turntable.pointClippingMinHeight),
    KOR_CHANGE(advanced.turntable.pointClippingMaxHeight),
    KOR_CHANGE(camera.autoExposure),
    KOR_CHANGE(camera.exposure),
    KOR_CHANGE(camera.analogGain),
    KOR_CHANGE(camera.digitalGain),
    KOR_CHANGE(camera.focus.value),
    KOR_CHANGE(camera.focus.box),
    KOR_CHANGE(capture.quality),
    KOR_CHANGE(capture.texture),
    KOR_CHANGE(capture.blendCount),
    KOR_CHANGE(capture.horizontalBlendFrequency),
    KOR_CHANGE(capture.verticalBlendFrequency),
    KOR_CHANGE(projector.brightness),
    KOR_CHANGE(projector.on),
    KOR_CHANGE(i18n.language),
    KOR_CHANGE(style.theme),
    KOR_CHANGE(turntable.scans),
    KOR_CHANGE(turntable.sweep),
    KOR_CHANGE(turntable.use),
    KOR_CHANGE(tutorials.show),
    KOR_CHANGE(tutorials.viewed.pages),
    KOR_CHANGE(viewer.textureOpacity),
    KOR_CHANGE(software.updateMajor),
};

#undef KOR_CHANGE

// Goes through real text rather than handing the JSON value over, so numbers must survive being
// printed in decimal and strings being escaped. The result starts as a default Scanner, which
// supplies whatever the sparse form leaves out.
Scanner ThroughTheFile(const Scanner& settings) {
    json written;
    to_json(written, settings);
    Scanner read;
    from_json(json::parse(written.dump(4)), read);
    return read;
}

// The fixed seed makes a failing round come up again on the next run with the same list of
// changes.
TEST(SparseRoundTrip, RandomFiniteChangesReadBackEqual) {
    Random random(20261212);
    for (int round = 0; round < 2000; ++round) {
        Scanner settings;
        // Makes 1 to 8 draws. The same setting may be drawn twice, in which case the later value
        // stands, and a drawn value may happen to equal the default.
        const std::size_t count = 1 + random() % 8;
        for (std::size_t i = 0; i < count; ++i) {
            changes[random() % changes.size()](settings, random);
        }
        const Scanner read = ThroughTheFile(settings);
        // The lambda after the stream operator runs only when the assertion fails, so the settings
        // are not serialised a second time in passing rounds.
        ASSERT_TRUE(read == settings) << "round " << round << ": wrote " << [&] {
            json written;
            to_json(written, settings);
            return written.dump();
        }();
    }
}

// Takes the settings one at a time, so that a member left out of the comparison or of the written
// form cannot hide behind other changes, as it could in the random rounds.
TEST(SparseRoundTrip, EverySettingIsNoticedByEqualityAndTheSparseForm) {
    Random random(7);
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // A fresh default Scanner for each setting keeps the difference down to that one member.
        // The loop is left only once equality sees the change, which makes it the check of
        // equality itself.
        Scanner settings;
        // Draw until the value differs from its default.
        while (settings == Scanner()) {
            changes[i](settings, random);
        }
        json written;
        to_json(written, settings);
        // Null here would mean that the sparse form found nothing to write. The number in the
        // message is the position in the changes list, and the loop goes on after a failure, so
        // one run reports all settings concerned.
        EXPECT_FALSE(written.is_null()) << "setting " << i;
        EXPECT_TRUE(ThroughTheFile(settings) == settings) << "setting " << i;
    }
}

} // namespace
} // namespace Kor::Sorn::Descriptors::Settings
