#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "Kor/Sorn/Descriptors/System.h"

// What identifies a scanner and its state: the board's serial number, the space of the root file
// system, the installed scanner packages and the device's GPG key.
namespace Kor::Sorn::System {

// The name and e-mail address of the device key.
extern const char* const deviceKeyName;
extern const char* const deviceKeyEmail;

// Capacity and available bytes (those an unprivileged user may fill) of "/".
Descriptors::System::DiskSpace DiskSpace();

// The text after ": " on the first line that begins with "Serial" of /proc/cpuinfo, read anew
// each time (a line's final carriage return dropped). The form with a path reads that file.
std::string SerialNumber();
std::string SerialNumber(const std::string& cpuinfoPath);

struct Profile {
    std::uint64_t capacity = 0;
    std::uint64_t available = 0;
    std::string serialNumber;
    std::string server;     // installed version of "dromi-server", or empty; likewise below
    std::string frontend;   // "dromi-frontend"
    std::string controller; // "dromi-controller"
    std::string qa;         // "dromi-qa"

    static Profile Create();
};

// Six lines with labels of 16 characters: serial number, disk space (available / capacity) and
// the four package versions.
std::ostream& operator<<(std::ostream& stream, const Profile& profile);

// Serial number, disk space and every public key of the keyring, ASCII-armoured.
Descriptors::System Descriptor();

// Deletes outdated device keys (RSA 1024) and, when no public key is left, makes the device key
// (RSA 4096, no expiry, no passphrase). Any other key that remains is kept as the device key.
void GenerateKey();

// Decrypts a text encrypted for the device key. The text passes through a file in a directory of
// its own that only this user can enter, removed afterwards; gpg's failure gives the empty text.
std::string Decrypt(const std::string& text);

} // namespace Kor::Sorn::System

namespace Kor::Sorn {

// The device's password of that many upper-case letters, the same on every call for a serial
// number. Stored nowhere, so the steps that make it can never change. Throws std::out_of_range
// for a serial of more than 16 hexadecimal digits.
std::string PasswordFromSerialNumber(const std::string& serialNumber, std::uint64_t length);

} // namespace Kor::Sorn
