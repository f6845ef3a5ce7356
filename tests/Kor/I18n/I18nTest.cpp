/*
 * Checks the process-wide translation facade: the languages it knows, what it gives before
 * loading, how loading fails or stops early, and how it behaves while threads read and switch.
 * Initialize reads the languages of a locales folder in their listed order, and SetLanguage picks
 * the one in which T looks up a namespace and key. If that namespace was not loaded, T returns the
 * joined key; if it was loaded but lacks the key, T throws.
 */
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/Exception.h"
#include "Kor/I18n/I18n.h"
#include "Support/ChildProcess.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace {

using Kor::Testing::ThrownMessage;

using Kor::Testing::TemporaryDirectory;
using Kor::Testing::WriteFileBytes;

// The facade is one translator per process: each behaviour runs in a child of its own, so that
// it starts from a translator that was never initialized, whatever ran before or runs again.
void InFreshProcess(const std::function<void()>& body) {
    // Expectations that fail inside the body are recorded in the child, so the parent learns of
    // them only through this nonzero result.
    EXPECT_EQ(Kor::Testing::RunInChild(body), 0) << "The child reported failures.";
}

TEST(I18n, KnowsItsLanguages) {
    EXPECT_EQ(Kor::I18n::SupportedLanguages(),
              (std::vector<std::string>{"en", "fr", "de", "zh", "ja"}));
    EXPECT_TRUE(Kor::I18n::IsSupported("zh"));
    EXPECT_FALSE(Kor::I18n::IsSupported("es"));
}

TEST(I18n, BeforeInitializeKeysComeBackJoined) {
    InFreshProcess([] {
        EXPECT_EQ(Kor::I18n::T("network", "Hello"), "network.Hello");
        // Other languages are refused silently, unsupported ones loudly.
        Kor::I18n::SetLanguage("fr");
        EXPECT_EQ(Kor::I18n::T("network", "Hello"), "network.Hello");
        EXPECT_EQ(ThrownMessage([] { Kor::I18n::SetLanguage("es"); }),
                  "Cannot set I18n language to \"es\".  Language is not supported.");
    });
}

TEST(I18n, InitializeNeedsEnglish) {
    InFreshProcess([] {
        TemporaryDirectory missingEnglish;
        // The folder itself exists but has no "en" in it, which is enough for Initialize to throw
        // and leave the facade as if it had never been called.
        fs::create_directories(missingEnglish.Path() / "de");
        EXPECT_EQ(ThrownMessage([&] { Kor::I18n::Initialize(missingEnglish.Path().string()); }),
                  "Cannot to set I18n locals directory : " + missingEnglish.Path().string());
        EXPECT_EQ(Kor::I18n::T("network", "Hello"), "network.Hello");
    });
}

// English and German only: "fr" is missing, so the load stops there and "de" is never read.
void WritePartialLocales(const fs::path& locales) {
    fs::create_directories(locales / "en");
    fs::create_directories(locales / "de");
    WriteFileBytes(locales / "en/network.json", R"({"Hello": "Hello {{ name }}", "Number": 1})");
    WriteFileBytes(locales / "de/network.json", R"({"Hello": "Hallo {{ name }}"})");
}

TEST(I18n, LoadingStopsAtTheFirstMissingLanguage) {
    InFreshProcess([] {
        TemporaryDirectory locales;
        WritePartialLocales(locales.Path());
        Kor::I18n::Initialize(locales.Path().string());
        EXPECT_EQ(Kor::I18n::T("network", "Hello", {{"name", "Ada"}}), "Hello Ada");
        // A value that is not a string is reported with the same message as a key that is absent.
        EXPECT_EQ(ThrownMessage([] { Kor::I18n::T("network", "Number"); }),
                  "Cannot translate \"network\" : \"Number\".  Translation namespace or key not found.");
        EXPECT_EQ(ThrownMessage([] { Kor::I18n::T("network", "Missing"); }),
                  "Cannot translate \"network\" : \"Missing\".  Translation namespace or key not found.");
        // The switch itself succeeds: had English stayed current, T would return the English text
        // and not the joined key.
        Kor::I18n::SetLanguage("de");
        EXPECT_EQ(Kor::I18n::T("network", "Hello"), "network.Hello");
    });
}

// A second Initialize reads every language anew; switching languages while other threads
// translate is safe.
TEST(I18n, ReinitializesAndSwitchesLanguagesUnderConcurrentReaders) {
    InFreshProcess([] {
        TemporaryDirectory locales;
        WritePartialLocales(locales.Path());
        Kor::I18n::Initialize(locales.Path().string());
        // These are the three languages missing from the partial folder, so the next load can run
        // through to the end. Each text begins with its language code to show which one answered.
        for (const std::string language : {"fr", "zh", "ja"}) {
            fs::create_directories(locales.Path() / language);
            WriteFileBytes(locales.Path() / language / "network.json",
                           R"({"Hello": ")" + language + R"( {{ name }}"})");
        }
        Kor::I18n::Initialize(locales.Path().string());
        // German is set before the readers start, so "Hallo x" is a valid answer until the first
        // switch.
        Kor::I18n::SetLanguage("de");
        EXPECT_EQ(Kor::I18n::T("network", "Hello", {{"name", "Ada"}}), "Hallo Ada");
        std::atomic<bool> stop{false};
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < 4; ++i) {
            readers.emplace_back([&] {
                while (!stop) {
                    const std::string text = Kor::I18n::T("network", "Hello", {{"name", "x"}});
                    // Only the starting language and the two that alternate may show up. English,
                    // French or a joined key would mean that a reader saw a state that was never
                    // set.
                    if (text != "Hallo x" && text != "zh x" && text != "ja x") {
                        ++wrong;
                    }
                }
            });
        }
        for (int i = 0; i < 2000; ++i) {
            Kor::I18n::SetLanguage(i % 2 == 0 ? "zh" : "ja");
        }
        // The readers loop until this flag is set, so it has to come before the joins, and the
        // joins before the count is read.
        stop = true;
        for (std::thread& reader : readers) {
            reader.join();
        }
        EXPECT_EQ(wrong, 0);
    });
}

} // namespace
