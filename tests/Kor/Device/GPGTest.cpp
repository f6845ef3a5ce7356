/*
 * Checks the GPG functions in two layers: the listing parser on fixed texts, and key and message
 * handling with the real gpg. Parser cases compare whole Key values. Keyring tests create keys
 * with MakeKey, then list, export, delete, encrypt or decrypt with them, and failures surface as
 * an exception text or, for decryption, as an empty string. gpg-agent remembers passphrases
 * between calls, so a test that judges a passphrase has to clear that memory before each
 * decryption.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Kor/Device/GPG.h"
#include "Support/GpgHome.h"
#include "Support/LogCapture.h"
#include "Support/Patience.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace Kor::GPG {

// GoogleTest finds this overload through the namespace of its argument, so it must stay in
// Kor::GPG beside Key; a failed comparison then prints readable fields.
void PrintTo(const Key& key, std::ostream* stream) {
    *stream << "{" << key.fingerprint << ", " << key.name << ", " << key.email << ", " << key.algorithm << ", "
            << key.validity << ", " << key.created << "}";
}

} // namespace Kor::GPG

namespace {

using Kor::GPG::Key;
using Kor::Testing::ThrownMessage;

const char* const fingerprintA = "1BBFB6D8483974774B50B6BEAABA26AF4375F65B";
const char* const fingerprintB = "0123456789ABCDEF0123456789ABCDEF01234567";

TEST(GPGListing, ReadsEachKeyByPosition) {
    const std::string header = "/root/.gnupg/pubring.kbx\n-------------------------\n";
    struct Case {
        const char* name;
        // A padded validity such as "[  full  ]" splits at white space into three words that count
        // as one and are expected as "full". Without a closing bracket the joined parts keep the
        // opening one: "[unknown".
        std::string listing;
        // The word that starts a key's record. Subkey lines begin with "sub" or "ssb" and must not
        // start one.
        const char* recordWord;
        // The braces give fingerprint, name, e-mail, algorithm, validity and creation date. Fields
        // that a cut-off listing does not reach are expected empty.
        std::vector<Key> expected;
    };
    // Counting the record word as 0, the expected values are word 1 (algorithm), 2 (date), 4
    // (fingerprint), 6 (validity), 7 (name) and 8 (e-mail). An expiry note adds two words after
    // the usage, so word 4 becomes "[expires:", the fingerprint lands in the validity at word 6,
    // and "uid" in the name at word 7.
    const Case cases[] = {
        {"two keys with subkeys",
         header + "pub   rsa4096 2026-12-12 [SC]\n      " + fingerprintA +
             "\nuid           [ultimate] Quellfordstrand <support@quellfordstrand.example>\n"
             "sub   rsa4096 2026-12-12 [E]\n\n"
             "pub   rsa1024 2020-01-02 [SCEA]\n      " +
             fingerprintB + "\nuid           [  full  ] Other <o@example.invalid>\nsub   rsa1024 2020-01-02 [SEA]\n\n",
         "pub",
         {{fingerprintA, "Quellfordstrand", "support@quellfordstrand.example", "rsa4096", "ultimate", "2026-12-12"},
          {fingerprintB, "Other", "o@example.invalid", "rsa1024", "full", "2020-01-02"}}},
        {"a validity split by padding",
         std::string("pub   rsa1024 2020-01-02 [SC]\n      ") + fingerprintB +
             "\nuid           [ unknown] Other <o@example.invalid>\n",
         "pub",
         {{fingerprintB, "Other", "o@example.invalid", "rsa1024", "unknown", "2020-01-02"}}},
        {"secret keys",
         std::string("sec   rsa1024 2020-01-02 [SC]\n      ") + fingerprintB +
             "\nuid           [ultimate] Other <o@example.invalid>\nssb   rsa1024 2020-01-02 [E]\n",
         "sec",
         {{fingerprintB, "Other", "o@example.invalid", "rsa1024", "ultimate", "2020-01-02"}}},
        {"the newer tool's default keys",
         header + "pub   ed25519 2024-03-01 [SC]\n      " + fingerprintA +
             "\nuid           [ultimate] Tester <t@example.invalid>\nsub   cv25519 2024-03-01 [E]\n",
         "pub",
         {{fingerprintA, "Tester", "t@example.invalid", "ed25519", "ultimate", "2024-03-01"}}},
        // The positional reading shifts with another layout; the keys this system makes have a
        // one-word name and no expiry.
        {"a name of two words",
         std::string("pub   rsa1024 2020-01-02 [SC]\n      ") + fingerprintB +
             "\nuid           [ultimate] Ada Lovelace <a@example.invalid>\n",
         "pub",
         {{fingerprintB, "Ada", "Lovelace", "rsa1024", "ultimate", "2020-01-02"}}},
        {"an expiry note",
         std::string("pub   rsa1024 2020-01-02 [SC] [expires: 2030-01-01]\n      ") + fingerprintB +
             "\nuid           [ultimate] Other <o@example.invalid>\n",
         "pub",
         {{"[expires:", "uid", "[ultimate]", "rsa1024", fingerprintB, "2020-01-02"}}},
        {"angle brackets alone stay",
         std::string("pub rsa1024 2020-01-02 [SC] ") + fingerprintB + " uid [] Name <>",
         "pub",
         {{fingerprintB, "Name", "<>", "rsa1024", "[]", "2020-01-02"}}},
        {"a listing cut short", "pub   rsa1024 2020-01-02", "pub", {{"", "", "", "rsa1024", "", "2020-01-02"}}},
        {"an unclosed validity at the end",
         "pub rsa1024 2020-01-02 [SC] F uid [ unknown",
         "pub",
         {{"F", "", "", "rsa1024", "[unknown", "2020-01-02"}}},
        {"subkeys only", "sub   rsa4096 2026-12-12 [E]\nssb   rsa4096 2026-12-12 [E]\n", "pub", {}},
        {"public keys asked of a secret listing",
         std::string("sec rsa1024 2020-01-02 [SC] ") + fingerprintB,
         "pub",
         {}},
        {"empty output", "", "pub", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Kor::GPG::ParseListing(c.listing, c.recordWord), c.expected) << c.name;
    }
}

// gpg itself in a keyring of the test's own.
class GPGKeyring : public ::testing::Test {
protected:
    static void MakeKey(const std::string& name, const std::string& passphrase = "") {
        Kor::GPG::GenerateKey(passphrase, name, name + "@example.invalid", "0", "RSA", 1024);
    }

    // Forgets the passphrases the agent holds, so that the next decryption must present one.
    static void ForgetPassphrases() {
        // The timeout turns a hanging agent into a non-zero status. A failed ASSERT leaves only
        // this helper; the calling test goes on.
        ASSERT_EQ(
            Kor::RunCommand({"timeout", Kor::Testing::PatientTimeout(), "gpgconf", "--reload", "gpg-agent"}).exitStatus,
            0);
    }

    Kor::Testing::GpgHome home;
    Kor::Testing::TemporaryDirectory directory;
};

TEST_F(GPGKeyring, GeneratesListsExportsAndDeletesKeys) {
    // An empty list at the start shows that no keys from outside the test are visible.
    EXPECT_TRUE(Kor::GPG::ListPublicKeys().empty());
    MakeKey("Tester");
    const auto keys = Kor::GPG::ListPublicKeys();
    // Must stop the test here, as front() on an empty vector is undefined.
    ASSERT_EQ(keys.size(), 1u);
    // Refers to the local copy of the listing, so the fingerprint stays usable after the key has
    // left the keyring.
    const Key& key = keys.front();
    EXPECT_EQ(key.name, "Tester");
    EXPECT_EQ(key.email, "Tester@example.invalid");
    EXPECT_EQ(key.algorithm, "rsa1024");
    // gpg gives ultimate trust to keys it generates itself.
    EXPECT_EQ(key.validity, "ultimate");
    EXPECT_EQ(key.fingerprint.size(), 40u);
    EXPECT_EQ(key.fingerprint.find_first_not_of("0123456789ABCDEF"), std::string::npos) << key.fingerprint;
    // The secret listing starts its records with "sec" but must yield the same values in every
    // field.
    EXPECT_EQ(Kor::GPG::ListPrivateKeys(), keys);

    MakeKey("Second");
    ASSERT_EQ(Kor::GPG::ListPublicKeys().size(), 2u);
    // An empty selector exports the whole keyring, here two keys, hence the longer text below.
    const std::string all = Kor::GPG::ExportPublicKeys("");
    const std::string one = Kor::GPG::ExportPublicKeys(key.fingerprint);
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(all.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u) << all;
    EXPECT_EQ(one.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0), 0u) << one;
    EXPECT_GT(all.size(), one.size());
    // An unknown key gives an empty export, not an exception.
    EXPECT_EQ(Kor::GPG::ExportPublicKeys("nobody@example.invalid"), "");

    // gpg keeps a public key while its secret key exists.
    EXPECT_EQ(ThrownMessage([&] { Kor::GPG::DeletePublicKey(key.fingerprint); }), "Cannot delete GPG key.");
    // Succeeds where DeletePublicKey was refused, because the secret key goes too.
    Kor::GPG::DeleteKey(key.fingerprint);
    const auto remaining = Kor::GPG::ListPublicKeys();
    ASSERT_EQ(remaining.size(), 1u);
    EXPECT_EQ(remaining.front().name, "Second");
    // The halves can be deleted separately, but only in this order: secret key first, then the
    // public key, which survives this step.
    Kor::GPG::DeletePrivateKey(remaining.front().fingerprint);
    EXPECT_TRUE(Kor::GPG::ListPrivateKeys().empty());
    EXPECT_EQ(Kor::GPG::ListPublicKeys().size(), 1u);
    Kor::GPG::DeletePublicKey(remaining.front().fingerprint);
    EXPECT_TRUE(Kor::GPG::ListPublicKeys().empty());
    EXPECT_EQ(ThrownMessage([&] { Kor::GPG::DeleteKey(key.fingerprint); }), "Cannot delete GPG key.");
}

TEST_F(GPGKeyring, TextsComeBackExactly) {
    MakeKey("Tester");
    // Each text would suffer from some careless way of passing it on: a shell expands $HOME and
    // runs the substitutions, echo interprets \n and \c, command substitution drops final line
    // feeds, and a C string ends at the nul. The explicit length 12 keeps the part behind the nul.
    const std::string texts[] = {
        "plain",
        "$HOME $(touch pwned) `id` \\n \\c \\\\ 'single' \"double\" %s",
        "two\nlines",
        "ends with a line feed\n",
        "\n\n",
        "",
        std::string("nul \0 inside", 12),
    };
    for (const auto& text : texts) {
        const std::string file = directory / "message.gpg";
        // The path is the same in each round, so Encrypt must also replace an existing file.
        Kor::GPG::Encrypt(text, file, "Tester@example.invalid");
        EXPECT_EQ(Kor::GPG::Decrypt(file, ""), text);
    }
    // A shell running the second text would have left this file in the working directory.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(GPGKeyring, APassphraseProtectsTheSecretKey) {
    const std::string passphrase = "pa$$ 'word' `id` \\";
    MakeKey("Tester", passphrase);
    const std::string file = directory / "message.gpg";
    Kor::GPG::Encrypt("secret", file, "Tester@example.invalid");
    // Making the key may have left its passphrase with the agent, and then the wrong one would go
    // unnoticed.
    ForgetPassphrases();
    Kor::Testing::LogCapture log;
    // A wrong passphrase gives an empty string, which is also what an encrypted empty text gives;
    // the logged warning tells them apart.
    EXPECT_EQ(Kor::GPG::Decrypt(file, "wrong"), "");
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "gpg --decrypt ended with status"));
    // Cleared again so that success rests on the passphrase passed in.
    ForgetPassphrases();
    EXPECT_EQ(Kor::GPG::Decrypt(file, passphrase), "secret");
}

TEST_F(GPGKeyring, FailuresAreReported) {
    const std::string file = directory / "message.gpg";
    EXPECT_EQ(ThrownMessage([&] { Kor::GPG::Encrypt("text", file, "nobody@example.invalid"); }),
              "Cannot encrypt file" + file + " with recipient nobody@example.invalid.");
    EXPECT_EQ(ThrownMessage([] { Kor::GPG::GenerateKey("", "Tester", "t@example.invalid", "0", "NOPE", 1024); }),
              "Cannot generate GPG key");
    Kor::Testing::WriteFileBytes(file, "not encrypted");
    // Unencrypted content and an absent file both end in an empty result without an exception.
    EXPECT_EQ(Kor::GPG::Decrypt(file, ""), "");
    EXPECT_EQ(Kor::GPG::Decrypt(directory / "missing.gpg", ""), "");
    // The rejected key type must leave no key behind.
    EXPECT_TRUE(Kor::GPG::ListPublicKeys().empty());
}

TEST_F(GPGKeyring, LineBreaksInTheKeyParametersAreRefused) {
    struct Case {
        const char* what;
        std::vector<std::string> fields; // passphrase, name, email, expiry, type
    };
    // gpg's batch key parameters are read line by line, so a break inside a value would start a
    // statement of its own: "x\n%no-protection" would add a directive after the passphrase x. The
    // expiry "0\n" shows that a break at the very end counts too.
    const Case cases[] = {
        {"passphrase", {"x\n%no-protection", "Tester", "t@example.invalid", "0", "RSA"}},
        {"name", {"", "Tester\nKey-Type: DSA", "t@example.invalid", "0", "RSA"}},
        {"e-mail address", {"", "Tester", "t@example.invalid\r\n%commit", "0", "RSA"}},
        {"expiry date", {"", "Tester", "t@example.invalid", "0\n", "RSA"}},
        {"key type", {"", "Tester", "t@example.invalid", "0", "RSA\nSubkey-Type: DSA"}},
    };
    for (const auto& c : cases) {
        const auto& f = c.fields;
        EXPECT_EQ(ThrownMessage([&] { Kor::GPG::GenerateKey(f[0], f[1], f[2], f[3], f[4], 1024); }),
                  std::string("Cannot generate GPG key.  The ") + c.what + " holds a line break.");
    }
    // The refusal has to come before anything is generated.
    EXPECT_TRUE(Kor::GPG::ListPublicKeys().empty());
}

} // namespace
