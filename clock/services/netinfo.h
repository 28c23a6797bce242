// Network details (addresses, gateway, name servers, DHCP mode, link
// state, camera device), the terminal's identity (serial number, host
// name, MAC address) and the WLAN configuration.
#pragma once
#include <stdint.h>

#include "state.h"

#ifdef __cplusplus
extern "C" {
#endif

#define NETINFO_HOSTNAME_PREFIX "VHKQ"
#define NETINFO_SERIAL_FILE "/var/local/data/SerialNumber.txt"
#define NETINFO_HOSTNAME_FILE "/etc/hostname"
#define NETINFO_WPA_FILE "/etc/wpa_supplicant.conf"

// Takes a dotted address from a command's output into p_addr (16 bytes) and,
// with a machine, into ax..dx and s1x.  0 when the output began with a
// digit, else -1.
int utils_parse_net_details(vm_t* p_vm, char* p_addr, const char* p_output);
// Runs p_cmd and parses its output as above.
int utils_get_net_details(vm_t* p_vm, char* p_addr, const char* p_label, const char* p_cmd);

int utils_get_ip(vm_t* p_vm, char* p_addr, int32_t p_configured);
int utils_get_netmask(vm_t* p_vm, char* p_addr, int32_t p_configured);
int utils_get_broadcast(vm_t* p_vm, char* p_addr, int32_t p_configured);
int utils_get_gateway(vm_t* p_vm, char* p_addr, int32_t p_configured);
int utils_get_dns1(vm_t* p_vm, char* p_addr, int32_t p_configured);
int utils_get_dns2(vm_t* p_vm, char* p_addr, int32_t p_configured);
int utils_get_dns3(vm_t* p_vm, char* p_addr, int32_t p_configured);
int utils_get_dns4(vm_t* p_vm, char* p_addr, int32_t p_configured);
int utils_get_m_ip(vm_t* p_vm, char* p_addr, int32_t p_configured);
// 1 DHCP, 0 static, -1 failure; also in ax.  hx < 1 eth0, else wlan0.
int utils_get_dhcp(vm_t* p_vm);
// Link state word (p_text at least 21 bytes); 0, or -1.
int utils_get_operstate(vm_t* p_vm, char* p_text, int32_t p_configured);
// N of the first /dev/videoN (a single digit), or -1.
int utils_get_video_dev(void);

// Identity.  File names are system paths (mapped under the path root here).
int utils_read_serial_number(const char* p_file);
int utils_read_serial_hostname(const char* p_file);
int utils_set_serial_number(vm_t* p_vm, int32_t p_serial);
int utils_set_hostname(unitedstates_t* p_us, int32_t p_serial);
int utils_set_mac_address(unitedstates_t* p_us, int32_t p_serial);
// Start-up check: serial number file against the host name, then the MAC.
void utils_check_identity(unitedstates_t* p_us);

// 1 when a WLAN value may be written between double quotes in the
// configuration file: printable, no double quote, at most 63 characters.
int utils_wlan_value_ok(const char* p_value);
// Brings the wireless configuration and link in line with the settings.
void utils_config_wlan(const char* p_ssid, const char* p_psk);

#ifdef __cplusplus
}
#endif
