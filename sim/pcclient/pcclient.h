// The PC end of the PC-link protocol, as a test far end for the network
// service: checks the greeting, answers (right, wrong, in pieces, together
// with a command, or never), sends commands (in pieces, with line ends
// around them) and reads reply documents and data notices by its own
// reading of the protocol.  As the PC it can also listen and take the
// service's outgoing connection.
#pragma once
#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sim {

enum class Answer { right, wrong, split, with_command, never };

struct Reply {
  bool complete = false;          // a whole document up to </result> CR LF arrived
  int code = -1000;
  std::string message;            // entities decoded
  std::vector<std::map<std::string, std::string>> rows;  // element name -> value
  std::vector<std::vector<std::string>> row_order;       // element names per row, in order
  int rows_reported = -1;         // <rows>
  bool has_table = false;
  std::string raw;                // the document as received
  double seconds = 0;             // command sent to last byte
};

class PcClient {
 public:
  PcClient() = default;
  ~PcClient();
  PcClient(const PcClient&) = delete;
  PcClient& operator=(const PcClient&) = delete;

  // Connects to the service, from p_source when given; false on failure.
  bool connect(const std::string& p_address, int p_port, int p_timeout_ms = 5000,
               const std::string& p_source = "");
  // As the PC: listens, then accept() takes the service's connection.
  bool listen(const std::string& p_address, int p_port);
  bool accept(int p_timeout_ms);
  int listen_port() const { return listen_port_; }
  void close_listener();

  // Reads and checks the 13-byte greeting; false when it is wrong or late.
  bool read_greeting(int p_timeout_ms = 5000);
  uint32_t serial() const { return serial_; }
  const std::string& greeting() const { return greeting_; }

  // Sends the answer the given way (with_command: the answer, CR LF, then
  // p_command in the same packet).
  bool answer(Answer p_how = Answer::right, const std::string& p_command = "");

  // Sends a command; p_split: send in pieces at these offsets; p_crlf: CR LF
  // before and after it.
  bool send(const std::string& p_command, const std::vector<size_t>& p_split = {},
            bool p_crlf = false);
  bool send_raw(const std::string& p_bytes);
  // Reads one reply document.
  Reply read_reply(int p_timeout_ms = 10000);
  // One command and its reply.
  Reply command(const std::string& p_command, int p_timeout_ms = 10000);
  // One command and its reply document unparsed (for timing); "" when none.
  std::string command_raw(const std::string& p_command, int p_timeout_ms = 10000);
  // Reads a data notice <da>N</da>; false when none arrives.
  bool read_notice(int* p_count, int p_timeout_ms = 5000);
  // TCP segments with data received so far on the connection (the
  // kernel's count): shows in how many writes a reply left the service.
  int data_segments_in() const;
  // Every byte that arrives within p_timeout_ms (for "no reply" checks).
  std::string read_for(int p_timeout_ms);
  // True when the service closed the connection within p_timeout_ms.
  bool closed_by_peer(int p_timeout_ms);

  // Knobs.
  void stop_reading(int p_rcvbuf = 4096);  // small receive buffer, reads nothing more
  void slow_reads(int p_pause_ms, int p_chunk) {
    slow_pause_ms_ = p_pause_ms;
    slow_chunk_ = p_chunk;
  }
  void hang_up();
  bool connected() const { return fd_ >= 0; }

 private:
  bool fill(int p_timeout_ms);  // reads more into pending_; false on time-out or close
  size_t find_end(int p_timeout_ms);  // end of the first whole document, or npos
  bool write_all(const std::string& p_bytes);

  int fd_ = -1;
  int listen_fd_ = -1;
  int listen_port_ = 0;
  bool peer_closed_ = false;
  std::string pending_;
  std::unique_ptr<char[]> chunk_;  // receive buffer
  std::string greeting_;
  uint32_t serial_ = 0;
  int slow_pause_ms_ = 0;
  int slow_chunk_ = 0;
};

// Parses one reply document (the text up to and including </result>).
Reply parse_reply(const std::string& p_doc);
// Decodes &amp; &lt; &gt; &quot; &apos; and numeric entities.
std::string decode_entities(const std::string& p_text);

}  // namespace sim
