/*
 * Draws the scanner's connection instructions into statusArea, a view of the lower part of the
 * base class's picture, so drawing there changes the picture itself. PrintNetworkStatus and
 * PrintAccessPointStatus are alternatives: both set the message band, clear the area, draw their
 * rows and end with the installed versions. Clearing has to come before the rows, because new text
 * does not erase what is already there.
 */
#include "Kor/Sorn/System/NetworkSplashScreen.h"

#include <opencv2/imgproc.hpp>

#include "Kor/Device/Software.h"
#include "Kor/I18n/I18n.h"

namespace Kor::Sorn {

namespace {

// The message band reaches down to row 255, so 14 rows stay free above the status area.
constexpr int statusTop = 270;
constexpr int rowSpacing = 30;
constexpr int dotColumn = 50;
constexpr int labelColumn = 60;
constexpr int addressColumn = 180;
// OpenCV orders colours blue, green, red, which puts red in the third place.
const cv::Scalar green(0, 255, 0, 0);
const cv::Scalar red(0, 0, 255, 0);

// The scanner answers on its multicast-DNS host name and on every address it holds.
const std::string webScheme = "http://";
const std::string ownHostName = "dromi.local";

std::string T(const std::string& key, const I18n::Arguments& arguments = {}) {
    return I18n::T("network", key, arguments);
}

std::string InterfaceLabel(const std::string& name) {
    if (name == "eth0") {
        return T("Ethernet");
    }
    if (name == "wlan0") {
        return T("Wifi");
    }
    return name + T(":");
}

// An interface may hold several addresses, one per line; one line of text can show one of them.
std::string FirstAddress(const std::string& addresses) {
    // Without a line break find gives npos, and substr then returns the whole text.
    return addresses.substr(0, addresses.find('\n'));
}

} // namespace

NetworkSplashScreen::NetworkSplashScreen(int width, int height)
    : SplashScreen(width, height, cv::Scalar(40, 37, 28, 0), cv::Scalar(255, 255, 255, 0), 20, -2, cv::LINE_AA) {
    // The base constructor has already made the picture. A height of 480 gives a status area of
    // 210 rows.
    if (height > statusTop) {
        statusArea = image(cv::Rect(0, statusTop, width, height - statusTop));
    }
}

void NetworkSplashScreen::ClearStatus() {
    statusArea.setTo(background);
}

void NetworkSplashScreen::Circle(int x, int y, const cv::Scalar& colour) {
    if (!statusArea.empty()) {
        cv::circle(statusArea, {x, y}, 5, colour, cv::FILLED, cv::LINE_AA, 0);
    }
}

void NetworkSplashScreen::Print(const std::string& text, int x, int y) {
    DrawText(statusArea, text, foreground, font, {x, y}, textHeight, thickness, cv::LINE_AA);
}

void NetworkSplashScreen::PrintInstalledVersions() {
    const std::string frontend = Software::Installed("dromi-frontend");
    const std::string server = Software::Installed("dromi-server");
    Print("Frontend: v" + frontend, 30, statusArea.rows - 20);
    Print("Server: v" + server, statusArea.cols - 250, statusArea.rows - 20);
}

void NetworkSplashScreen::PrintNetworkStatus(const std::vector<Device::Network::Interface>& interfaces) {
    PrintMessage(T("Connect to your scanner"), T("Connect to the scanners interface in order to begin scanning"));
    ClearStatus();
    int y = 0;
    for (const Device::Network::Interface& interface : interfaces) {
        if (interface.name == "lo" || interface.name == "ap0") {
            continue;
        }
        y += rowSpacing;
        const bool reachable = !interface.ip.empty();
        Circle(dotColumn, y, reachable ? green : red);
        // Half a text height below the dot's centre, which lines the text up with the dot: 40 for
        // the first row at 30.
        const int textRow = y + textHeight / 2;
        Print(InterfaceLabel(interface.name), labelColumn, textRow);
        Print(reachable ? webScheme + FirstAddress(interface.ip) : std::string(29, '-'), addressColumn, textRow);
    }
    // One row below the last interface shown: after two, 60 + 30 + 10 gives the baseline 100; with
    // none, it takes the first row's place at 40.
    Print(webScheme + ownHostName + " ", addressColumn, y + rowSpacing + textHeight / 2);
    PrintInstalledVersions();
}

void NetworkSplashScreen::PrintAccessPointStatus(const Device::Wifi::Network& network, const std::string& ip,
                                                 const std::string& message) {
    PrintMessage(T("Connect your device to wifi"), T("Connect to the scanners wifi hotspot"));
    ClearStatus();
    Print(T("ssid") + network.ssid, labelColumn, 30);
    int nextStepRow = 90;
    int addressRow = 120;
    // A pass phrase takes the rows 60 and 90, so what follows moves down by 60. A public network
    // shows none, even if one is stored.
    if (!network.isPublic && network.password) {
        Print(T("password"), labelColumn, 60);
        Print(*network.password, labelColumn, 90);
        nextStepRow = 150;
        addressRow = 180;
    }
    if (!message.empty()) {
        Print(message, labelColumn, nextStepRow);
    } else {
        Print(T("Then connect to the scanner interface"), labelColumn, nextStepRow);
        if (!ip.empty()) {
            Print(T("FrontendAddr", {{"ip", ip}}), labelColumn, addressRow);
        }
    }
    PrintInstalledVersions();
}

} // namespace Kor::Sorn
