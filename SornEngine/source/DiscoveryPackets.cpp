#include "DiscoveryPackets.h"

#include <algorithm>
#include <optional>

#include <glog/logging.h>
#include <nlohmann/json.hpp>

namespace Kor::Sorn::Discovery {

namespace {

constexpr std::size_t headerSize = 12;
constexpr std::size_t recordFixedSize = 10;  // type, class, time to live, data length
constexpr int maximumNameSteps = 63;
constexpr std::uint8_t pointerMark = 0xC0;
constexpr std::int32_t defaultScannerPort = 8081;

void AppendNumber(std::vector<std::uint8_t>& bytes, std::uint16_t value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::uint16_t NumberAt(const std::uint8_t* data, std::size_t position) {
    return static_cast<std::uint16_t>((data[position] << 8) | data[position + 1]);
}

std::string FirstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

// Whether the text can go into the list, which is JSON: its writer is the judge.
bool IsUtf8(const std::string& text) {
    try {
        (void)nlohmann::json(text).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// A name read from a datagram and the position where the record goes on after it.
struct Name {
    std::string text;
    std::size_t end = 0;
};

// Reads the possibly compressed name at position. Every label and pointer is checked against
// the datagram's end, and pointer chains are cut after a fixed number of steps, so a hostile
// datagram can neither make us read past it nor loop. A name that is not ended by a zero byte
// within those limits gives nothing.
std::optional<Name> ReadName(const std::uint8_t* data, std::size_t size, std::size_t position) {
    Name name;
    bool pointerSeen = false;
    for (int step = 0; step < maximumNameSteps && position < size; ++step) {
        const std::uint8_t length = data[position];
        if (length >= pointerMark) {
            if (position + 1 >= size) {
                return std::nullopt;
            }
            if (!pointerSeen) {
                name.end = position + 2;
                pointerSeen = true;
            }
            position = (static_cast<std::size_t>(length & 0x3F) << 8) | data[position + 1];
        } else if (length == 0) {
            if (!pointerSeen) {
                name.end = position + 1;
            }
            return name;
        } else {
            if (size - position - 1 < length) {
                return std::nullopt;
            }
            if (!name.text.empty()) {
                name.text += '.';
            }
            name.text.append(reinterpret_cast<const char*>(data + position + 1), length);
            position += 1 + static_cast<std::size_t>(length);
        }
    }
    return std::nullopt;
}

// The candidate of an instance, created unless the list is full.
Candidate* FindOrAddCandidate(Answers& answers, const std::string& instance) {
    const auto found = answers.candidates.find(instance);
    if (found != answers.candidates.end()) {
        return &found->second;
    }
    if (answers.candidates.size() >= maximumCandidates) {
        return nullptr;
    }
    return &answers.candidates[instance];
}

void AddAddress(Answers& answers, const std::string& host, const std::uint8_t* address) {
    // The default host must find room even when a flood of other names filled the table.
    if (answers.addresses.count(host) == 0 && answers.addresses.size() >= maximumCandidates && host != defaultHost) {
        return;
    }
    answers.addresses[host] = std::to_string(address[0]) + "." + std::to_string(address[1]) + "." +
                              std::to_string(address[2]) + "." + std::to_string(address[3]);
}

// Reads one resource record at position; returns where the next one starts, or nothing when the
// datagram stops making sense there.
std::optional<std::size_t> ReadRecord(const std::uint8_t* data, std::size_t size, std::size_t position,
                                      Answers& answers) {
    if (size - position < recordFixedSize) {
        return std::nullopt;
    }
    const auto owner = ReadName(data, size, position);
    if (!owner || size - owner->end < recordFixedSize) {
        return std::nullopt;
    }
    const std::uint16_t type = NumberAt(data, owner->end);
    const std::uint16_t dataLength = NumberAt(data, owner->end + 8);
    const std::size_t dataStart = owner->end + recordFixedSize;
    if (size - dataStart < dataLength) {
        return std::nullopt;
    }
    const std::size_t next = dataStart + dataLength;
    if (type == typePTR && owner->text == serviceType) {
        const auto instance = ReadName(data, size, dataStart);
        if (!instance) {
            return std::nullopt;
        }
        if (Candidate* candidate = FindOrAddCandidate(answers, instance->text)) {
            if (candidate->name.empty()) {
                candidate->name = FirstLabel(instance->text);
            }
        }
    } else if (type == typeSRV && dataLength >= 7) {
        const auto target = ReadName(data, size, dataStart + 6);
        if (!target) {
            return std::nullopt;
        }
        if (Candidate* candidate = FindOrAddCandidate(answers, owner->text)) {
            candidate->host = target->text;
            candidate->port = NumberAt(data, dataStart + 4);
            if (candidate->name.empty()) {
                candidate->name = FirstLabel(owner->text);
            }
        }
    } else if (type == typeA && dataLength == 4) {
        AddAddress(answers, owner->text, data + dataStart);
    }
    return next;
}

} // namespace

std::vector<std::uint8_t> BuildQuery(const std::string& name, std::uint16_t type, std::uint16_t identifier) {
    std::vector<std::uint8_t> bytes;
    AppendNumber(bytes, identifier);
    AppendNumber(bytes, 0);  // flags: a standard query
    AppendNumber(bytes, 1);  // one question
    AppendNumber(bytes, 0);
    AppendNumber(bytes, 0);
    AppendNumber(bytes, 0);
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t dot = std::min(name.find('.', start), name.size());
        bytes.push_back(static_cast<std::uint8_t>(dot - start));
        bytes.insert(bytes.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                     name.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    bytes.push_back(0);
    AppendNumber(bytes, type);
    AppendNumber(bytes, 1);  // class IN, answers by multicast
    return bytes;
}

void ReadResponse(const std::uint8_t* data, std::size_t size, Answers& answers) {
    if (size < headerSize || (data[2] & 0x80) == 0) {
        return;
    }
    const std::size_t questions = NumberAt(data, 4);
    const std::size_t records =
        static_cast<std::size_t>(NumberAt(data, 6)) + NumberAt(data, 8) + NumberAt(data, 10);
    std::size_t position = headerSize;
    for (std::size_t question = 0; question < questions; ++question) {
        const auto name = ReadName(data, size, position);
        if (!name) {
            return;
        }
        position = name->end;
        if (size - position < 4) {
            break;
        }
        position += 4;
    }
    for (std::size_t record = 0; record < records; ++record) {
        const auto next = ReadRecord(data, size, position, answers);
        if (!next) {
            return;
        }
        position = *next;
    }
}

std::vector<Descriptors::ScannerList::Scanner> Scanners(Answers answers) {
    std::vector<Descriptors::ScannerList::Scanner> scanners;
    for (auto& [instance, candidate] : answers.candidates) {
        const auto address = answers.addresses.find(candidate.host);
        if (address != answers.addresses.end()) {
            candidate.ip = address->second;
        }
        if (candidate.ip.empty() && candidate.host.empty()) {
            continue;
        }
        // Labels are bytes; one responder's odd name must not cost everybody the list.
        if (!IsUtf8(candidate.name) || !IsUtf8(candidate.host)) {
            LOG(WARNING) << "Discovery: skipping a scanner whose name or host is not UTF-8.";
            continue;
        }
        scanners.push_back({candidate.name, candidate.host, candidate.ip, candidate.port, ""});
        // A second instance on the same host gets no address of its own.
        answers.addresses.erase(candidate.host);
    }
    const auto fallback = answers.addresses.find(defaultHost);
    if (fallback != answers.addresses.end()) {
        bool listed = false;
        for (const auto& scanner : scanners) {
            listed = listed || scanner.ip == fallback->second;
        }
        if (!listed) {
            scanners.push_back({"DROMI", defaultHost, fallback->second, defaultScannerPort, ""});
        }
    }
    return scanners;
}

} // namespace Kor::Sorn::Discovery
