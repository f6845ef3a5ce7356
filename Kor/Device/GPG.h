#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Keys and encryption with the machine's gpg tool on the user's default keyring (GNUPGHOME).
// Every operation runs gpg once, with its arguments as they are (no shell) and any text on its
// standard input, and keeps no state. Failures of the tool are logged.
namespace Kor::GPG {

// One key of a listing, each member as the listing prints it.
struct Key {
    std::string fingerprint;
    std::string name;      // of the first user id
    std::string email;     // of that user id, without the angle brackets
    std::string algorithm; // such as "rsa4096"
    std::string validity;  // of that user id, without the square brackets
    std::string created;   // the creation date
};

bool operator==(const Key& left, const Key& right);

// Makes a key pair whose subkey has the type and length of the primary key. An empty passphrase
// leaves the secret key unprotected. Throws "Cannot generate GPG key" when gpg fails, and before
// running it when a field holds a line break (which would add lines of its own to gpg's
// parameters).
void GenerateKey(const std::string& passphrase, const std::string& name, const std::string& email,
                 const std::string& expiryDate, const std::string& keyType, std::int32_t keyLength);

std::vector<Key> ListPublicKeys();
std::vector<Key> ListPrivateKeys();
// The keys of gpg's human-readable listing, read by position from each record word ("pub" or
// "sec") on: algorithm, date, flags, fingerprint, "uid", validity, one-word name and e-mail.
// Another layout (a name of several words, an expiry note) shifts the members.
std::vector<Key> ParseListing(const std::string& listing, const std::string& recordWord);

// The ASCII-armoured public keys that the key selects (a fingerprint, key id or user id); every
// public key of the keyring for an empty key. Empty when gpg fails.
std::string ExportPublicKeys(const std::string& key);

// Each throws "Cannot delete GPG key." when gpg fails. gpg deletes a public key only once its
// secret key is gone: DeleteKey deletes both, the secret key first.
void DeletePublicKey(const std::string& key);
void DeletePrivateKey(const std::string& key);
void DeleteKey(const std::string& key);

// Encrypts the text, followed by a line feed, for the recipient into the file (overwritten).
void Encrypt(const std::string& text, const std::string& file, const std::string& recipient);
// The decrypted content of the file without one trailing line feed; empty (and logged) when gpg
// cannot decrypt it.
std::string Decrypt(const std::string& file, const std::string& passphrase);

} // namespace Kor::GPG
