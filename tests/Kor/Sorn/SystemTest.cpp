/*
 * Tests reading the serial number, the profile of disk space and package versions, the handling of
 * the device key, and the password made from a serial number. dpkg is replaced by a script where
 * the profile asks for versions, and the key tests have a keyring and a temporary folder of their
 * own. The root file system and the board's serial number are real, so those tests compare with
 * values read at run time. The password tests pin exact letters and check them against a second
 * implementation.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Kor/Device/GPG.h"
#include "Kor/Sorn/System/System.h"
#include "Support/FakeCommands.h"
#include "Support/GpgHome.h"
#include "Support/Patience.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace {

using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;
namespace System = Kor::Sorn::System;

TEST(SystemSerialNumber, ReadsTheFirstSerialLine) {
    TemporaryDirectory directory;
    const std::string path = directory / "cpuinfo";
    struct Case {
        const char* name;
        const char* content;
        std::string expected; // the serial number, or the message thrown
    };
    // The line must begin with Serial, capital included and without indentation, and the first
    // such line decides. The value follows the first colon that has a blank after it: in "Serial:x
    // : y" the first colon does not count and the result is y. A carriage return at the end is
    // dropped; a trailing blank stays.
    const Case cases[] = {
        {"board", "processor\t: 0\nHardware\t: BCM2835\nSerial\t\t: 10000000abcd1234\nModel\t\t: Board\n",
         "10000000abcd1234"},
        {"first of two", "Serial\t\t: 0001\nSerial\t\t: 0002\n", "0001"},
        {"carriage returns", "processor\t: 0\r\nSerial\t\t: 00ab\r\n", "00ab"},
        {"no line feed at the end", "Serial\t\t: 77", "77"},
        {"blanks kept", "Serial : a b \n", "a b "},
        {"colon without blank first", "Serial:x : y\n", "y"},
        {"any line beginning with the word", "SerialNumber : 42\n", "42"},
        {"no colon and blank", "Serial\n", "Cannot find colon delimiter."},
        {"colon without blank", "Serial:1234\n", "Cannot find colon delimiter."},
        {"no serial line", "processor\t: 0\nmodel name\t: x86\n serial : indented\n",
         "Cannot find serial number in " + path},
        {"empty file", "", "Cannot find serial number in " + path},
    };
    for (const auto& c : cases) {
        WriteFileBytes(path, c.content);
        std::string result;
        try {
            result = System::SerialNumber(path);
        } catch (const Kor::Exception& error) {
            result = error.Message();
        }
        EXPECT_EQ(result, c.expected) << c.name;
    }
    EXPECT_EQ(ThrownMessage([&] { System::SerialNumber(directory / "missing"); }),
              "Cannot read from " + directory / "missing" + " : No such file or directory.");
}

TEST(SystemProfile, PrintsSixLabelledLines) {
    System::Profile profile;
    // More than 32 bits can hold, so a narrower field would show in the text.
    profile.capacity = 31268536320;
    profile.available = 1024;
    profile.serialNumber = "10000000abcd1234";
    profile.server = "1.4.2";
    profile.controller = "2.0.0~rc1";
    std::ostringstream text;
    text << profile;
    // The available space comes before the capacity. Unset versions print as empty, with the blank
    // after the colon kept.
    EXPECT_EQ(text.str(), "Serial number : 10000000abcd1234\n"
                          "Disk space    : 1024 / 31268536320\n"
                          "server        : 1.4.2\n"
                          "frontend      : \n"
                          "controller    : 2.0.0~rc1\n"
                          "qa            : \n");
}

TEST(SystemProfile, CreateAsksForTheFourPackagesAndTheBoard) {
    Kor::Testing::FakeCommands fakes;
    // Logs the package asked for and answers with a version built from its name, so a version
    // stored in the wrong field is noticed.
    fakes.Add("dpkg", "echo \"$2\" >> '" + fakes / "asked" +
                          "'; echo 'Status: install ok installed'; "
                          "echo \"Version: 1.0-$2\"");
    // Which board runs the test decides whether there is a serial number to read.
    std::string serial;
    try {
        serial = System::SerialNumber();
    } catch (const Kor::Exception& error) {
        // Without a serial number Create fails with the same message, and the log shows that the
        // four packages were asked for before that, in this order.
        EXPECT_EQ(ThrownMessage([] { System::Profile::Create(); }), error.Message());
        EXPECT_EQ(Kor::Testing::ReadFileBytes(fakes / "asked"),
                  "dromi-qa\ndromi-controller\ndromi-frontend\ndromi-server\n");
        return;
    }
    const auto profile = System::Profile::Create();
    EXPECT_EQ(profile.serialNumber, serial);
    EXPECT_EQ(profile.qa, "1.0-dromi-qa");
    EXPECT_EQ(profile.controller, "1.0-dromi-controller");
    EXPECT_EQ(profile.frontend, "1.0-dromi-frontend");
    EXPECT_EQ(profile.server, "1.0-dromi-server");
    // The available space is not compared, since other programs can change it between the calls.
    EXPECT_EQ(profile.capacity, fs::space("/").capacity);
}

TEST(SystemDiskSpace, IsTheRootFileSystem) {
    const auto space = System::DiskSpace();
    EXPECT_EQ(space.capacity, fs::space("/").capacity);
    EXPECT_GT(space.capacity, 0u);
    EXPECT_LE(space.available, space.capacity);
}

// The device key in a keyring of the test's own; decryption files in a temporary folder of its own.
class SystemDeviceKey : public ::testing::Test {
protected:
    // Members are built before this body runs, so directory and home are made while the previous
    // TMPDIR is in force.
    SystemDeviceKey() {
        const char* previous = std::getenv("TMPDIR");
        // Copied before setenv, which may invalidate the pointer that getenv returned.
        m_previousTemporary = previous != nullptr ? previous : "";
        fs::create_directory(directory / "tmp");
        setenv("TMPDIR", (directory / "tmp").c_str(), 1);
    }
    // The body runs before the members are destroyed, so TMPDIR no longer points into directory
    // when that goes. An empty previous value is treated as unset.
    ~SystemDeviceKey() override {
        if (m_previousTemporary.empty()) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", m_previousTemporary.c_str(), 1);
        }
    }

    // Returns an empty key when there is none, as front() on an empty vector is undefined.
    // ASSERT_EQ needs a function returning void, hence the EXPECT_EQ.
    static Kor::GPG::Key OnlyKey() {
        const auto keys = Kor::GPG::ListPublicKeys();
        EXPECT_EQ(keys.size(), 1u);
        return keys.empty() ? Kor::GPG::Key{} : keys.front();
    }

    TemporaryDirectory directory;
    Kor::Testing::GpgHome home;

private:
    std::string m_previousTemporary;
};

TEST_F(SystemDeviceKey, AnOutdatedKeyIsReplacedAndTextsForTheNewOneDecrypt) {
    Kor::GPG::GenerateKey("", System::deviceKeyName, System::deviceKeyEmail, "0", "RSA", 1024);
    const auto outdated = OnlyKey();
    ASSERT_EQ(outdated.algorithm, "rsa1024");

    System::GenerateKey();
    const auto key = OnlyKey();
    EXPECT_NE(key.fingerprint, outdated.fingerprint);
    EXPECT_EQ(key.name, "Quellfordstrand");
    EXPECT_EQ(key.email, "support@quellfordstrand.example");
    EXPECT_EQ(key.algorithm, "rsa4096");
    // The secret half of the outdated key must be gone as well.
    EXPECT_EQ(Kor::GPG::ListPrivateKeys().size(), 1u);
    const auto listing = Kor::RunCommand(
        {"timeout", Kor::Testing::PatientTimeout(), "gpg", "--list-keys", "--with-colons", key.fingerprint});
    // In gpg's colon format the third field is the key length and the fourth the algorithm, 1 for
    // RSA.
    EXPECT_NE(listing.output.find("\nsub:u:4096:1:"), std::string::npos) << "an RSA 4096 subkey\n" << listing.output;
    EXPECT_NE(listing.output.find("pub:u:4096:1:"), std::string::npos) << listing.output;

    // A current key stays.
    System::GenerateKey();
    EXPECT_EQ(OnlyKey().fingerprint, key.fingerprint);

    const std::string encrypted = directory / "message.gpg";
    // Holds characters that a shell would expand or unquote, a real line feed, and a backslash
    // followed by n. The text must come back byte for byte.
    const std::string text = "Wi-Fi password: $(reboot) `id` 'x'\n\\n";
    Kor::GPG::Encrypt(text, encrypted, System::deviceKeyEmail);
    EXPECT_EQ(System::Decrypt(Kor::Testing::ReadFileBytes(encrypted)), text);
    // Input that cannot be decrypted gives an empty text, not an exception. The folder check below
    // covers this call too.
    EXPECT_EQ(System::Decrypt("not encrypted"), "");
    EXPECT_TRUE(fs::is_empty(directory / "tmp")) << "the decryption files are removed";
}

TEST_F(SystemDeviceKey, OtherKeysAreKeptAndNoneIsMade) {
    Kor::GPG::GenerateKey("", "Other", "other@example.invalid", "0", "RSA", 1024);
    // An outdated device key whose secret key is gone: its public key alone is deleted.
    Kor::GPG::GenerateKey("", System::deviceKeyName, System::deviceKeyEmail, "0", "RSA", 1024);
    const auto keys = Kor::GPG::ListPublicKeys();
    ASSERT_EQ(keys.size(), 2u);
    // Selected by name, so the order in which the keys are listed does not matter.
    const auto& outdated = keys[1].name == System::deviceKeyName ? keys[1] : keys[0];
    // Exported before the deletion, so that the public key can be imported again alone.
    const std::string publicKey = Kor::GPG::ExportPublicKeys(outdated.fingerprint);
    Kor::GPG::DeleteKey(outdated.fingerprint);
    ASSERT_EQ(
        Kor::RunCommand({"timeout", Kor::Testing::PatientTimeout(), "gpg", "--batch", "--import"}, {publicKey, ""})
            .exitStatus,
        0);
    ASSERT_EQ(Kor::GPG::ListPublicKeys().size(), 2u);

    // In the test before, deleting the outdated key emptied the keyring and a new one was made.
    // Here Other remains, and GenerateKey stops at deleting.
    System::GenerateKey();
    const auto key = OnlyKey();
    EXPECT_EQ(key.name, "Other");
}

TEST(SystemPassword, IsFixedForEverySerialNumber) {
    // Devices carry these passwords: they may never change.
    const std::pair<const char*, const char*> golden[] = {
        {"10000000abcd1234", "ZAQXYAPUIFVB"}, {"00000000", "QBRZBJRAASDN"}, {"FFFFFFFFFFFFFFFF", "ACUCMBBSRHTB"},
        {"SN-2026-0042", "MPYJUGGZTXSL"},     {"", "QBRZBJRAASDN"},         {"abc", "BQEUKZUPOWMF"},
    };
    // The empty serial number and 00000000 share a password: an empty one gives the same letters
    // as the value 0.
    for (const auto& [serial, password] : golden) {
        EXPECT_EQ(Kor::Sorn::PasswordFromSerialNumber(serial, 12), password) << serial;
    }
    const std::string password = Kor::Sorn::PasswordFromSerialNumber("10000000abcd1234", 40);
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << password;
    // Letters are drawn one after another, so a shorter password is the beginning of a longer one.
    EXPECT_EQ(password.substr(0, 12), Kor::Sorn::PasswordFromSerialNumber("10000000abcd1234", 12));
    EXPECT_EQ(Kor::Sorn::PasswordFromSerialNumber("10000000abcd1234", 0), "");
    // Neighbouring serial numbers give unrelated passwords.
    EXPECT_NE(Kor::Sorn::PasswordFromSerialNumber("10000000abcd1235", 12),
              Kor::Sorn::PasswordFromSerialNumber("10000000abcd1234", 12));
    // Seventeen and twenty hexadecimal digits leave 64 bits.
    EXPECT_THROW(Kor::Sorn::PasswordFromSerialNumber("10000000000000000", 12), std::out_of_range);
    // FFFFFFFFFFFFFFFF, accepted above, is the largest 64-bit value; 1 followed by sixteen zeros
    // is 2^64, one more.
    EXPECT_THROW(Kor::Sorn::PasswordFromSerialNumber("100000000000abcd1234", 12), std::out_of_range);
}

// The letters as std::uniform_int_distribution draws them over std::mt19937_64, seeded with the
// serial's value scrambled by SplitMix64's last step.
std::string PasswordOfTheStandardLibrary(std::uint64_t serialValue, std::size_t length) {
    // Unsigned sums and products wrap modulo 2^64. The constant added first keeps serial 0 from
    // staying 0 through the shifts and multiplications.
    std::uint64_t seed = serialValue + 0x9E3779B97F4A7C15ULL;
    seed = (seed ^ (seed >> 30)) * 0xBF58476D1CE4E5B9ULL;
    seed = (seed ^ (seed >> 27)) * 0x94D049BB133111EBULL;
    std::mt19937_64 engine(seed ^ (seed >> 31));
    // The standard fixes the numbers of mt19937_64 but leaves the distribution's mapping to the
    // library, so another library may give other letters from the same seed.
    std::uniform_int_distribution<int> letter(0, 25);
    std::string password;
    for (std::size_t i = 0; i < length; ++i) {
        // One draw sets how many draws are discarded before the letter: with 3, the letter is the
        // fifth draw.
        for (int skip = letter(engine); skip > 0; --skip) {
            letter(engine);
        }
        password += static_cast<char>('A' + letter(engine));
    }
    return password;
}

TEST(SystemPassword, DrawsAsTheStandardDistributionDoes) {
    // The password writes out the distribution's mapping by hand; with this toolchain's library
    // both must give the same letters, skipped draws included.
    const std::pair<const char*, std::uint64_t> serials[] = {
        {"10000000abcd1234", 0x10000000abcd1234ULL}, {"0", 0}, {"FFFFFFFFFFFFFFFF", ~0ULL}, {"abc", 0xabc}};
    for (const auto& [serial, value] : serials) {
        // With 200 letters a single draw too many or too few shows up, as it shifts the draws
        // after it.
        EXPECT_EQ(Kor::Sorn::PasswordFromSerialNumber(serial, 200), PasswordOfTheStandardLibrary(value, 200)) << serial;
    }
}

} // namespace
