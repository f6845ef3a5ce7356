/*
 * Keeps the device's key pair current and decrypts texts with it. GenerateKey first removes
 * outdated keys from the keyring and then looks at what is left, so the order of its two steps
 * decides whether a new key is made. Decrypt hands gpg a file rather than the text itself, and
 * ties that file's life to a directory object on its stack.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Device/GPG.h"
#include "Kor/Sorn/System/System.h"

namespace Kor::Sorn::System {

// GenerateKey compares key names with this text, so after a change of it RSA 1024 keys under the
// former name would no longer be deleted.
const char* const deviceKeyName = "Quellfordstrand";
const char* const deviceKeyEmail = "support@quellfordstrand.example";

namespace {

// The device key has no passphrase.
const std::string passphrase;

bool HasSecretKey(const std::string& fingerprint) {
    for (const auto& key : GPG::ListPrivateKeys()) {
        if (key.fingerprint == fingerprint) {
            return true;
        }
    }
    return false;
}

// A fresh directory below the system's temporary directory that only this user can enter,
// removed with its content when the object goes.
class PrivateDirectory {
public:
    PrivateDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kor-decrypt-XXXXXX").string();
        // mkdtemp replaces the six X in place, which is why the pattern is a modifiable string,
        // and creates the directory with mode 0700.
        if (mkdtemp(pattern.data()) == nullptr) {
            KOR_THROW("Cannot create a private directory in " + std::filesystem::temp_directory_path().string() +
                      " : " + std::strerror(errno) + ".");
        }
        m_path = pattern;
    }
    ~PrivateDirectory() {
        // The error code keeps remove_all from throwing for a file system error: a destructor may
        // run while another exception is under way, so a failure is only logged.
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
        if (error) {
            LOG(WARNING) << "Cannot remove " << EscapedControls(m_path) << " : " << error.message() << ".";
        }
    }
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;

    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

void WriteNewFile(const std::string& path, const std::string& text) {
    const auto fail = [&] { KOR_THROW("Cannot write to file " + path + " : " + std::strerror(errno) + "."); };
    // O_EXCL makes an existing name an error instead of writing into that file, and mode 0600
    // leaves it to this user from the moment it exists.
    UniqueDescriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!file.IsOpen()) {
        fail();
    }
    std::size_t written = 0;
    // write may take only part of the text: of 10 bytes it may accept 6, and the next round sends
    // the remaining 4. An interrupted call is repeated with nothing counted.
    while (written < text.size()) {
        const ssize_t count = write(file.Get(), text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            fail();
        }
        written += static_cast<std::size_t>(count);
    }
}

} // namespace

void GenerateKey() {
    for (const auto& key : GPG::ListPublicKeys()) {
        if (key.name == deviceKeyName && key.algorithm == "rsa1024") {
            // gpg keeps a public key while its secret key exists.
            if (HasSecretKey(key.fingerprint)) {
                GPG::DeleteKey(key.fingerprint);
            } else {
                GPG::DeletePublicKey(key.fingerprint);
            }
        }
    }
    // Listed anew, since the loop above may have emptied the keyring.
    if (GPG::ListPublicKeys().empty()) {
        GPG::GenerateKey(passphrase, deviceKeyName, deviceKeyEmail, "0", "RSA", 4096);
    }
}

std::string Decrypt(const std::string& text) {
    // Declared first, so it is destroyed after gpg has read the file, and also when writing or
    // decrypting throws.
    const PrivateDirectory directory;
    const std::string file = directory / "encrypted.gpg";
    WriteNewFile(file, text);
    return GPG::Decrypt(file, passphrase);
}

} // namespace Kor::Sorn::System
