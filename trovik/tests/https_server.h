// Test-only far end: an HTTPS server on 127.0.0.1 that answers every GET
// with one fixed body and records the request lines it got.
#pragma once
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One thread serves connections one after another. The constructor does all the set-up, so a test
// checks ok() before it uses port() or base().
class HttpsServer {
 public:
  HttpsServer(const std::string& p_cert, const std::string& p_key, const std::string& p_body) : body_(p_body) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    ok_ = ctx_ && SSL_CTX_use_certificate_chain_file(ctx_, p_cert.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx_, p_key.c_str(), SSL_FILETYPE_PEM) == 1;
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is 0, so the kernel picks a free one; getsockname then reads it back
    // for port(). Servers can thus run side by side without clashing.
    ok_ = ok_ && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    port_ = ntohs(a.sin_port);
    // Started last, once the context, socket and body that loop() uses are ready.
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  ~HttpsServer() {
    stop_ = true;
    // The thread must be gone before the socket and the context it uses are released.
    if (thread_.joinable()) thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> l(mutex_);
    return requests_;
  }

 private:
  void loop() {
    while (!stop_) {
      struct pollfd p = {fd_, POLLIN, 0};
      // Wakes every 50 ms, so an idle server notices stop_ soon.
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A silent client can block a single read or write for 5 seconds at most, so it cannot hang
      // the destructor's join for good.
      struct timeval tv = {5, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      SSL* s = SSL_new(ctx_);
      SSL_set_fd(s, c);
      // A client that rejects the certificate fails the handshake, so its request never reaches
      // requests_.
      if (SSL_accept(s) == 1) serve(s);
      SSL_free(s);
      close(c);
    }
  }
  void serve(SSL* s) {
    std::string req;
    char buf[1024];
    // The header may arrive in several pieces; a blank line ends it.
    while (req.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(s, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, size_t(n));
    }
    {
      std::lock_guard<std::mutex> l(mutex_);
      // Stored before the reply goes out, so a client that has its answer is already in
      // requests().
      requests_.push_back(req.substr(0, req.find("\r\n")));
    }
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                        std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    SSL_write(s, reply.data(), int(reply.size()));
    SSL_shutdown(s);
  }

  std::string body_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};
