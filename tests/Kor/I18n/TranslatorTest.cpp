/*
 * Checks the translator class itself, from reading locale folders to filling placeholders. Each
 * locale is a folder and each file in it a namespace; the supported list decides which folders are
 * read, and the current locale decides which texts are used. The fixture writes a small folder for
 * each test, and Make loads it into a new translator. Lists and directories can be changed in
 * either order, since setting either one triggers a load, and a load that fails ends at the locale
 * that broke it.
 */
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Kor/I18n/Translator.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace {

using Kor::Testing::TemporaryDirectory;
using Kor::Testing::WriteFileBytes;

// A locales folder with an "en" and a "de" locale of one namespace each.
class Translator : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so a test may add files to this folder
    // without affecting the others.
    Translator() {
        fs::create_directories(locales.Path() / "en");
        fs::create_directories(locales.Path() / "de");
        WriteFileBytes(locales.Path() / "en/network.json",
                       R"({"Hello": "Hello {{ name }}", "Twice": "Hi {{ n }} and {{ n }}",
                           "Number": 5, "Pair": "{{ a }} then {{ b }}"})");
        WriteFileBytes(locales.Path() / "de/network.json", R"({"Hello": "Hallo {{ name }}"})");
    }

    // Loads the folder as it is at the time of the call, so a test that needs extra files has to
    // write them first.
    i18n::Translator Make(std::vector<std::string> supported = {"en", "de"}) const {
        i18n::Translator translator(i18n::LocaleConfig{});
        translator.setSupportedLocales(supported);
        // An ASSERT cannot be used here, because it needs a function that returns void.
        EXPECT_TRUE(translator.setLocalesDirectory(locales.Path().string()));
        return translator;
    }

    TemporaryDirectory locales;
};

TEST_F(Translator, TranslatesAndFillsPlaceholdersInOnePass) {
    i18n::Translator translator = Make();
    EXPECT_EQ(translator.translate("Hello", "network", {{"name", "Ada"}}), "Hello Ada");
    EXPECT_EQ(translator("Hello", "network", {}), "Hello {{ name }}");
    // An argument fills one occurrence of its placeholder, the first, so the second one stays in
    // the text.
    EXPECT_EQ(translator.translate("Twice", "network", {{"n", "1"}}), "Hi 1 and {{ n }}");
    // Names have to match exactly: "nam" is too short and "name " has a space too many, and
    // neither is an error.
    EXPECT_EQ(translator.translate("Hello", "network", {{"nam", "x"}, {"name ", "y"}}),
              "Hello {{ name }}");
    // Values are never searched for placeholders, whatever the order of the arguments.
    EXPECT_EQ(translator.translate("Pair", "network", {{"a", "{{ b }}"}, {"b", "{{ a }}"}}),
              "{{ b }} then {{ a }}");
    ASSERT_TRUE(translator.setLocale("de"));
    EXPECT_EQ(translator.translate("Hello", "network", {{"name", "Ada"}}), "Hallo Ada");
}

TEST_F(Translator, UnloadedLocaleOrNamespaceGivesTheJoinedKey) {
    i18n::Translator translator = Make();
    EXPECT_EQ(translator.translate("Hello", "other"), "other.Hello");
    // "en" is still the current locale, so this takes away the texts in use, and lookups fall back
    // to the joined key.
    ASSERT_TRUE(translator.removeSupportedLocale("en"));
    EXPECT_EQ(translator.translate("Hello", "network"), "network.Hello");
    EXPECT_EQ(i18n::Translator(i18n::LocaleConfig{}).translate("Hello", "network"), "network.Hello");
}

TEST_F(Translator, MissingOrNonStringValuesThrowTheJsonTypeError) {
    const i18n::Translator translator = Make();
    // Returns the message of the JSON exception so that the caller can check its wording. The
    // failure below the try is reached only when nothing was thrown; an exception of another type
    // leaves the lambda and fails the test.
    const auto typeError = [&](const std::string& key) {
        try {
            translator.translate(key, "network");
        } catch (const nlohmann::json::type_error& error) {
            EXPECT_EQ(error.id, 302);
            return std::string(error.what());
        }
        ADD_FAILURE() << key;
        return std::string();
    };
    EXPECT_NE(typeError("Number").find("type must be string, but is number"), std::string::npos);
    // A key that is absent is read as a JSON null, so it ends in the same type error as a number.
    EXPECT_NE(typeError("Missing").find("type must be string, but is null"), std::string::npos);
}

TEST_F(Translator, LocalesDirectoryIsStoredWithOneTrailingSlash) {
    i18n::Translator translator(i18n::LocaleConfig{"plain", "en", {"en"}});
    // The constructor keeps the directory as given; only the setter adds the slash. The setter's
    // results are ignored below because just the stored text matters.
    EXPECT_EQ(translator.getLocalesDirectory(), "plain");
    translator.setLocalesDirectory("locales");
    EXPECT_EQ(translator.getLocalesDirectory(), "locales/");
    translator.setLocalesDirectory("locales/");
    EXPECT_EQ(translator.getLocalesDirectory(), "locales/");
    translator.setLocalesDirectory("");
    EXPECT_EQ(translator.getLocalesDirectory(), "/");
}

TEST_F(Translator, BrokenLocaleFoldersFailAndStopTheLoad) {
    struct Case {
        const char* what;
        std::function<void(const fs::path& en)> damage;
    };
    // Each entry spoils an otherwise empty "en" folder in one way. create_symlink takes the target
    // first, so the loop is a link to itself and the last entry points to a file that does not
    // exist.
    const Case cases[] = {
        {"sub-directory", [](const fs::path& en) { fs::create_directories(en / "sub"); }},
        {"text that is not JSON", [](const fs::path& en) { WriteFileBytes(en / "bad.json", "no {"); }},
        {"JSON array", [](const fs::path& en) { WriteFileBytes(en / "list.json", "[1, 2]"); }},
        {"link loop", [](const fs::path& en) { fs::create_symlink(en / "loop.json", en / "loop.json"); }},
        {"dangling link", [](const fs::path& en) { fs::create_symlink(en / "gone", en / "gone.json"); }},
    };
    for (const Case& c : cases) {
        TemporaryDirectory folder;
        fs::create_directories(folder.Path() / "en");
        fs::create_directories(folder.Path() / "de");
        WriteFileBytes(folder.Path() / "de/network.json", R"({"Hello": "Hallo"})");
        c.damage(folder.Path() / "en");
        i18n::Translator translator(i18n::LocaleConfig{});
        EXPECT_FALSE(translator.setLocalesDirectory(folder.Path().string())) << c.what;
        // Inside setSupportedLocales the failing "en" stops the load before "de".
        EXPECT_TRUE(translator.setSupportedLocales({"en", "de"})) << c.what;
        // "de" is in the list and can be selected although its valid file was never read, which
        // the joined key below proves.
        ASSERT_TRUE(translator.setLocale("de"));
        EXPECT_EQ(translator.translate("Hello", "network"), "network.Hello") << c.what;
    }
}

// "a.b.json" gives "a.b", and a name without a dot is used whole. The extension is not checked,
// and reading stops after the first JSON value, so the text behind it in x.txt does no harm.
TEST_F(Translator, NamespacesAreNamedByTheFileNameUpToItsLastDot) {
    WriteFileBytes(locales.Path() / "en/a.b.json", R"({"k": "dotted"})");
    WriteFileBytes(locales.Path() / "en/plain", R"({"k": "no extension"})");
    WriteFileBytes(locales.Path() / "en/x.txt", R"({"k": "x"} trailing text is not read)");
    i18n::Translator translator = Make();
    EXPECT_EQ(translator.translate("k", "a.b"), "dotted");
    EXPECT_EQ(translator.translate("k", "plain"), "no extension");
    EXPECT_EQ(translator.translate("k", "x"), "x");
}

TEST_F(Translator, SupportedLocaleListRules) {
    i18n::Translator translator = Make({"en"});
    EXPECT_FALSE(translator.addSupportedLocale("en"));
    EXPECT_FALSE(translator.removeSupportedLocale("fr"));
    // An empty list is refused and the old one stays in place.
    EXPECT_FALSE(translator.setSupportedLocales({}));
    EXPECT_EQ(translator.getSupportedLocales(), std::vector<std::string>{"en"});
    EXPECT_FALSE(translator.setLocale("de"));
    // Adding a locale also reads its folder, so the German text is there without setting the
    // directory again.
    EXPECT_TRUE(translator.addSupportedLocale("de"));
    EXPECT_TRUE(translator.setLocale("de"));
    EXPECT_EQ(translator.translate("Hello", "network", {{"name", "x"}}), "Hallo x");
    // A locale that exists only in the list is accepted, and translations fall back to keys.
    EXPECT_TRUE(translator.addSupportedLocale("fr"));
    EXPECT_TRUE(translator.setLocale("fr"));
    EXPECT_EQ(translator.getCurrentLocale(), "fr");
    EXPECT_EQ(translator.translate("Hello", "network"), "network.Hello");
}

} // namespace
