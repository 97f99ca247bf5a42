// A small HTTP/1.1 service for the inspector benchmark (bench/inspect_e2e.py):
// keep-alive, a thread per connection, so that the service is never what
// limits a run through the tunnel.
//   GET /small            200 with a 64-byte body
//   GET /bulk?n=BYTES     200 with BYTES pattern bytes (Content-Length)
//   POST /upload          reads the Content-Length body, answers its size
// Usage: http_backend PORT   (prints the port it listens on)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::size_t header_number(const std::string& head, const char* name) {
  const std::size_t at = head.find(name);
  if (at == std::string::npos) return 0;
  return std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
}

void serve(int fd) {
  std::string in;
  std::vector<char> buffer(256 * 1024, 'q');
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) return ::close(fd), void();
      in.append(buffer.data(), static_cast<std::size_t>(n));
    }
    const std::string head = in.substr(0, end + 4);
    in.erase(0, end + 4);
    std::size_t body = header_number(head, "Content-Length: ");
    const std::size_t got = std::min(body, in.size());
    in.erase(0, got);
    body -= got;
    const std::size_t received = header_number(head, "Content-Length: ");
    while (body > 0) {
      const ssize_t n = ::recv(fd, buffer.data(), std::min(body, buffer.size()), 0);
      if (n <= 0) return ::close(fd), void();
      body -= static_cast<std::size_t>(n);
    }
    std::size_t size = 64;
    std::string answer;
    if (head.starts_with("POST")) {
      answer = std::to_string(received);
      size = answer.size();
    } else if (head.starts_with("GET /bulk?n=")) {
      size = std::strtoull(head.c_str() + 12, nullptr, 10);
    }
    const std::string response_head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\n\r\n";
    if (!send_all(fd, response_head.data(), response_head.size())) break;
    if (!answer.empty()) {
      if (!send_all(fd, answer.data(), answer.size())) break;
      continue;
    }
    while (size > 0) {
      const std::size_t n = std::min(size, buffer.size());
      if (!send_all(fd, buffer.data(), n)) return ::close(fd), void();
      size -= n;
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int port = argc > 1 ? std::atoi(argv[1]) : 0;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 512) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread(serve, fd).detach();
  }
}
