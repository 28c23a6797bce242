// The terminal's network as its programs and files show it in the network
// tests: eth0 at 192.168.1.20/24 behind 192.168.1.1.
#pragma once
#include <string>

namespace netfix {

inline const char kEth[] =
    "eth0      Link encap:Ethernet  HWaddr 00:11:22:33:44:55  \n"
    "          inet addr:192.168.1.20  Bcast:192.168.1.255  Mask:255.255.255.0\n"
    "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n";
inline const char kRoutes[] =
    "Kernel IP routing table\n"
    "Destination     Gateway         Genmask         Flags Metric Ref    Use Iface\n"
    "0.0.0.0         192.168.1.1     0.0.0.0         UG    0      0        0 eth0\n";

// The interfaces file with eth0 "static" or "dhcp", and a Wi-Fi stanza.
inline std::string interfaces_file(const char* p_eth0, bool p_wlan = false) {
  return std::string("auto lo eth0\niface lo inet loopback\n\niface eth0 inet ") + p_eth0 +
         "\n\taddress 192.168.1.20\n\tnetmask 255.255.255.0\n\tbroadcast 192.168.1.255\n"
         "\tgateway 192.168.1.1\n" +
         (p_wlan ? "\niface wlan0 inet dhcp\n" : "");
}

}  // namespace netfix
