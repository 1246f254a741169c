/*
 * A small HTTP/1.x server on a loopback port that passes parsed requests to one handler and sends
 * its replies back as JSON. The accept thread starts a thread per connection, which reads a
 * request, answers it and repeats while the connection is kept alive. The handler runs on those
 * threads, so calls for different connections can overlap. Waits for input are short polls that
 * look at stopping_ in between, which is how stop() gets the threads to end before it joins them.
 */
#include "support/loopback_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "base/text.h"

namespace tarvik::testing {
namespace {

// Waits are cut into ticks this long so that stop() is seen soon.
constexpr int kTickMs = 20;
constexpr std::size_t kMaxHead = 64 * 1024;

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    default: return "Status";
  }
}

void sendAll(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    // send() may take only part of the data, so the loop goes on from there. MSG_NOSIGNAL turns a
    // write to a closed connection into an error instead of a SIGPIPE, and an error drops the rest
    // of the reply.
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// The request line and header lines of `head` (without its blank line);
// false when the request line is not "METHOD TARGET HTTP/1.x".
bool parseHead(std::string_view head, agent::HttpRequest& out, bool& http11) {
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // The target lies between the first and the last space: in "GET /a HTTP/1.1" these are at 3 and
  // 6, which leaves "/a". With a single space both positions are equal and the line is refused.
  auto sp1 = line.find(' ');
  auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1 + 1) return false;
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  http11 = version == "HTTP/1.1";
  out.method = std::string(line.substr(0, sp1));
  out.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  // "/a?x=1" gives the path "/a" and the query "x=1". Without a question mark q is npos, and the
  // path is the whole target.
  auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  out.query = q == std::string::npos ? "" : out.target.substr(q + 1);
  // eol is the end of the line before. The last header has no line break after it, so its search
  // gives npos, which takes the rest of the head and ends the loop.
  while (eol != std::string_view::npos) {
    auto start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    auto colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    out.headers.emplace_back(std::string(h.substr(0, colon)), std::string(base::trimSpace(h.substr(colon + 1))));
  }
  return true;
}

}  // namespace

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len);
  ::listen(listen_fd_, 64);
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  accept_thread_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

// Can be called again, as the destructor does after an explicit stop: nothing is left to join or
// close then. It waits for a running handler to return, so it must not be called from the handler,
// whose own thread it would join.
void LoopbackHttpServer::stop() {
  stopping_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  // No new connection threads start once the accept loop has ended.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connections_);
  }
  for (auto& t : threads) t.join();
}

void LoopbackHttpServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{.fd = listen_fd_, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Replies go out as they are written, not held back for the client's
    // delayed acknowledgements.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd, port = ntohs(peer.sin_port)] {
      serve(fd, port);
      ::close(fd);
    });
  }
}

// Appends what one recv() delivers; false when the client has closed, the read failed or the
// server is stopping. A poll that times out is no failure, so an idle client is waited for without
// limit.
bool LoopbackHttpServer::readMore(int fd, std::string& buf) const {
  char chunk[16384];
  while (!stopping_) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, kTickMs) <= 0) continue;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

void LoopbackHttpServer::serve(int fd, int remote_port) {
  // Lives across requests: bytes read past the end of one request stay here as the start of the
  // next.
  std::string buf;
  while (!stopping_) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHead || !readMore(fd, buf)) return;
    }
    Request req{.remote_port = remote_port};
    bool http11 = false;
    if (!parseHead(std::string_view(buf).substr(0, end), req.head, http11)) {
      sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    buf.erase(0, end + 4);
    std::size_t length = 0;
    // Without the header, or when from_chars cannot read its value, length stays 0 and the body is
    // taken as empty.
    if (const auto* cl = req.head.header("Content-Length")) std::from_chars(cl->data(), cl->data() + cl->size(), length);
    const auto* expect = req.head.header("Expect");
    // Such a client may hold its body back until it sees the interim reply. None is needed once
    // the whole body is already here.
    if (expect != nullptr && base::equalFold(*expect, "100-continue") && buf.size() < length) {
      sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    while (buf.size() < length) {
      if (!readMore(fd, buf)) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    const auto* conn = req.head.header("Connection");
    // HTTP/1.1 connections stay open unless the client asks to close; HTTP/1.0 ones close unless
    // it asks to keep them.
    bool keep = http11 ? conn == nullptr || !base::equalFold(*conn, "close")
                       : conn != nullptr && base::equalFold(*conn, "keep-alive");
    Reply r = handler_(req);
    // The exact body length tells the client where the reply ends on a connection that stays open.
    sendAll(fd, "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(r.body.size()) +
                    (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + r.body);
    if (!keep) return;
  }
}

}  // namespace tarvik::testing
