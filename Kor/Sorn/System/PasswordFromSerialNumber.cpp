#include <random>

#include "Kor/Sorn/System/System.h"

namespace Kor::Sorn {
namespace {

constexpr std::uint64_t alphabetSize = 26;

bool IsHexadecimal(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

// The serial's value when it is a hexadecimal number, else its last (at most) eight characters,
// the last one in the lowest byte.
std::uint64_t SerialValue(const std::string& serialNumber) {
    if (IsHexadecimal(serialNumber)) {
        return std::stoull(serialNumber, nullptr, 16);
    }
    std::uint64_t value = 0;
    const std::size_t start = serialNumber.size() > 8 ? serialNumber.size() - 8 : 0;
    for (std::size_t i = start; i < serialNumber.size(); ++i) {
        value = value << 8 | static_cast<unsigned char>(serialNumber[i]);
    }
    return value;
}

// Spreads the bits of neighbouring serial numbers (the finalising step of SplitMix64).
std::uint64_t Scramble(std::uint64_t value) {
    value += 0x9E3779B97F4A7C15ULL;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ULL;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBULL;
    return value ^ (value >> 31);
}

// A uniform number from 0 to 25: Lemire's multiply-and-reject mapping of one 64-bit draw, as the
// GNU standard library maps std::uniform_int_distribution over std::mt19937_64. It is written out
// here so that no change of a library can change a device's password.
std::uint64_t Letter(std::mt19937_64& engine) {
    unsigned __int128 product = static_cast<unsigned __int128>(engine()) * alphabetSize;
    auto low = static_cast<std::uint64_t>(product);
    if (low < alphabetSize) {
        const std::uint64_t threshold = (0 - alphabetSize) % alphabetSize;
        while (low < threshold) {
            product = static_cast<unsigned __int128>(engine()) * alphabetSize;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

} // namespace

std::string PasswordFromSerialNumber(const std::string& serialNumber, std::uint64_t length) {
    std::mt19937_64 engine(Scramble(SerialValue(serialNumber)));
    std::string password;
    password.reserve(length);
    for (std::uint64_t i = 0; i < length; ++i) {
        for (std::uint64_t skip = Letter(engine); skip > 0; --skip) {
            Letter(engine);
        }
        password += static_cast<char>('A' + Letter(engine));
    }
    return password;
}

} // namespace Kor::Sorn
