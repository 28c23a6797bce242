// A simulated GSM modem on a pseudo-terminal.  The slave side is linked at
// ROOT + link path (default /dev/ttyUSB2, port 2 of the modem layer's
// default pattern); the modem answers AT commands on its own thread.  A link
// path needs a path root (the constructor throws without one).
//
// Commands: AT, ATE0/ATE1, AT+CSQ, AT+COPS?, AT+CUSD=1,"code",15 (OK, then
// the balance text as +CUSD later), AT^SCID, AT+CPBS="book" / AT+CPBS?,
// AT+CPBW=i,"number",type[,"text"], AT+CPBR=i.  Anything else: ERROR.
// Echo is on until ATE0 and again after every power-up.
//
// Power follows the ignition line: a GPIO value file under the root; a
// pulse (1 then 0) switches the modem on or off.  An off modem is silent.
#pragma once
#include <termios.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simmodem {

struct PhoneEntry {
  std::string number;
  int type = 129;
  std::string text;
};

class Modem {
 public:
  explicit Modem(const std::string& p_link_abs = "/dev/ttyUSB2", int p_igt_pin = 91);
  ~Modem();
  Modem(const Modem&) = delete;
  Modem& operator=(const Modem&) = delete;

  const std::string& link_path() const { return link_; }
  const std::string& slave_name() const { return slave_; }
  // Line speed the driver set; 0 when not a usual one.
  int baud() const;

  // What the modem reports.
  void set_signal(int p_csq);
  void set_mode(int p_act);            // -1: no network (mode only in the reply)
  void set_balance(const std::string& p_text);  // empty: the query fails
  void set_balance_delay_ms(int p_ms);  // time from OK to the +CUSD line
  void set_iccid(const std::string& p_iccid);
  void set_powered(bool p_on);
  bool powered() const;
  bool echo() const;
  std::map<std::string, std::map<int, PhoneEntry>> phone_books() const;

  // Knobs.
  void set_silent(bool p_on);                            // read and log, never answer
  void set_unanswered(const std::string& p_command);     // only this command (any case) silent; "" none
  void split_next(std::vector<size_t> p_pieces, int p_gap_ms);  // next reply in pieces
  void delay_next(int p_ms);                             // hold the next reply back
  void set_garbage(bool p_on);                           // noise before every reply
  void set_babble(bool p_on);                            // noise only, never a result
  void fail_next(const std::string& p_final);            // e.g. "+CME ERROR: 10"
  void urc(const std::string& p_line);                   // unsolicited line now
  void hang_up();                                        // the line goes away

  // Every command line received (without the carriage return).
  std::vector<std::string> commands() const;
  void clear_commands();

 private:
  struct Outgoing {
    std::string bytes;
    int delay_ms = 0;
    std::vector<size_t> pieces;
    int gap_ms = 0;
  };
  void run();
  void on_line(const std::string& p_line);
  std::string answer(const std::string& p_cmd, std::string* p_later, int* p_later_ms);
  void queue(const std::string& p_bytes, int p_extra_delay_ms = 0);
  void write_all(const std::string& p_bytes);
  void watch_igt();

  mutable std::mutex mu_;
  std::string link_, slave_, igt_value_;
  int master_ = -1, slave_keep_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string pending_;
  std::deque<Outgoing> out_;
  std::vector<std::string> commands_;
  bool echo_ = true, powered_ = true, silent_ = false, garbage_ = false, babble_ = false;
  int csq_ = 18, act_ = 7, balance_delay_ms_ = 50;
  std::string balance_ = "Airtime R12.50 Data 350.00MB", iccid_ = "8927000000000000001";
  std::string next_final_, book_ = "SM", unanswered_;
  std::map<std::string, std::map<int, PhoneEntry>> books_;
  int delay_ms_ = 0, gap_ms_ = 0;
  std::vector<size_t> pieces_;
  char igt_last_ = '0';
  bool igt_high_ = false;
};

}  // namespace simmodem
