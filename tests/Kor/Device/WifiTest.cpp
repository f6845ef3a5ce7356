/*
 * Checks the wifi functions without a radio or a running supplicant. Fake command-line tools
 * record their arguments and play success or failure, scan results are built by hand as linked
 * iwlib structures, and hotspot settings are written to a temporary directory. Tests with fake
 * tools compare the whole call log, so a name that must not reach a command shows up as a missing
 * entry. The loopback interface serves where a real interface without wireless support is needed.
 */
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <iwlib.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Kor/Device/Internal/WifiSteps.h"
#include "Kor/Device/Wifi.h"
#include "Kor/Sorn/System/WifiDescriptor.h"
#include "Support/RecordedFakeCommands.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace std::chrono_literals;
using Kor::Device::Wifi::Network;
using Kor::Device::Wifi::WpaState;
using Kor::Testing::RecordedFakeCommands;
using Kor::Testing::ThrownMessage;

// The supplicant's spelling of each state, without the key and the newline, which the test adds.
// It can differ from the enumerator by more than case, as with 4WAY_HANDSHAKE.
const std::vector<std::pair<WpaState, std::string>> states{
    {WpaState::Disconnected, "DISCONNECTED"},
    {WpaState::InterfaceDisabled, "INTERFACE_DISABLED"},
    {WpaState::Inactive, "INACTIVE"},
    {WpaState::Scanning, "SCANNING"},
    {WpaState::Authenticating, "AUTHENTICATING"},
    {WpaState::Associating, "ASSOCIATING"},
    {WpaState::Associated, "ASSOCIATED"},
    {WpaState::FourWayHandshake, "4WAY_HANDSHAKE"},
    {WpaState::GroupHandshake, "GROUP_HANDSHAKE"},
    {WpaState::Completed, "COMPLETED"},
};

TEST(Wifi, EveryStateLineGivesItsStateAndAnythingElseDisconnected) {
    for (const auto& [state, line] : states) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Kor::Device::Wifi::Internal::StateOfStatusLines("wpa_state=" + line + "\n"), state);
    }
    struct Case {
        const char* name;
        std::string lines;
    };
    // Disconnected is both a real state and the fallback, so text that is not understood never
    // passes for a connection. The input must be exactly one state line with its newline: even two
    // equal valid lines are refused.
    const Case disconnected[] = {
        {"no newline", "wpa_state=COMPLETED"},    {"two lines", "wpa_state=COMPLETED\nwpa_state=COMPLETED\n"},
        {"lower case", "wpa_state=completed\n"},  {"empty", ""},
        {"unknown state", "wpa_state=UNKNOWN\n"}, {"blank before the newline", "wpa_state=COMPLETED \n"},
    };
    for (const Case& c : disconnected) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Kor::Device::Wifi::Internal::StateOfStatusLines(c.lines), WpaState::Disconnected);
    }
}

TEST(Wifi, StatesPrintTheirNamesAndValuesOutsideTheTableAreRefused) {
    // In the order of the enumerator values, since the loop casts each index to a state. A state
    // added in the middle has to be added at the same place here.
    const std::vector<std::string> names{"Disconnected",   "InterfaceDisabled", "Inactive",   "Scanning",
                                         "Authenticating", "Associating",       "Associated", "FourWayHandshake",
                                         "GroupHandshake", "Completed"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto state = static_cast<WpaState>(i);
        EXPECT_EQ(Kor::Device::Wifi::ToString(state), names[i]);
        std::ostringstream printed;
        printed << state;
        EXPECT_EQ(printed.str(), names[i]);
    }
    // The ten names cover 0 to 9, so 10 and -1 are the nearest values outside on either side.
    EXPECT_THROW(Kor::Device::Wifi::ToString(static_cast<WpaState>(10)), std::out_of_range);
    EXPECT_THROW(Kor::Device::Wifi::ToString(static_cast<WpaState>(-1)), std::out_of_range);
}

// The supplicant's whole status is filtered to its state line, for the interface asked about.
TEST(Wifi, GetStateAsksTheSupplicantAboutTheInterface) {
    RecordedFakeCommands tools;
    // Answers only the exact arguments for wlan0 and fails for others. The reply holds other
    // key=value lines before and after the state, so passing it on unfiltered would give
    // Disconnected.
    tools.Add("wpa_cli", "[ \"$1 $2 $3\" = 'status -i wlan0' ] || { echo 'Failed to connect'; exit 1; }\n"
                         "printf 'bssid=02:00:00:00:01:00\\nssid=Lab\\nid=0\\nmode=station\\n"
                         "wpa_state=COMPLETED\\nip_address=10.0.0.7\\n'");
    EXPECT_EQ(Kor::Device::Wifi::GetState("wlan0"), WpaState::Completed);
    EXPECT_EQ(Kor::Device::Wifi::GetState("wlan1"), WpaState::Disconnected);
    EXPECT_EQ(Kor::Device::Wifi::GetState("a;touch x"), WpaState::Disconnected);
    // Two entries for three queries: the name with a semicolon is turned down before any command
    // runs.
    EXPECT_EQ(tools.Calls(), "wpa_cli [status] [-i] [wlan0]\nwpa_cli [status] [-i] [wlan1]\n");
}

TEST(Wifi, ReconfigureRunsTheSupplicantAsRootAndReportsItsFailure) {
    RecordedFakeCommands tools;
    // The fake sudo records its own call and then runs the command, so each privileged call leaves
    // two entries in the log.
    tools.AddSudo();
    // The second argument is the interface, and the result of this test is the exit status:
    // success for wlan0, failure for anything else.
    tools.Add("wpa_cli", "[ \"$2\" = wlan0 ]");
    Kor::Device::Wifi::Reconfigure("wlan0");
    EXPECT_EQ(ThrownMessage([] { Kor::Device::Wifi::Reconfigure("wlan1"); }),
              "Cannot reconfigure wifi interface wlan1.");
    // The message is the same as for a failed command, but the log below has no entry for this
    // name: it never reached sudo.
    EXPECT_EQ(ThrownMessage([] { Kor::Device::Wifi::Reconfigure("$(id) x"); }),
              "Cannot reconfigure wifi interface $(id) x.");
    EXPECT_EQ(tools.Calls(), "sudo [wpa_cli] [-i] [wlan0] [reconfigure]\n"
                             "wpa_cli [-i] [wlan0] [reconfigure]\n"
                             "sudo [wpa_cli] [-i] [wlan1] [reconfigure]\n"
                             "wpa_cli [-i] [wlan1] [reconfigure]\n");
}

// A fake "iw" that fails the given number of times, then succeeds.
void AddFailingScan(RecordedFakeCommands& tools, int failures) {
    // The count is kept in a file because each scan is a new process. The script stores count + 1
    // and succeeds once the old count has reached the limit: with one failure asked for, the first
    // run tests 0 >= 1 and fails, the second tests 1 >= 1 and succeeds.
    const std::string script = "count=0\n"
                               "[ -f \"$file\" ] && read -r count < \"$file\"\n"
                               "echo $((count + 1)) > \"$file\"\n"
                               "[ \"$count\" -ge ";
    tools.Add("iw", "file='" + (tools / "scans") + "'\n" + script + std::to_string(failures) + " ]");
}

// Builds the expected log of a command that is tried several times; zero times gives an empty log.
std::string Repeated(const std::string& line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) {
        text += line;
    }
    return text;
}

TEST(Wifi, TheScanRefreshTriesThirtyTimes) {
    const std::string attempt = "sudo [iw] [wlan0] [scan]\niw [wlan0] [scan]\n";
    struct Case {
        const char* name;
        int failures;
        int attempts;
        bool refreshed;
    };
    // The rows sit on both sides of the limit: after 29 failures the 30th try still succeeds,
    // after 30 the refresh gives up without a 31st.
    const Case cases[] = {
        {"at once", 0, 1, true},
        {"at the last try", 29, 30, true},
        {"never", 30, 30, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Fakes are made anew for each row, so neither the failure count nor the log carries over.
        RecordedFakeCommands tools;
        tools.AddSudo();
        AddFailingScan(tools, c.failures);
        // The pause between tries is set to zero, so thirty failures cost no waiting.
        const std::string message =
            ThrownMessage([] { Kor::Device::Wifi::Internal::RefreshScanResults("wlan0", 30, 0ms); });
        EXPECT_EQ(message, c.refreshed ? "no exception" : "Failed to refresh the Wifi list");
        EXPECT_EQ(tools.Calls(), Repeated(attempt, c.attempts));
    }
}

// Without a radio the scan ends at the driver's range query, after the interface was brought up
// and the scan refreshed (here after one failure and its pause).
TEST(Wifi, ListNetworksBringsTheInterfaceUpAndRefreshesTheScanBeforeAskingTheDriver) {
    RecordedFakeCommands tools;
    tools.AddSudo();
    // Succeeds for lo alone, so the scan can only follow if the right interface was brought up.
    tools.Add("ifconfig", "[ \"$1\" = lo ]");
    AddFailingScan(tools, 1);
    // The range query goes through iwlib to the kernel, not through a fake tool. Loopback has no
    // wireless extensions, so it fails there.
    EXPECT_EQ(ThrownMessage([] { Kor::Device::Wifi::ListNetworks("lo"); }), "Error during iw_get_range_info");
    EXPECT_EQ(tools.Calls(), "sudo [ifconfig] [lo] [up]\nifconfig [lo] [up]\n"
                             "sudo [iw] [lo] [scan]\niw [lo] [scan]\n"
                             "sudo [iw] [lo] [scan]\niw [lo] [scan]\n");
}

TEST(Wifi, ListNetworksRefusesInterfacesItCannotUse) {
    RecordedFakeCommands tools;
    tools.AddSudo();
    tools.Add("ifconfig", "exit 1");
    tools.Add("iw", "true");
    struct Case {
        const char* name;
        std::string interface;
        std::string message;
    };
    // The first two names are refused before any command runs. The third is well formed, so it
    // gets as far as ifconfig, which fails.
    const Case cases[] = {
        {"empty name", "", "Cannot scan an empty network interface."},
        {"name a shell would run", "x;id -u",
         "Cannot scan the network interface \"x;id -u\": that is not an interface name."},
        {"interface that does not come up", "wlan9", "Failed to put the interface in UP state"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ThrownMessage([&] { Kor::Device::Wifi::ListNetworks(c.interface); }), c.message);
    }
    // The log spans all rows. It holds one attempt to bring up wlan9 and no scan, though the fake
    // iw would have succeeded.
    EXPECT_EQ(tools.Calls(), "sudo [ifconfig] [wlan9] [up]\nifconfig [wlan9] [up]\n");
}

// An interface without wireless support, one that does not exist and a malformed name all give an
// empty name instead of an exception.
TEST(Wifi, SSIDIsEmptyWithoutWirelessExtensions) {
    EXPECT_EQ(Kor::Device::Wifi::SSID("lo"), "");
    EXPECT_EQ(Kor::Device::Wifi::SSID("no-such-if0"), "");
    EXPECT_EQ(Kor::Device::Wifi::SSID("a;b c"), "");
}

// A scan result as a driver reports it; quality -1 stands for no statistics.
wireless_scan Result(const std::string& essid, int quality, bool open = false, bool hasEssid = true) {
    // Zeroed, so the list pointer is null and the ESSID stays terminated after the copy below.
    wireless_scan result{};
    result.b.has_essid = hasEssid ? 1 : 0;
    // Copies at most one byte less than the buffer holds, which keeps the terminating zero.
    std::memcpy(result.b.essid, essid.data(), std::min(essid.size(), sizeof result.b.essid - 1));
    result.b.key_flags = open ? IW_ENCODE_DISABLED : IW_ENCODE_ENABLED;
    result.has_stats = quality >= 0 ? 1 : 0;
    // The clamp keeps -1 from turning into 255 in the unsigned byte.
    result.stats.qual.qual = static_cast<__u8>(std::max(quality, 0));
    return result;
}

std::vector<Network> Convert(std::vector<wireless_scan> results) {
    // Links each result to its neighbour; the last keeps the null pointer that ends the list. The
    // vector must not grow afterwards, or the links would dangle. Writing i + 1 < size also avoids
    // the wrap-around of size - 1 on an empty vector.
    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
        results[i].next = &results[i + 1];
    }
    return Kor::Device::Wifi::Internal::NetworksInRange(results.empty() ? nullptr : results.data());
}

TEST(Wifi, ScanResultsBecomeOneNetworkPerNameFirstResultWinning) {
    // Five bytes plus 27 make 32, the longest ESSID allowed, with two bytes that are not valid
    // UTF-8. The name must come through unchanged here; replacing bytes is left to the descriptor.
    const std::string notUtf8 = std::string("Caf\xe9\xff", 5) + std::string(27, 'x');
    const std::vector<Network> networks = Convert({
        Result("Lab", 35),
        Result("", 70),                     // hidden
        Result("Ignored", 70, true, false), // no ESSID at all
        Result("Guest", 70, true),
        Result("Lab", 70, true), // stronger, but the first "Lab" stays
        Result("Loud", 255),
        Result("Quiet", -1),
        Result("Almost", 69),
        Result(notUtf8, 7),
    });
    struct Expected {
        std::string ssid;
        bool isPublic;
        int quality;
    };
    // Quality is a percentage of 70, rounded down and not capped: 35 gives 50, 69 gives 98 (from
    // 98.57), 7 gives 10 and 255 gives 364. A result without statistics gets 0, not an absent
    // value. Nine results leave six networks: two have no name and one repeats "Lab".
    const std::vector<Expected> expected{
        {"Lab", false, 50},  {"Guest", true, 100},  {"Loud", false, 364},
        {"Quiet", false, 0}, {"Almost", false, 98}, {notUtf8, false, 10},
    };
    // Must hold before the loop, which indexes both lists by the expected size.
    ASSERT_EQ(networks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].ssid);
        EXPECT_EQ(networks[i].ssid, expected[i].ssid);
        EXPECT_EQ(networks[i].isPublic, expected[i].isPublic);
        EXPECT_TRUE(networks[i].isActive);
        EXPECT_FALSE(networks[i].password.has_value());
        EXPECT_EQ(networks[i].quality, expected[i].quality);
    }
    EXPECT_TRUE(Convert({}).empty());
}

// Names from the air may hold any bytes; their task-output form can always be written as JSON.
TEST(Wifi, DescriptorsReplaceBytesThatAreNotUtf8) {
    // The explicit length has to match the bytes: three letters, two invalid bytes and the
    // exclamation mark make six.
    Network scanned;
    scanned.ssid = std::string("Caf\xe9\xff!", 6);
    scanned.isPublic = true;
    scanned.isActive = true;
    scanned.quality = 42;
    Network hotspot;
    hotspot.ssid = "Atelier \xc3\xa9t\xc3\xa9";
    hotspot.password = std::string("pa\x80ss", 5);

    // The current name is a lone lead byte of a two-byte character, an incomplete sequence rather
    // than a forbidden byte.
    const auto descriptor = Kor::Device::Wifi::ToDescriptor(std::string("\xc3", 1), {scanned, hotspot});

    // The dump is part of the check: by default nlohmann::json throws when it writes a string that
    // is not valid UTF-8.
    const nlohmann::json written = nlohmann::json::parse(nlohmann::json(descriptor).dump());
    EXPECT_EQ(written["ssid"], "\xef\xbf\xbd");
    // Each invalid byte gets its own replacement character, EF BF BD, so two bad bytes give two of
    // them. Valid accented letters in the hotspot's name pass unchanged.
    EXPECT_EQ(written["networks"][0]["ssid"], "Caf\xef\xbf\xbd\xef\xbf\xbd!");
    EXPECT_EQ(written["networks"][0]["isPublic"], true);
    EXPECT_EQ(written["networks"][0]["isActive"], true);
    EXPECT_EQ(written["networks"][0]["quality"], 42);
    // A network without a password has no such key at all, rather than a null value.
    EXPECT_FALSE(written["networks"][0].contains("password"));
    EXPECT_EQ(written["networks"][1]["ssid"], "Atelier \xc3\xa9t\xc3\xa9");
    EXPECT_EQ(written["networks"][1]["password"], "pa\xef\xbf\xbdss");
}

TEST(Wifi, TheHotspotConfigurationIsReadByKeysAtTheStartOfALine) {
    struct Case {
        const char* name;
        std::string content;
        std::string ssid;
        bool isPublic;
        std::optional<std::string> password;
    };
    // A key counts only at the start of a line, after optional blanks; a plain text search would
    // take "0" from ignore_broadcast_ssid=0 as the name. Only the exact value 0 makes a network
    // public, so 00 leaves it closed. Values keep their blanks but not a carriage return, and the
    // last line needs no newline.
    const Case cases[] = {
        {"closed network", "interface=ap0\nssid=Scanner\nwpa=2\nwpa_passphrase=secret words\n", "Scanner", false,
         "secret words"},
        {"open network keeps no pass phrase", "wpa_passphrase=unused\nssid=Open\nwpa=0", "Open", true, std::nullopt},
        {"longer key ending in the key", "ignore_broadcast_ssid=0\nssid=Net\nwpa=2\nwpa_passphrase=p\n", "Net", false,
         "p"},
        {"CRLF line ends", "ssid=Net\r\nwpa=0\r\n", "Net", true, std::nullopt},
        {"commented-out settings", "#ssid=old\n  # wpa=0\nssid=new\nwpa=2\nwpa_passphrase=x\n", "new", false, "x"},
        {"blanks before a key", "  ssid=Indented\n\twpa=0\n", "Indented", true, std::nullopt},
        {"first line of a key wins", "ssid=first\nssid=second\nwpa=0\n", "first", true, std::nullopt},
        {"value kept untrimmed", "ssid= spaced \nwpa=2\nwpa_passphrase= p \n", " spaced ", false, " p "},
        {"wpa other than 0", "ssid=N\nwpa=00\nwpa_passphrase=q\n", "N", false, "q"},
    };
    Kor::Testing::TemporaryDirectory directory;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory / "hostapd.conf";
        Kor::Testing::WriteFileBytes(path, c.content);
        const Network network = Kor::Device::Wifi::ReadConfiguration(path);
        EXPECT_EQ(network.ssid, c.ssid);
        EXPECT_EQ(network.isPublic, c.isPublic);
        EXPECT_EQ(network.password, c.password);
        // The file says nothing about the radio, so the network is inactive and its quality is
        // absent, unlike the 0 of a scan result without statistics.
        EXPECT_FALSE(network.isActive);
        EXPECT_FALSE(network.quality.has_value());
    }
}

TEST(Wifi, AHotspotConfigurationWithoutAKeyOrFileFails) {
    Kor::Testing::TemporaryDirectory directory;
    struct Case {
        const char* name;
        std::string content;
        std::string message;
    };
    // A pass phrase is required only of a closed network. In the other rows a similar key is
    // present, ignore_broadcast_ssid or wpa_passphrase, and must not stand in for the missing one.
    const Case cases[] = {
        {"closed without pass phrase", "ssid=Net\nwpa=2\n", "Cannot find substring: wpa_passphrase="},
        {"no name", "wpa=0\n#ssid=old\nignore_broadcast_ssid=1\n", "Cannot find substring: ssid="},
        {"no wpa line", "ssid=Net\nwpa_passphrase=x\n", "Cannot find substring: wpa="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory / "hostapd.conf";
        Kor::Testing::WriteFileBytes(path, c.content);
        EXPECT_EQ(ThrownMessage([&] { Kor::Device::Wifi::ReadConfiguration(path); }), c.message);
    }
    const std::string missing = directory / "missing.conf";
    EXPECT_EQ(ThrownMessage([&] { Kor::Device::Wifi::ReadConfiguration(missing); }),
              "Cannot open " + missing + ": No such file or directory.");
    // On Linux a directory can be opened for reading and fails only at the read, so this reaches
    // the second error message.
    EXPECT_EQ(ThrownMessage([&] { Kor::Device::Wifi::ReadConfiguration(directory.Path().string()); }),
              "Cannot read " + directory.Path().string() + ": Is a directory.");
}

TEST(Wifi, NetworksPrintOnOneLine) {
    struct Case {
        const char* name;
        Network network;
        std::string line;
    };
    // The initializers follow the order name, public, active, password, quality. The tab after the
    // activity is printed even when nothing follows it.
    const Case cases[] = {
        {"scanned open network", {"Lab", true, true, std::nullopt, 50}, "SSID : Lab\tPublic\tActive\t50 / 100"},
        {"hotspot with a pass phrase",
         {"Ap", false, false, "pw", std::nullopt},
         "SSID : Ap\tPrivate\tInactive\tPassword : pw"},
        {"both, with nothing between", {"X", false, true, "pw", 7}, "SSID : X\tPrivate\tActive\tPassword : pw7 / 100"},
        {"neither", {"", false, false, std::nullopt, std::nullopt}, "SSID : \tPrivate\tInactive\t"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ostringstream printed;
        printed << c.network;
        EXPECT_EQ(printed.str(), c.line);
    }
}

// No fake tools are needed: both calls throw although their arguments are well formed.
TEST(Wifi, ConnectAndDisconnectAreReserved) {
    const auto ignore = [](const std::string&) {};
    EXPECT_EQ(ThrownMessage([&] { Kor::Device::Wifi::Connect("wlan0", "Net", "pw", ignore, 10); }), "Not implemented");
    EXPECT_EQ(ThrownMessage([&] { Kor::Device::Wifi::Disconnect("wlan0", ignore, 10); }), "Not implemented");
}

} // namespace
