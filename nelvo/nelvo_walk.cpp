/*
 * Walks the netlink messages packed in one datagram and turns each complete link message into a
 * line of flag states, appended to a log file named after the local date. A done or error message,
 * or a length that does not fit, ends the walk; other message types are stepped over. The walk
 * keeps its offset within the datagram, so the unsigned count of bytes left cannot wrap.
 */
#include "nelvo_walk.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/pathroot.h"
#include "platform/timebase.h"

namespace {

constexpr const char* kName = "nelvo";

const char* yes_no(uint32_t p_flags, uint32_t p_bit) { return (p_flags & p_bit) ? "Yes" : "No"; }

}  // namespace

// The file is opened anew for each entry, so the first entry after local midnight goes to the next
// day's file.
int32_t utils_write_net_log(const char* p_text) {
  time_t now = timebase_now();
  struct tm local;
  localtime_r(&now, &local);
  char name[64];
  // tm_year counts from 1900 and tm_mon from 0: 124 and 5 give net_log_2024_06_10.log.
  std::snprintf(name, sizeof name, NELVO_LOG_FORMAT, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  std::string path = root_path(name);
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) {
    log_errorfx(__func__, "Unable to open net log file: %s \n", path.c_str());
    return 0;
  }
  // Text from nelvo_state_text already ends in a newline, so such an entry is followed by a line
  // holding one blank.
  std::fprintf(f, "%u %s \n", unsigned(now), p_text);
  std::fclose(f);
  return 1;
}

void nelvo_state_text(uint32_t p_flags, char* p_text, size_t p_size) {
  std::snprintf(p_text, p_size, "Running: %s; Up: %s; Broadcast: %s; Is Loopback: %s; No ARP: %s; Dynamic: %s\n",
                yes_no(p_flags, IFF_RUNNING), yes_no(p_flags, IFF_UP), yes_no(p_flags, IFF_BROADCAST),
                yes_no(p_flags, IFF_LOOPBACK), yes_no(p_flags, IFF_NOARP), yes_no(p_flags, IFF_DYNAMIC));
}

int32_t nelvo_walk(const uint8_t* p_buf, size_t p_len) {
  int32_t written = 0;
  size_t at = 0;
  while (p_len - at >= sizeof(struct nlmsghdr)) {
    struct nlmsghdr h;
    // Copied out because p_buf need not be aligned for the struct.
    std::memcpy(&h, p_buf + at, sizeof h);
    // A length below the header size could keep the walk from advancing; one above the bytes left
    // would lead past the datagram.
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > p_len - at) {
      log_errorfx(__func__, "%s: message of %u bytes with %zu left: rest of the datagram dropped\n", kName,
                  unsigned(h.nlmsg_len), p_len - at);
      break;
    }
    if (h.nlmsg_type == NLMSG_DONE) {
      log_verbosefx(__func__, "Done\n");
      break;
    }
    if (h.nlmsg_type == NLMSG_ERROR) {
      log_errorfx(__func__, "Error\n");
      break;
    }
    if (h.nlmsg_type == RTM_NEWLINK || h.nlmsg_type == RTM_DELLINK || h.nlmsg_type == RTM_GETLINK) {
      if (h.nlmsg_len < NLMSG_LENGTH(sizeof(struct ifinfomsg))) {
        log_errorfx(__func__, "%s: link message of %u bytes without its interface header: skipped\n", kName,
                    unsigned(h.nlmsg_len));
      } else {
        struct ifinfomsg ifi;
        std::memcpy(&ifi, p_buf + at + NLMSG_HDRLEN, sizeof ifi);
        uint32_t f = ifi.ifi_flags;
        log_verbosefx(__func__, "Running: %s\n", yes_no(f, IFF_RUNNING));
        log_verbosefx(__func__, "Up: %s\n", yes_no(f, IFF_UP));
        log_verbosefx(__func__, "Broadcast: %s\n", yes_no(f, IFF_BROADCAST));
        log_verbosefx(__func__, "Is Loopback: %s\n", yes_no(f, IFF_LOOPBACK));
        log_verbosefx(__func__, "No ARP: %s\n", yes_no(f, IFF_NOARP));
        log_verbosefx(__func__, "Dynamic: %s\n", yes_no(f, IFF_DYNAMIC));
        // The longest state text, with "Yes" six times, is 83 characters plus the NUL.
        char text[160];
        nelvo_state_text(f, text, sizeof text);
        // An entry that could not be written adds 0, and the walk continues.
        written += utils_write_net_log(text);
      }
    }
    size_t step = NLMSG_ALIGN(h.nlmsg_len);
    // The last message may come without its padding: 21 bytes left with a length of 21 give a step
    // of 24.
    if (step > p_len - at) break;
    at += step;
  }
  return written;
}
