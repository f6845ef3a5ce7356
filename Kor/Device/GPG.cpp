/*
 * Builds gpg command lines, runs them through one helper and interprets the result. Operations
 * that must succeed go through Act, which throws on a non-zero status; listings, export and
 * decryption go through Query, which hands back the output regardless, so their callers learn of a
 * failure only from missing output and the log. Secrets and texts travel on standard input, not in
 * the arguments.
 */
#include "Kor/Device/GPG.h"

#include <sstream>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Core/System.h"

namespace Kor::GPG {
namespace {

// gpg's result; a gpg that cannot be started counts as failed, with the reason logged. The
// operation names gpg's command in the log.
CommandResult Gpg(const std::string& operation, const std::vector<std::string>& arguments,
                  const std::string& input = {}) {
    std::vector<std::string> command{"gpg"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    CommandResult result;
    try {
        result = RunCommand(command, {input, ""});
    } catch (const std::exception& error) {
        LOG(WARNING) << EscapedControls(error.what());
    }
    if (result.exitStatus != 0) {
        LOG(WARNING) << "gpg " << operation << " ended with status " << result.exitStatus << ".";
    }
    return result;
}

// The output of a query, whatever reached it when gpg failed.
std::string Query(const std::string& operation, const std::vector<std::string>& arguments,
                  const std::string& input = {}) {
    return Gpg(operation, arguments, input).output;
}

void Act(const std::string& operation, const std::vector<std::string>& arguments, const std::string& failure,
         const std::string& input = {}) {
    if (Gpg(operation, arguments, input).exitStatus != 0) {
        KOR_THROW(failure);
    }
}

void RefuseLineBreaks(const std::string& field, const std::string& what) {
    if (field.find_first_of("\n\r") != std::string::npos) {
        KOR_THROW("Cannot generate GPG key.  The " + what + " holds a line break.");
    }
}

bool Enclosed(const std::string& text, char open, char close) {
    // The length test leaves "[]" as it is and keeps a lone character from counting as both ends;
    // "[x]" passes and is later cut to "x".
    return text.size() > 2 && text.front() == open && text.back() == close;
}

} // namespace

// Validity takes part too, so the same key listed before and after a change of trust compares as
// different.
bool operator==(const Key& left, const Key& right) {
    return left.fingerprint == right.fingerprint && left.name == right.name && left.email == right.email &&
           left.algorithm == right.algorithm && left.validity == right.validity && left.created == right.created;
}

void GenerateKey(const std::string& passphrase, const std::string& name, const std::string& email,
                 const std::string& expiryDate, const std::string& keyType, std::int32_t keyLength) {
    // The checks come before anything is composed, since each text becomes the rest of one
    // parameter line. The key length is a number and cannot break a line.
    RefuseLineBreaks(passphrase, "passphrase");
    RefuseLineBreaks(name, "name");
    RefuseLineBreaks(email, "e-mail address");
    RefuseLineBreaks(expiryDate, "expiry date");
    RefuseLineBreaks(keyType, "key type");
    std::ostringstream parameters;
    // Key-Type has to come first, because it starts a new parameter block for gpg.
    parameters << "Key-Type: " << keyType << "\n";
    parameters << "Key-Length: " << keyLength << "\n";
    parameters << "Subkey-Type: " << keyType << "\n";
    parameters << "Subkey-Length: " << keyLength << "\n";
    parameters << "Name-Real: " << name << "\n";
    parameters << "Name-Email: " << email << "\n";
    // gpg refuses a "Passphrase:" line without a value.
    parameters << (passphrase.empty() ? "%no-protection" : "Passphrase: " + passphrase) << "\n";
    parameters << "Expire-Date: " << expiryDate << "\n";
    // Tells gpg to carry out the generation with the parameters above.
    parameters << "%commit\n";
    Act("--generate-key", {"--batch", "--generate-key"}, "Cannot generate GPG key", parameters.str());
}

std::vector<Key> ParseListing(const std::string& listing, const std::string& recordWord) {
    std::vector<Key> keys;
    std::istringstream tokens(listing);
    std::string token;
    while (tokens >> token) {
        // Tokens outside a record, such as the heading or the subkey lines, are skipped until the
        // next record word.
        if (token != recordWord) {
            continue;
        }
        // The key joins the result before its members are read, so a record cut short still
        // appears, with the missing members empty.
        Key& key = keys.emplace_back();
        std::string ignored;
        // For "pub rsa4096 DATE [SC] FINGERPRINT uid [ultimate] NAME MAIL" the two ignored tokens
        // are "[SC]" and "uid".
        tokens >> key.algorithm >> key.created >> ignored >> key.fingerprint >> ignored >> key.validity;
        // gpg pads short validity words inside the brackets: "[ unknown]" arrives as two tokens.
        while (!key.validity.empty() && key.validity.front() == '[' && key.validity.back() != ']' && tokens >> token) {
            // "[" and "unknown]" join to "[unknown]", which the step below cuts to "unknown". The
            // loop also ends when the listing does.
            key.validity += token;
        }
        tokens >> key.name >> key.email;
        if (Enclosed(key.validity, '[', ']')) {
            key.validity = key.validity.substr(1, key.validity.size() - 2);
        }
        if (Enclosed(key.email, '<', '>')) {
            key.email = key.email.substr(1, key.email.size() - 2);
        }
        // Clearing the state after a truncated record cannot loop forever: the next extraction at
        // the end of the listing fails again.
        tokens.clear();
    }
    return keys;
}

std::vector<Key> ListPublicKeys() {
    return ParseListing(Query("--list-keys", {"--list-keys"}), "pub");
}

std::vector<Key> ListPrivateKeys() {
    return ParseListing(Query("--list-secret-keys", {"--list-secret-keys"}), "sec");
}

std::string ExportPublicKeys(const std::string& key) {
    std::vector<std::string> arguments{"--armor", "--export"};
    // With no key argument gpg exports the whole keyring; an empty argument would be passed on as
    // a key to look for.
    if (!key.empty()) {
        arguments.push_back(key);
    }
    return Query("--export", arguments);
}

void DeletePublicKey(const std::string& key) {
    // Batch mode cannot ask for confirmation, so --yes gives it in advance.
    Act("--delete-keys", {"--batch", "--yes", "--delete-keys", key}, "Cannot delete GPG key.");
}

void DeletePrivateKey(const std::string& key) {
    // In batch mode gpg accepts a secret key for deletion only by its fingerprint.
    Act("--delete-secret-keys", {"--batch", "--yes", "--delete-secret-keys", key}, "Cannot delete GPG key.");
}

void DeleteKey(const std::string& key) {
    // If this throws, the public key stays in place.
    DeletePrivateKey(key);
    DeletePublicKey(key);
}

void Encrypt(const std::string& text, const std::string& file, const std::string& recipient) {
    // --always-trust lets gpg use a recipient key that nobody has certified, and --yes lets it
    // replace an existing file. With no input file named, gpg reads the text from standard input.
    Act("--encrypt", {"--encrypt", "--always-trust", "--yes", "--recipient", recipient, "--output", file},
        "Cannot encrypt file" + file + " with recipient " + recipient + ".", text + "\n");
}

std::string Decrypt(const std::string& file, const std::string& passphrase) {
    // The passphrase goes on gpg's standard input, where no process listing shows it.
    std::string text =
        Query("--decrypt", {"--pinentry-mode=loopback", "--passphrase-fd", "0", "--decrypt", file}, passphrase);
    // Undoes the line feed that Encrypt appends: "a" is stored as "a\n" and comes back as "a".
    // Only one is removed, so a text that itself ended in a line feed keeps it.
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

} // namespace Kor::GPG
