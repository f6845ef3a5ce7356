/*
 * Checks the splash screens against the real translation files: that the languages have the texts,
 * that the screens can be drawn with them, that long texts wrap correctly and what happens when a
 * text is missing. Each test runs its body in a child process and calls Initialize there before it
 * asks for a text or builds a screen. The last test works on a reduced copy of the English file
 * instead.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/freetype.hpp>
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Kor/Core/OpenCV.h"
#include "Kor/I18n/I18n.h"
#include "Kor/Sorn/System/NetworkSplashScreen.h"
#include "ScreenPixels.h"
#include "Support/ChildProcess.h"
#include "Support/FakeCommands.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace {

using Kor::Sorn::NetworkSplashScreen;
using Kor::Testing::ChangedRegion;

// The macro has to be a string literal, as the compiler joins it with the next one.
const std::string locales = KOR_TEST_SOURCE_DIR "/../locales";

// A text added to the screens needs its key here and in the network.json of each supported
// language, since the number of entries is compared as well.
const std::vector<std::string> keys{
    "Connect to your scanner",
    "Connect to the scanners interface in order to begin scanning",
    "Ethernet",
    "Wifi",
    ":",
    "Connect your device to wifi",
    "Connect to the scanners wifi hotspot",
    "ssid",
    "password",
    "Then connect to the scanner interface",
    "FrontendAddr",
};

// The translation service is one per process: each test loads translations in a child of its own.
void InFreshProcess(const std::function<void()>& body) {
    // A failed expectation is recorded in the child's own memory, so the exit status has to carry
    // it to this process.
    EXPECT_EQ(Kor::Testing::RunInChild(body), 0) << "The child reported failures.";
}

void AddFakeDpkg(Kor::Testing::FakeCommands& tools) {
    tools.Add("dpkg", "[ \"$1\" = -s ] && printf 'Status: install ok "
                      "installed\\nVersion: 2.1.0\\n'");
}

TEST(SplashScreenTranslations, EveryLanguageHasEveryTextOfTheScreens) {
    InFreshProcess([] {
        Kor::I18n::Initialize(locales);
        for (const std::string& language : Kor::I18n::SupportedLanguages()) {
            SCOPED_TRACE(language);
            nlohmann::json file;
            std::ifstream(locales + "/" + language + "/network.json") >> file;
            // Together with the lookups below, equal counts mean that the file holds exactly the
            // listed keys.
            EXPECT_EQ(file.size(), keys.size()) << "The file holds texts for keys the screens do not use.";
            Kor::I18n::SetLanguage(language);
            for (const std::string& key : keys) {
                SCOPED_TRACE(key);
                const std::string text = Kor::I18n::T("network", key, {{"ip", "10.42.0.1"}});
                EXPECT_FALSE(text.empty());
                EXPECT_NE(text, "network." + key);
                if (key == "FrontendAddr") {
                    // Guards the placeholder: a translation that drops or misspells it would show
                    // no address to connect to.
                    EXPECT_NE(text.find("http://10.42.0.1"), std::string::npos) << text;
                }
            }
        }
    });
}

// Pictures of both screens in every language, for a person to look at.
TEST(SplashScreenTranslations, BothScreensAreDrawnInEveryLanguage) {
    InFreshProcess([] {
        Kor::Testing::FakeCommands tools;
        AddFakeDpkg(tools);
        Kor::I18n::Initialize(locales);
        const fs::path pictures = fs::path(KOR_TEST_PROGRAM_DIR) / "artefacts" / "splash-screens";
        // The folder must exist before the first picture, because imwrite does not create it and
        // would fail.
        fs::create_directories(pictures);
        for (const std::string& language : Kor::I18n::SupportedLanguages()) {
            SCOPED_TRACE(language);
            Kor::I18n::SetLanguage(language);
            NetworkSplashScreen network(800, 480);
            const cv::Mat empty = network.Image().clone();
            network.PrintNetworkStatus(
                {{"lo", "127.0.0.1", ""}, {"eth0", "192.168.1.20", ""}, {"wlan0", "", ""}, {"usb0", "10.55.0.1", ""}});
            EXPECT_FALSE(ChangedRegion(empty, network.Image()).empty());
            EXPECT_TRUE(cv::imwrite((pictures / ("network-" + language + ".png")).string(), network.Image()));

            NetworkSplashScreen hotspot(800, 480);
            hotspot.PrintAccessPointStatus({"Scanner-4F2A", false, false, "fringe-pattern-42", std::nullopt},
                                           "10.42.0.1", "");
            EXPECT_TRUE(cv::imwrite((pictures / ("hotspot-" + language + ".png")).string(), hotspot.Image()));
        }
    });
}

// Texts without blanks are wrapped between characters, never inside one.
TEST(SplashScreenTranslations, ChineseAndJapaneseMessagesWrapBetweenCharacters) {
    InFreshProcess([] {
        Kor::I18n::Initialize(locales);
        const Kor::Font font = cv::freetype::createFreeType2();
        // The test needs this font file on the machine; the widths below are measured with it.
        font->loadFontData("/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 0);
        for (const std::string language : {"zh", "ja"}) {
            SCOPED_TRACE(language);
            Kor::I18n::SetLanguage(language);
            const std::string body =
                Kor::I18n::T("network", "Connect to the scanners interface in order to begin scanning");
            // The limit is 160 pixels; height 20 and thickness -2 have to match the getTextSize
            // call below.
            const std::vector<std::string> lines = Kor::WrapText(body, 160, font, 20, -2);
            EXPECT_GT(lines.size(), 1u);
            std::string joined;
            for (const std::string& line : lines) {
                // dump() throws on text that is not valid UTF-8, so a line that starts or ends
                // inside a multi-byte character fails here.
                EXPECT_NO_THROW(static_cast<void>(nlohmann::json(line).dump())) << "A character was split.";
                int baseline = 0;
                EXPECT_LE(font->getTextSize(line, 20, -2, &baseline).width, 160);
                joined += line;
            }
            // Joined without separators, the lines must give back the text: no character lost,
            // doubled or added at a break.
            EXPECT_EQ(joined, body);
        }
    });
}

// The texts drawn before the missing one stay on the screen.
TEST(SplashScreenTranslations, AMissingTextFailsWhereItIsNeeded) {
    InFreshProcess([] {
        Kor::Testing::FakeCommands tools;
        AddFakeDpkg(tools);
        Kor::Testing::TemporaryDirectory partial;
        nlohmann::json english;
        std::ifstream(locales + "/en/network.json") >> english;
        // wlan0 needs this text, so eth0, which comes before it, is still drawn in full.
        english.erase("Wifi");
        fs::create_directories(partial.Path() / "en");
        Kor::Testing::WriteFileBytes(partial.Path() / "en" / "network.json", english.dump());
        Kor::I18n::Initialize(partial.Path().string());

        NetworkSplashScreen screen(480, 400);
        const cv::Mat empty = screen.Image().clone();
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] {
                      screen.PrintNetworkStatus({{"eth0", "10.0.0.2", ""}, {"wlan0", "", ""}});
                  }),
                  "Cannot translate \"network\" : \"Wifi\".  Translation namespace "
                  "or key not found.");
        // Rows 186 to 255 are the band: the message was drawn before the status rows.
        EXPECT_FALSE(
            ChangedRegion(empty(cv::Rect(0, 186, 480, 70)), screen.Image()(cv::Rect(0, 186, 480, 70))).empty());
        EXPECT_EQ(screen.Image().at<cv::Vec3b>(300, 50), cv::Vec3b(0, 255, 0));
        // The dot of wlan0, at row 270 + 60, is there although its label failed: it is drawn
        // before the text is looked up.
        EXPECT_EQ(screen.Image().at<cv::Vec3b>(330, 50), cv::Vec3b(0, 0, 255));
        // Rows 290 to 319 from column 180 on hold eth0's address, whose baseline is row 310.
        EXPECT_FALSE(
            ChangedRegion(empty(cv::Rect(180, 290, 300, 30)), screen.Image()(cv::Rect(180, 290, 300, 30))).empty())
            << "The first row's address is gone.";
    });
}

} // namespace
