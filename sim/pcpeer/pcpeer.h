// A stand-in for a peer terminal's network service on loopback TCP: greets,
// checks the answer, frames commands at ';' and answers ".w;" with the
// serial reply.  Knobs make it misbehave the ways a real far end can.
#pragma once
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pclink.h"

namespace sim {

struct PcPeerOptions {
  uint32_t serial = 57;
  bool send_greeting = true;                     // false: silent from the start
  std::string greeting_tag = PCLINK_GREETING_TAG;  // another tag: a foreign service
  std::string answer;                            // expected answer; empty: the configured one
  std::vector<size_t> greeting_split;            // send the greeting in pieces at these offsets
  bool answer_whoami = true;                     // false: silent after ".w;"
  bool close_after_command = false;              // hang up instead of replying
  int result_code = 0;                           // code of the result element
  bool include_serial = true;                    // false: reply without <serial>
  std::string reply_override;                    // non-empty: send this instead of the reply
  std::vector<size_t> reply_split;               // send the reply in pieces at these offsets
  int split_pause_ms = 50;                       // pause between pieces
  int drip_ms = 0;                               // > 0: the reply a byte at a time, this far apart
};

class PcPeer {
 public:
  explicit PcPeer(PcPeerOptions p_options = {});
  ~PcPeer();
  PcPeer(const PcPeer&) = delete;
  PcPeer& operator=(const PcPeer&) = delete;

  // Listen on p_address:p_port (0: an ephemeral port); false when the
  // address cannot be bound.
  bool start(const std::string& p_address, int p_port);
  void stop();
  int port() const { return port_; }
  const std::string& address() const { return address_; }

  // The reply document the peer sends for ".w;" with its options.
  std::string reply() const;

  int connections() const { return connections_; }
  int authenticated() const { return authenticated_; }
  int wrong_answers() const { return wrong_answers_; }
  // Bytes of replies sent so far.
  size_t reply_bytes_sent() const { return reply_bytes_; }
  std::vector<std::string> commands() const;

 private:
  void run();
  void serve(int p_fd);
  bool send_pieces(int p_fd, const std::string& p_text, const std::vector<size_t>& p_split);
  bool drip(int p_fd, const std::string& p_text);

  PcPeerOptions options_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::string address_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> authenticated_{0};
  std::atomic<int> wrong_answers_{0};
  std::atomic<size_t> reply_bytes_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> commands_;
};

// A random address in 127/8 (never 127.0.0.1), so that tests that must use
// a fixed port do not meet each other or a real service.
std::string random_loopback_address();

}  // namespace sim
