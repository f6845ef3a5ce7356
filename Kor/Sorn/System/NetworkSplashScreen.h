#pragma once

#include <string>
#include <vector>

#include "Kor/Device/Network.h"
#include "Kor/Device/Wifi.h"
#include "Kor/Sorn/System/SplashScreen.h"

namespace Kor::Sorn {

// The splash screen that tells a user how to reach the scanner: below the message band, from row
// 270, a status area with the state of its network interfaces or the instructions for joining its
// hotspot, and the installed versions of its software. Texts come from the "network" translations.
class NetworkSplashScreen : public SplashScreen {
public:
    NetworkSplashScreen(int width, int height);

    void ClearStatus();
    // A filled dot of radius 5 centred at (x, y) of the status area.
    void Circle(int x, int y, const cv::Scalar& colour);
    // One line of regular text in the status area, its baseline starting at (x, y).
    void Print(const std::string& text, int x, int y);
    // "Frontend: v<version>" and "Server: v<version>" on the status area's last line.
    void PrintInstalledVersions();
    // One row per interface but "lo" and "ap0": a green dot and its web address when it has an IPv4
    // address, else a red dot and a dashed line; then the scanner's own web address.
    void PrintNetworkStatus(const std::vector<Device::Network::Interface>& interfaces);
    // How to join the hotspot: its name, its pass phrase when it has one, then the message, or when
    // that is empty, the next step and the scanner's address at ip (when given).
    void PrintAccessPointStatus(const Device::Wifi::Network& network, const std::string& ip,
                                const std::string& message);

private:
    cv::Mat statusArea; // empty when the picture is 270 rows high or less
};

} // namespace Kor::Sorn
