// Records that come from a scanner or from discovery: what a reader gets from incomplete or
// wrong answers, and the few places where one record reads another's JSON.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Descriptors/Calibration.h"
#include "Kor/Sorn/Descriptors/Network.h"
#include "Kor/Sorn/Descriptors/ProtocolInfo.h"
#include "Kor/Sorn/Descriptors/ScannerList.h"
#include "Kor/Sorn/Descriptors/StorageInfo.h"
#include "Kor/Sorn/Descriptors/System.h"
#include "Kor/Sorn/Descriptors/Wifi.h"
#include "Support/PayloadConversions.h"

namespace Kor::Sorn::Descriptors {
namespace {

using ::Kor::Testing::Attempt;

// Parses the text, reads it as T and returns the text of the resulting outcome. The record is
// turned back into JSON so that the callback returns the same type for every T. T appears only in
// the body, so each call has to name it.
template <typename T>
std::string ReadError(const char* text) {
    return Attempt([&] { return json(json::parse(text).get<T>()); }).text;
}

// The capability list is left out when it is empty, while the version is required on reading and a
// number in quotes is not converted.
TEST(PeerDescriptor, ProtocolInfoOfTheProcessingServer) {
    const ProtocolInfo info{1, {scanCaptureStreamingCapability}};
    EXPECT_EQ(json(info).dump(), R"({"capabilities":["scanCaptureStreaming"],"version":1})");
    EXPECT_EQ(json(ProtocolInfo{1, {}}).dump(), R"({"version":1})");
    EXPECT_EQ(ReadError<ProtocolInfo>(R"({"capabilities": []})"), "[json.exception.out_of_range.403] key 'version' not found");
    EXPECT_EQ(ReadError<ProtocolInfo>(R"({"version": "1"})"),
              "[json.exception.type_error.302] type must be number, but is string");
}

// An empty list writes nothing, so the reader has to take a missing key and an empty array as the
// same record.
TEST(PeerDescriptor, ScannerListsReadWithOrWithoutTheirEmptyList) {
    EXPECT_TRUE(json(ScannerList{}).is_null());
    EXPECT_TRUE(json::parse(R"({"scanners": []})").get<ScannerList>() == ScannerList{});
    EXPECT_TRUE(json::object().get<ScannerList>() == ScannerList{});
    // The fractional port 80.5 is cut to 80. The empty version is still written: a missing key
    // would come back from operator[] as null, which does not equal an empty string.
    json scanner = json::parse(R"({"name": "A", "host": "dromi.local", "ip": "10.0.0.2", "port": 80.5, "version": ""})");
    EXPECT_EQ(scanner.get<ScannerList::Scanner>().port, 80);
    EXPECT_EQ(json(scanner.get<ScannerList::Scanner>())["version"], "");
}

TEST(PeerDescriptor, DiskSpaceOfASystemReadsAsAStorageSpace) {
    // Both sizes exceed the 32-bit maximum of 4294967295, so a narrower member on either side
    // would change them. They also differ from each other, which shows up swapped keys.
    const System::DiskSpace disk{64000000000ULL, 12000000000ULL};
    const auto space = json(disk).get<StorageInfo::Space>();
    EXPECT_EQ(space.capacity, 64000000000ULL);
    EXPECT_EQ(space.available, 12000000000ULL);
    EXPECT_EQ(json(space), json(disk));
}

TEST(PeerDescriptor, StorageInfoScannerSpaceIsSetOnlyByAWholeRead) {
    // The local space is written even when it is all zeros, but the scanner's space only once it
    // is set.
    EXPECT_EQ(json(StorageInfo{}).dump(), R"({"local":{"available":0,"capacity":0}})");
    StorageInfo info;
    info.scanner = StorageInfo::Space{1, 2};
    EXPECT_EQ(json(info).size(), 2u);
    EXPECT_FALSE(info == StorageInfo{});
    // The scanner space set above must be gone afterwards, because a read without that key does
    // not keep the old value.
    from_json(json::parse(R"({"local": {"available": 1, "capacity": 2}})"), info);
    EXPECT_FALSE(info.scanner.has_value());
    EXPECT_EQ(ReadError<StorageInfo>(R"({"local": {"available": 1, "capacity": 2}, "scanner": {"available": 5}})"),
              "[json.exception.out_of_range.403] key 'capacity' not found");
    // A null scanner is not taken as a missing one: the key is present, so its value is read as a
    // space and fails.
    EXPECT_EQ(ReadError<StorageInfo>(R"({"local": {"available": 1, "capacity": 2}, "scanner": null})"),
              "[json.exception.type_error.304] cannot use at() with null");
    EXPECT_EQ(ReadError<StorageInfo>(R"({"scanner": {"available": 1, "capacity": 2}})"),
              "[json.exception.out_of_range.403] key 'local' not found");
    // Numbers are converted without a range check: -1 wraps to 2^64 - 1, and 2.5 below is cut to
    // 2.
    EXPECT_EQ(json::parse(R"({"local": {"available": 1, "capacity": -1}})").get<StorageInfo>().local.capacity,
              18446744073709551615ULL);
    EXPECT_EQ(json::parse(R"({"local": {"available": 1, "capacity": 2.5}})").get<StorageInfo>().local.capacity, 2u);
}

TEST(PeerDescriptor, WifiNetworksAndTheirCredentials) {
    Wifi::Network open;
    open.ssid = "Guest";
    // The unset password and quality leave no key, while the two false flags are written.
    EXPECT_EQ(json(open).dump(), R"({"isActive":false,"isPublic":false,"ssid":"Guest"})");
    Wifi::Network emptyPassword = open;
    // An empty password is a value of its own: it is written, and it makes the network differ from
    // one without a password.
    emptyPassword.password = "";
    EXPECT_EQ(json(emptyPassword)["password"], "");
    EXPECT_FALSE(emptyPassword == open);
    // A boolean is accepted where a number is expected, so true reads as 1. The fraction in 55.9
    // below is dropped, not rounded.
    EXPECT_EQ(json::parse(R"({"ssid": "a", "isPublic": false, "isActive": false, "quality": true})")
                  .get<Wifi::Network>()
                  .quality,
              1);
    EXPECT_EQ(json::parse(R"({"ssid": "a", "isPublic": false, "isActive": false, "quality": 55.9})")
                  .get<Wifi::Network>()
                  .quality,
              55);

    Wifi wifi;
    wifi.ssid = "Workshop";
    wifi.networks = {open};
    // The reverse does not hold: the number 1 is refused as a boolean. The first network is valid,
    // so one bad entry fails the whole list.
    EXPECT_EQ(ReadError<Wifi>(R"({"ssid": "a", "networks": [{"ssid": "b", "isPublic": true, "isActive": true},
                                                             {"ssid": "c", "isPublic": 1, "isActive": true}]})"),
              "[json.exception.type_error.302] type must be boolean, but is number");
    // The record still holds one network from above, and reading an object without the key has to
    // empty the list.
    from_json(json::parse(R"({"ssid": "a"})"), wifi);
    EXPECT_TRUE(wifi.networks.empty());
}

TEST(PeerDescriptor, NetworkInterfacesWithoutAnAssociation) {
    // The empty ssid stands for a missing association. It has to be written, since the reader
    // refuses an interface without that key.
    const Network::Interface wired{"eth0", "10.0.0.2", ""};
    EXPECT_EQ(json(wired).dump(), R"({"ip":"10.0.0.2","name":"eth0","ssid":""})");
    EXPECT_TRUE(json(wired).get<Network::Interface>() == wired);
    EXPECT_EQ(ReadError<Network::Interface>(R"({"name": "eth0", "ip": ""})"),
              "[json.exception.out_of_range.403] key 'ssid' not found");
}

TEST(PeerDescriptor, CalibrationStatesAndCards) {
    EXPECT_EQ(json(Calibration::Camera{}).dump(), R"({"quality":"None"})");
    EXPECT_EQ(json(Calibration::Turntable{}).dump(), R"({"quality":"None"})");
    // Camera 0 is written although it is the default, because reading a capture target requires
    // the key.
    EXPECT_EQ(json(Calibration::CaptureTarget{}).dump(), R"({"camera":0})");
    EXPECT_EQ(ReadError<Calibration::CaptureTarget>(R"({"quads": [1, 2]})"),
              "[json.exception.out_of_range.403] key 'camera' not found");
    // The quads are optional: the second target has none and still reads, next to a first one with
    // eight values.
    const auto targets = json::parse(R"([{"camera": 0, "quads": [1, 2, 3, 4, 5, 6, 7, 8]}, {"camera": 1}])")
                             .get<std::vector<Calibration::CaptureTarget>>();
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].quads.size(), 8u);

    // A card may come without a target, but one that is present must be complete, so the missing
    // hold fails the whole card.
    EXPECT_EQ(ReadError<Calibration::DetectedCard>(R"({"size": [9, 6], "target": {"match": 1}})"),
              "[json.exception.out_of_range.403] key 'hold' not found");
    Calibration::DetectedCard withoutTarget;
    withoutTarget.size = {9, 6};
    // A target holding only default values is not the same as no target, so the two cards must
    // differ.
    Calibration::DetectedCard zeroTarget = withoutTarget;
    zeroTarget.target = Calibration::DetectedCard::Target{};
    EXPECT_FALSE(withoutTarget == zeroTarget);
}

} // namespace
} // namespace Kor::Sorn::Descriptors
