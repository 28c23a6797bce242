// The terminal's bus end wired to simulated boards on a pseudo-terminal
// under a temporary root: port open, request lines made inputs, packet
// state initialised.  The line wait is shortened; packet pause and
// listening window keep their product values.
#pragma once
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "command_in.h"
#include "command_out.h"
#include "rs485.h"
#include "simboard.h"
#include "state.h"
#include "testkit/testkit.h"

struct BusRig {
  testkit::TempRoot root;
  simboard::Bus sim;
  unitedstates_t* us = nullptr;
  struct timeval tv = {0, 0};

  explicit BusRig(const simboard::Bus::Options& p_opt = {}) : sim(p_opt) {
    state_init(&us);
    rs485_set_timing(0, -1, -1);
    if (rs485_init(&us->gd->fd485, B57600, 1) != 0) throw std::runtime_error("bus port did not open");
    handshake_io_init(&us->gd->fdh);
    command_init(us);
  }
  ~BusRig() {
    rs485_kill(&us->gd->fd485);
    state_kill(&us);
    rs485_reset_timing();
  }

  // One main-loop pass while not listening: lines, then the grant.
  void pass() {
    handshake_read(us);
    utils_handle_request_to_talk(us->evm, &tv);
  }

  // The main loop while listening: reads until the packet ends listening or
  // the window is over.  Returns every result other than "nothing read".
  std::vector<int> listen() {
    std::vector<int> results;
    while (us->gs->BusyListening) {
      int r = command_in_read(us);
      if (r != COMMAND_IN_NOTHING) results.push_back(r);
      else usleep(500);
      if (utils_has_busylistening_time_expired(&tv)) us->gs->BusyListening = 0;
    }
    return results;
  }

  // Waits for n packets from the master in the simulator's log.
  std::vector<simboard::Packet> master_packets(size_t p_n, int p_ms = 2000) {
    sim.wait_for([&](const std::vector<simboard::Packet>& log) {
      size_t n = 0;
      for (const auto& p : log) n += p.from_master;
      return n >= p_n;
    }, p_ms);
    return sim.master_packets();
  }
};
