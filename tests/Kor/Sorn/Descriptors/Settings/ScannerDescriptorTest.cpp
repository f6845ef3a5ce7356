// The descriptor form that settings tasks report: every setting with its value, default and range.

#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Settings/Scanner.h"
#include "Support/PayloadConversions.h"

namespace Kor::Sorn::Descriptors::Settings {
namespace {

using ::Kor::Testing::SameJson;

// Written by hand in the wire format, one line per setting: the keys, the defaults, the ranges and
// whether each number is an integer or a floating number (0 and 0.0 differ here).
const char* const defaultDescriptor = R"({
  "advanced": {
    "capture": {
      "use": {"value": false, "default": false},
      "horizontalFrequencies": {"value": [0, 3, 5, 7], "default": [0, 3, 5, 7], "min": 0, "max": 7},
      "verticalFrequencies": {"value": [0, 3, 5], "default": [0, 3, 5], "min": 0, "max": 6}
    },
    "sampling": {
      "use": {"value": false, "default": false},
      "projectorSampleRate": {"value": 1.0, "default": 1.0, "min": 0.0, "max": 8.0},
      "imageSampleRate": {"value": 1.0, "default": 1.0, "min": 0.0, "max": 8.0}
    },
    "edgeDetection": {
      "use": {"value": false, "default": false},
      "threshold": {"value": 1.0, "default": 1.0, "min": 0.0, "max": 10.0},
      "laplacianKernelRadius": {"value": 2, "default": 2, "min": 1, "max": 5},
      "gaussianBlurRadius": {"value": 0, "default": 0, "min": 0, "max": 16},
      "gaussianBlurStdDev": {"value": 1.0, "default": 1.0, "min": 0.0, "max": 10.0},
      "maximumWidthForProcessing": {"value": 0, "default": 0, "min": 0, "max": 16}
    },
    "phaseFilter": {
      "use": {"value": false, "default": false},
      "kernelRadius": {"value": 0, "default": 0, "min": 0, "max": 10},
      "spatialWeightStdDev": {"value": 0.0, "default": 0.0, "min": 0.0, "max": 10.0}
    },
    "adaptiveSampling": {
      "use": {"value": false, "default": false},
      "type": {"value": "NONE", "default": "NONE"},
      "rate": {"value": 0.0, "default": 0.0, "min": 0.0, "max": 1.0}
    },
    "normalEstimation": {
      "use": {"value": false, "default": false},
      "method": {"value": "NORMAL_LLS", "default": "NORMAL_LLS"},
      "maximumNeighbourCount": {"value": 30, "default": 30, "min": 0, "max": 1000},
      "maximumNeighbourRadius": {"value": 1.0, "default": 1.0, "min": 0.0, "max": 30.0},
      "useMaximumNeighbourCount": {"value": true, "default": true},
      "useMaximumNeighbourRadius": {"value": false, "default": false}
    },
    "outlierRemoval": {
      "use": {"value": false, "default": false},
      "neighbourCount": {"value": 10, "default": 10, "min": 0, "max": 100},
      "neighbourRadius": {"value": 1.0, "default": 1.0, "min": 0.0, "max": 10.0}
    },
    "remesh": {
      "use": {"value": false, "default": false},
      "voxelSize": {"value": 0.5, "default": 0.5, "min": 0.05000000074505806, "max": 2.0},
      "depth": {"value": 9, "default": 9, "min": 1, "max": 12},
      "scale": {"value": 1.100000023841858, "default": 1.100000023841858, "min": 0.0, "max": 2.0},
      "linearInterpolation": {"value": false, "default": false}
    },
    "camera": {
      "useContinuousExposureValues": {"value": false, "default": false}
    },
    "turntable": {
      "use": {"value": false, "default": false},
      "rampAngle": {"value": 15, "default": 15, "min": 1, "max": 20},
      "pointClippingRadius": {"value": 150.0, "default": 150.0, "min": 1.0, "max": 500.0},
      "pointClippingMinHeight": {"value": 1.0, "default": 1.0, "min": 0.0, "max": 1000.0},
      "pointClippingMaxHeight": {"value": 500.0, "default": 500.0, "min": 0.0, "max": 1000.0}
    }
  },
  "camera": {
    "autoExposure": {"value": false, "default": false},
    "exposure": {"value": 27000, "default": 27000, "min": 9000, "max": 90000},
    "analogGain": {"value": 256.0, "default": 256.0, "min": 256.0, "max": 1024.0},
    "digitalGain": {"value": 256, "default": 256, "min": 256, "max": 65536},
    "focus": {
      "value": {"value": [350, 350], "default": [350, 350], "min": 0, "max": 1024},
      "box": {
        "value": [{"x": 224, "y": 158, "width": 64, "height": 64}, {"x": 224, "y": 158, "width": 64, "height": 64}],
        "default": [{"x": 224, "y": 158, "width": 64, "height": 64}, {"x": 224, "y": 158, "width": 64, "height": 64}]
      }
    }
  },
  "capture": {
    "quality": {"value": "Medium", "default": "Medium"},
    "texture": {"value": true, "default": true},
    "blendCount": {"value": 0, "default": 0, "min": 0, "max": 31},
    "horizontalBlendFrequency": {"value": 0, "default": 0, "min": 0, "max": 7},
    "verticalBlendFrequency": {"value": 0, "default": 0, "min": 0, "max": 7}
  },
  "projector": {
    "brightness": {"value": 0.5, "default": 0.5, "min": 0.0, "max": 1.0},
    "on": {"value": false, "default": false}
  },
  "i18n": {
    "language": {"value": "en", "default": "en"}
  },
  "style": {
    "theme": {"value": "Dark", "default": "Dark"}
  },
  "turntable": {
    "scans": {"value": 8, "default": 8, "min": 1, "max": 24},
    "sweep": {"value": 360, "default": 360, "min": 5, "max": 360},
    "use": {"value": true, "default": true}
  },
  "tutorials": {
    "show": {"value": true, "default": true},
    "viewed": {"pages": {"value": [], "default": []}}
  },
  "viewer": {
    "textureOpacity": {"value": 0.5, "default": 0.5, "min": 0.0, "max": 1.0}
  },
  "software": {
    "updateMajor": {"value": true, "default": true}
  }
})";

// Compares the whole tree at once, so a setting added, removed or renamed, or a default or bound
// that moves, has to be changed in the literal above as well.
TEST(ScannerDescriptor, DefaultSettingsDescribeEverySettingWithItsDefaultAndRange) {
    const json actual = Scanner().Descriptor();
    const json expected = json::parse(defaultDescriptor);
    // The diff is a patch that turns the expected document into the actual one, so its entries
    // show what the descriptor has instead. It uses the library's own equality, which takes 0 and
    // 0.0 as the same: a failure with an empty patch points to an integer where a floating number
    // belongs, or the reverse.
    EXPECT_TRUE(SameJson(actual, expected)) << json::diff(expected, actual).dump(2);
    // Serialised, the groups print in byte order of their keys.
    std::string keys;
    // Iteration follows the object's own key order. The order in which the literal lists the
    // groups, with projector before i18n and software last, is lost once it is parsed.
    for (const auto& [key, value] : actual.items()) {
        keys += key + " ";
    }
    // Object equality ignores order, so the comparison above cannot check it. Byte order puts
    // turntable before tutorials, since "r" sorts before "t" at the third letter. The trailing
    // space comes from the loop.
    EXPECT_EQ(keys, "advanced camera capture i18n projector software style turntable tutorials viewer ");
}

// Changes one setting of each of five kinds: integer, integer list, boolean, string list and
// floating number. The rest of the tree must stay as it was, including the defaults and bounds of
// the changed settings.
TEST(ScannerDescriptor, ReportsCurrentValuesBesideUnchangedConstants) {
    Scanner settings;
    settings.capture.blendCount.value = 40;  // above its maximum: reported as it is
    // The focus group has a setting that is itself called value, and the last value is what that
    // setting stores. The JSON path below repeats the word for the same reason. Three entries
    // against a default of two show that the reported length follows the current list.
    settings.camera.focus.value.value = {1, 2, 3};
    settings.turntable.use.value = false;
    settings.tutorials.viewed.pages.value = {"intro"};
    settings.viewer.textureOpacity.value = 0.3f;

    // Starting from the full default document means that only the five paths set below may differ.
    json expected = json::parse(defaultDescriptor);
    expected["capture"]["blendCount"]["value"] = 40;
    expected["camera"]["focus"]["value"]["value"] = {1, 2, 3};
    expected["turntable"]["use"]["value"] = false;
    // A brace list with one string becomes a JSON array of one entry, which is what a list setting
    // reports. A plain string here would not match.
    expected["tutorials"]["viewed"]["pages"]["value"] = {"intro"};
    // The setting stores 0.3 as a float, and this is the double value of that float. Writing 0.3
    // here would compare against a different number and fail.
    expected["viewer"]["textureOpacity"]["value"] = 0.30000001192092896;
    const json actual = settings.Descriptor();
    EXPECT_TRUE(SameJson(actual, expected)) << json::diff(expected, actual).dump(2);
}

TEST(ScannerDescriptor, AnEnumerationOutsideItsTableFailsTheDescriptor) {
    Scanner settings;
    // The number 2 has no string in the table of themes. It can be set only in code, as reading
    // accepts just the known strings.
    settings.style.theme.value = static_cast<::Kor::Sorn::Settings::Style::Theme>(2);
    try {
        // A single bad setting makes the whole call throw, so the caller gets no partial
        // descriptor with the other groups in it.
        settings.Descriptor();
        // Reached only when the call returns normally. Without this line the test would pass
        // although nothing was thrown.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        // The handler takes std::runtime_error, from which the JSON library's exceptions do not
        // derive, so an error of that library would escape and fail the test. The text is compared
        // by its characters, not by pointer.
        EXPECT_STREQ(error.what(), "Invalid enum value: 2");
    }
}

} // namespace
} // namespace Kor::Sorn::Descriptors::Settings
