/*
 * Builds a datagram by appending to one byte vector, with each step returning the object so that
 * calls chain in wire order. Response starts it with the header, and the record methods put
 * together names, numbers and raw bytes. Counts in the header are taken as given and not compared
 * with the records that follow, so a test can make them disagree.
 */
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Kor::Testing {

// Writes multicast DNS datagrams byte by byte, so that tests can craft both sound answers and
// broken ones.
class MdnsDatagram {
public:
    // A response header with the given counts of questions, answers, authority and additional
    // records.
    static MdnsDatagram Response(std::uint16_t questions, std::uint16_t answers, std::uint16_t authority = 0,
                                 std::uint16_t additional = 0, std::uint16_t flags = 0x8400) {
        MdnsDatagram datagram;
        // Six 16-bit numbers make the 12-byte header, led by an identifier of 0. The flags go
        // second on the wire although they are the last parameter.
        for (const auto value : {std::uint16_t{0}, flags, questions, answers, authority, additional}) {
            datagram.Number(value);
        }
        return datagram;
    }

    MdnsDatagram& Number(std::uint16_t value) {
        // Network order, high byte first: 5353 is 0x14E9 and becomes 0x14, 0xE9.
        return Bytes({static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)});
    }
    MdnsDatagram& Bytes(std::initializer_list<std::uint8_t> bytes) {
        _bytes.insert(_bytes.end(), bytes);
        return *this;
    }
    MdnsDatagram& Bytes(const std::vector<std::uint8_t>& bytes) {
        _bytes.insert(_bytes.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A name as plain labels ended by a zero byte.
    MdnsDatagram& Name(const std::string& name) { return Bytes(Labels(name)); }
    // The two top bits mark a compression pointer, which leaves 14 bits for the offset from the
    // datagram's start. Offset 12, the first name after the header, gives 0xC0, 0x0C.
    MdnsDatagram& Pointer(std::uint16_t offset) { return Number(static_cast<std::uint16_t>(0xC000 | offset)); }

    // The fixed part of a record after its owner name.
    MdnsDatagram& Fixed(std::uint16_t type, std::uint16_t dataLength) {
        // After the type come class 1 (Internet) and a 32-bit lifetime written as two halves, 0
        // and 120, so 120 seconds.
        return Number(type).Number(1).Number(0).Number(120).Number(dataLength);
    }

    MdnsDatagram& Question(const std::string& name, std::uint16_t type) { return Name(name).Number(type).Number(1); }
    MdnsDatagram& Ptr(const std::string& owner, const std::string& instance) {
        // Encoded ahead of the record because its length has to be written before it.
        const auto target = Labels(instance);
        return Name(owner).Fixed(12, static_cast<std::uint16_t>(target.size())).Bytes(target);
    }
    MdnsDatagram& Srv(const std::string& owner, std::uint16_t port, const std::string& host) {
        const auto target = Labels(host);
        // The 6 covers priority, weight and port, two bytes each, in front of the host name.
        return Name(owner).Fixed(33, static_cast<std::uint16_t>(6 + target.size())).Number(0).Number(0).Number(port).Bytes(target);
    }
    MdnsDatagram& A(const std::string& owner, std::initializer_list<std::uint8_t> address) {
        return Name(owner).Fixed(1, static_cast<std::uint16_t>(address.size())).Bytes(address);
    }

    std::size_t Size() const { return _bytes.size(); }
    const std::vector<std::uint8_t>& Data() const { return _bytes; }

    // Puts a length byte before each label: "a.local" becomes 1, a, 5, local, 0, nine bytes in
    // all. An empty name gives the lone zero byte of the root, and a trailing dot changes nothing.
    static std::vector<std::uint8_t> Labels(const std::string& name) {
        std::vector<std::uint8_t> bytes;
        std::size_t start = 0;
        while (start < name.size()) {
            auto dot = name.find('.', start);
            if (dot == std::string::npos) {
                dot = name.size();
            }
            bytes.push_back(static_cast<std::uint8_t>(dot - start));
            bytes.insert(bytes.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                         name.begin() + static_cast<std::ptrdiff_t>(dot));
            start = dot + 1;
        }
        bytes.push_back(0);
        return bytes;
    }

private:
    std::vector<std::uint8_t> _bytes;
};

} // namespace Kor::Testing
