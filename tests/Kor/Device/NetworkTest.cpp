/*
 * Checks how interfaces are listed, looked up by name and validated. One test builds real
 * interfaces in the private namespaces of a child process and lists them with the real "ip".
 * Others put fake ls, ip and iwgetid commands in place before the listing, then compare the fields
 * and, in one case, the exact calls. Names full of shell characters run through all of this, with
 * a file in the working directory as the sign that one was run.
 */
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Kor/Device/Network.h"
#include "Support/ChildProcess.h"
#include "Support/RecordedFakeCommands.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace {

using Kor::Device::Network::GetIP;
using Kor::Device::Network::Interface;
using Kor::Device::Network::IsValidInterfaceName;
using Kor::Device::Network::ListInterfaces;
using Kor::Testing::RecordedFakeCommands;

// Sorts its own copy by bytes, for listings whose order the test does not want to depend on.
std::vector<Interface> SortedByName(std::vector<Interface> interfaces) {
    std::sort(interfaces.begin(), interfaces.end(),
              [](const Interface& a, const Interface& b) { return a.name < b.name; });
    return interfaces;
}

void ExpectInterfaces(const std::vector<Interface>& actual, const std::vector<Interface>& expected) {
    // Must come first, since the loop indexes actual up to the expected size. The assertion leaves
    // only this function; the calling test goes on, marked as failed.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(actual[i].name, expected[i].name);
        EXPECT_EQ(actual[i].ip, expected[i].ip);
        EXPECT_EQ(actual[i].ssid, expected[i].ssid);
    }
}

// Runs "ip" with the arguments and fails the test when it does not succeed.
void Ip(const std::vector<std::string>& arguments) {
    // Each argument stays a string of its own, so a name like $(id>c) needs no quoting.
    std::vector<std::string> command{"ip"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const Kor::CommandResult result = Kor::RunCommand(command);
    ASSERT_EQ(result.exitStatus, 0) << "ip failed with the arguments " << ::testing::PrintToString(arguments);
}

// A network namespace and a mount namespace of the child's own, with sysfs mounted anew so that
// /sys/class/net lists the private network's interfaces and not the machine's.
void EnterPrivateNetwork() {
    ASSERT_EQ(unshare(CLONE_NEWNET | CLONE_NEWNS), 0)
        << "Cannot make private network and mount namespaces (this test needs to run as root): "
        << std::strerror(errno);
    // Must come before the mount below: where mounts are shared, the new sysfs would otherwise
    // spread to the machine's own mount namespace.
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
    // A sysfs mount shows the network namespace of the process that mounts it, so this works only
    // after unshare.
    ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << std::strerror(errno);
}

// The kernel allows names that a shell would run or that "ip" reads as a keyword ("up" alone
// would list the addresses of every interface that is up): such an interface gets its own
// addresses through the name as it is, and nothing runs.
void ListThePrivateNetwork() {
    // A fatal failure returns only from the helper it happens in. Without this check the links
    // below would be created in the machine's own network.
    ASSERT_NO_FATAL_FAILURE(EnterPrivateNetwork());
    Kor::Testing::TemporaryDirectory workingDirectory;
    // Should a shell ever run the name below, its redirection leaves a file "c" in this directory,
    // which the last check looks for.
    ASSERT_EQ(chdir(workingDirectory.Path().c_str()), 0);
    const std::string shellName = "$(id>c)";
    Ip({"link", "set", "lo", "up"});
    // A veth link comes as a pair, so the two commands make four interfaces. x'y gets no address
    // and must be listed with an empty field.
    Ip({"link", "add", "kv0", "type", "veth", "peer", "name", "x'y"});
    Ip({"link", "add", shellName, "type", "veth", "peer", "name", "up"});
    Ip({"address", "add", "10.77.0.1/24", "dev", "kv0"});
    Ip({"address", "add", "10.77.1.1/24", "dev", "kv0"});
    Ip({"address", "add", "10.78.0.1/24", "dev", shellName});
    Ip({"address", "add", "10.79.0.1/24", "dev", "up"});
    RecordedFakeCommands tools;
    // Answers only for kv0 with -r, so a network name on another interface would mean that the
    // arguments were mixed up.
    tools.Add("iwgetid", "[ \"$1\" = kv0 ] && [ \"$2\" = -r ] && echo Lab");

    const std::vector<Interface> interfaces = ListInterfaces();

    // Byte order puts '$' before the letters. Two addresses of one interface are joined by a
    // newline with none at the end, and the prefix length is dropped.
    ExpectInterfaces(SortedByName(interfaces), {
                                                   {shellName, "10.78.0.1", ""},
                                                   {"kv0", "10.77.0.1\n10.77.1.1", "Lab"},
                                                   {"lo", "127.0.0.1", ""},
                                                   {"up", "10.79.0.1", ""},
                                                   {"x'y", "", ""},
                                               });
    EXPECT_EQ(GetIP("kv0", interfaces), "10.77.0.1\n10.77.1.1");
    EXPECT_FALSE(fs::exists(workingDirectory.Path() / "c")) << "A name ran as a command.";
}

TEST(Network, ListsThePrivateNetworksInterfacesWithTheAddressesGivenThem) {
    // Namespaces and working directory belong to a process, so the changes end with the child and
    // do not reach the other tests.
    EXPECT_EQ(Kor::Testing::RunInChild(ListThePrivateNetwork), 0) << "The child reported failures.";
}

// Names the kernel never gives, as a listing might still show them: kept as listed, with empty
// fields and no command run for them.
TEST(Network, NamesThatAreNoInterfaceNamesRunNoCommand) {
    Kor::Testing::TemporaryDirectory workingDirectory;
    // The working directory is shared by the whole process, so it is put back right after the
    // listing. In between, a name run as a command would create "pwned" in the temporary
    // directory.
    const fs::path previous = fs::current_path();
    fs::current_path(workingDirectory.Path());
    RecordedFakeCommands tools;
    // The final wlan0 has no newline after it and must still be listed. The blanks at the end of
    // 'odd  ' must survive too, or the name would turn into a valid one.
    tools.Add("ls", "[ \"$1\" = /sys/class/net ] && printf '%s\\n' eth0 'odd  ' 'a;touch pwned' '$(id)' \"x'y\" -v "
                    "sixteen-bytes-ab && printf 'wlan0'");
    // $6 is the interface in "-f inet addr show dev NAME". Only eth0 gets address lines; the
    // closing true makes the command succeed for the other names, where the test before it fails.
    tools.Add("ip", "echo \"2: $6: <BROADCAST,UP> mtu 1500\"\n"
                    "[ \"$6\" = eth0 ] && printf '    inet 192.168.1.20/24 brd 192.168.1.255 scope global eth0\\n"
                    "       valid_lft forever preferred_lft forever\\n"
                    "    inet 10.0.0.5/8 scope global secondary eth0\\n'\n"
                    "true");
    // For other names the bracket test fails, so the fake prints nothing and exits with a non-zero
    // status, which must leave the field empty.
    tools.Add("iwgetid", "[ \"$1\" = wlan0 ] && echo 'Cafe Net'");

    const std::vector<Interface> interfaces = ListInterfaces();
    fs::current_path(previous);

    // Compared unsorted: the entries keep the order in which ls printed them.
    ExpectInterfaces(interfaces, {
                                     {"eth0", "192.168.1.20\n10.0.0.5", ""},
                                     {"odd  ", "", ""},
                                     {"a;touch pwned", "", ""},
                                     {"$(id)", "", ""},
                                     {"x'y", "", ""},
                                     {"-v", "", ""},
                                     {"sixteen-bytes-ab", "", ""},
                                     {"wlan0", "", "Cafe Net"},
                                 });
    // The brackets show where each argument begins and ends. "odd  ", "a;touch pwned", "-v" and
    // the sixteen-byte name are missing after the ls line, while $(id) and x'y are valid names and
    // arrive as single arguments. Four names with two calls each and the ls make nine lines.
    EXPECT_EQ(tools.Calls(), "ls [/sys/class/net]\n"
                             "ip [-f] [inet] [addr] [show] [dev] [eth0]\n"
                             "iwgetid [eth0] [-r]\n"
                             "ip [-f] [inet] [addr] [show] [dev] [$(id)]\n"
                             "iwgetid [$(id)] [-r]\n"
                             "ip [-f] [inet] [addr] [show] [dev] [x'y]\n"
                             "iwgetid [x'y] [-r]\n"
                             "ip [-f] [inet] [addr] [show] [dev] [wlan0]\n"
                             "iwgetid [wlan0] [-r]\n");
    EXPECT_FALSE(fs::exists(workingDirectory.Path() / "pwned"));
}

// An "ip" that does not mention the interface tells nothing about it, and missing tools leave
// the fields empty.
TEST(Network, OutputThatIsNotAboutTheInterfaceAndMissingToolsGiveEmptyFields) {
    RecordedFakeCommands tools;
    tools.Add("ls", "echo eth0");
    // The line has the form of an address line but belongs to other0, and no heading names eth0.
    // Taking it would give eth0 a foreign address.
    tools.Add("ip", "echo '    inet 10.1.2.3/8 scope global other0'");
    // at() throws on an empty list, where plain indexing would read past its end.
    EXPECT_EQ(SortedByName(ListInterfaces()).at(0).ip, "");

    tools.Add("ls", "true");
    EXPECT_TRUE(ListInterfaces().empty());
}

TEST(Network, GetIPTakesTheFirstInterfaceOfTheName) {
    // eth0 appears twice with different addresses, so the first match can be told from the last.
    // ETH1 differs from the requested eth1 only in case.
    const std::vector<Interface> interfaces{
        {"eth0", "10.0.0.1", ""}, {"wlan0", "", "Net"}, {"eth0", "10.0.0.2", ""}, {"ETH1", "10.0.0.3", ""}};
    struct Case {
        const char* name;
        std::string interface;
        std::vector<Interface> list;
        std::string ip;
    };
    // An unknown name and an interface without an address both give an empty string, so a caller
    // cannot tell them apart by the result.
    const Case cases[] = {
        {"first of a name listed twice", "eth0", interfaces, "10.0.0.1"},
        {"interface without an address", "wlan0", interfaces, ""},
        {"case matters", "eth1", interfaces, ""},
        {"name not listed", "eth9", interfaces, ""},
        {"empty list", "eth0", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetIP(c.interface, c.list), c.ip);
    }
}

TEST(Network, InterfaceNamesAreCheckedAsTheKernelAndTheToolsReadThem) {
    struct Case {
        const char* name;
        std::string interface;
        bool valid;
    };
    // Linux keeps a name in 16 bytes with its closing zero, so 15 is the longest: fifteen-bytes-a
    // just fits and sixteen-bytes-ab does not. Shell characters are allowed, because names are
    // passed as arguments and not through a shell. A leading dash is refused although the kernel
    // takes it, since the tools would read it as an option.
    const Case cases[] = {
        {"plain", "eth0", true},
        {"fifteen bytes", "fifteen-bytes-a", true},
        {"shell characters without blanks", "$(id)`x`;'\"|&", true},
        {"non-ASCII bytes", "w\xc3\xa9", true},
        {"empty", "", false},
        {"sixteen bytes", "sixteen-bytes-ab", false},
        {"slash", "a/b", false},
        {"blank", "a b", false},
        {"trailing blank", "eth0 ", false},
        {"tab", "a\tb", false},
        {"newline", "a\nb", false},
        {"delete character", "a\x7f", false},
        {"leading dash read as an option", "-a", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(IsValidInterfaceName(c.interface), c.valid);
    }
}

} // namespace
