// Load generator and backend for the end-to-end benchmarks.
//
// The same program is the local service behind a tunnel (`serve`) and the
// public-side client (`download`, `upload`, `rtt`, `concurrent`, `idle`), so
// a run through the tunnel and a direct loopback run use identical code and
// differ only in the path the bytes take.
//
// Wire protocol with the backend: the first byte names the exchange.
//   'D' + 8-byte size: the backend sends `size` pattern bytes, then closes.
//   'U' + 8-byte size: the client sends `size` pattern bytes; the backend
//                      verifies them and answers "OK" or "BAD".
//   'S' + 8-byte size + 8-byte rate: as 'U', but the backend reads no faster
//                      than `rate` bytes per second (a slow service).
//   'E': echo; every byte read is written back, until end of stream.
//   'I': idle; the backend holds the connection until the peer closes it.
// `forward` is a plain TCP forwarder (one read and one write per chunk, a
// thread per direction): the least work any client that carries bytes between
// two sockets must do, measured as a floor for the tunnel client's CPU time.
// With a QUEUE_BYTES argument it reads ahead into a ring of that size for as
// long as there is room, whether or not the destination takes the bytes: the
// shape of the tunnel client, which reads until its receive budget is used
// up, so a slow destination keeps that much queued in its memory.
// `udpforward` is its UDP counterpart (bench/udp_e2e.py): datagrams from any
// local sender go to the target, answers go back to the sender heard last, a
// thread per direction, one receive and one send per datagram.
//
// Pattern bytes depend on their offset with a prime period, so a lost,
// repeated or reordered chunk fails the comparison.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kPatternPeriod = 65521;  // prime
constexpr std::size_t kChunk = 256 * 1024;

const std::vector<unsigned char>& pattern() {
  // Two periods plus a chunk, so any offset has a contiguous slice of kChunk.
  static const std::vector<unsigned char> bytes = [] {
    std::vector<unsigned char> b(kPatternPeriod * 2 + kChunk);
    uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < kPatternPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b[i] = static_cast<unsigned char>(x);
    }
    for (std::size_t i = kPatternPeriod; i < b.size(); ++i) b[i] = b[i - kPatternPeriod];
    return b;
  }();
  return bytes;
}

const unsigned char* pattern_at(uint64_t offset) {
  return pattern().data() + (offset % kPatternPeriod);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "loadgen: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int connect_to(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) die("address needs host:port");
  std::string host = host_port.substr(0, colon);
  std::string port = host_port.substr(colon + 1);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) die("resolve " + host_port);
  int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
  if (fd < 0) die("socket");
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) die("connect " + host_port);
  freeaddrinfo(res);
  set_nodelay(fd);
  return fd;
}

bool write_all(int fd, const void* data, std::size_t n) {
  auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t n) {
  auto* p = static_cast<unsigned char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

void put_u64(unsigned char* out, uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v);
    v >>= 8;
  }
}

uint64_t get_u64(const unsigned char* in) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
  return v;
}

// Holds a reader to `rate` bytes per second (0: no limit): after each read
// it sleeps until the bytes read so far are due. A slow consumer in the
// benchmarks, with the socket's default buffers and reads of at most kChunk.
class Pacer {
 public:
  explicit Pacer(uint64_t rate) : rate_(rate), start_(Clock::now()) {}
  void after(uint64_t total) const {
    if (rate_ == 0) return;
    const auto due = start_ + std::chrono::nanoseconds(static_cast<int64_t>(
                                  static_cast<double>(total) * 1e9 / static_cast<double>(rate_)));
    if (due > Clock::now()) std::this_thread::sleep_until(due);
  }

 private:
  uint64_t rate_;
  Clock::time_point start_;
};

// Reads `size` bytes (at most `rate` per second, 0: as fast as they come)
// and compares them with the pattern; false on any mismatch or early end.
bool receive_pattern(int fd, uint64_t size, uint64_t rate = 0) {
  std::vector<unsigned char> buf(kChunk);
  const Pacer pacer(rate);
  uint64_t offset = 0;
  while (offset < size) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(kChunk, size - offset));
    ssize_t r = ::recv(fd, buf.data(), want, 0);
    if (r <= 0) return false;
    if (std::memcmp(buf.data(), pattern_at(offset), static_cast<std::size_t>(r)) != 0) return false;
    offset += static_cast<uint64_t>(r);
    pacer.after(offset);
  }
  return true;
}

bool send_pattern(int fd, uint64_t size) {
  uint64_t offset = 0;
  while (offset < size) {
    std::size_t n = static_cast<std::size_t>(std::min<uint64_t>(kChunk, size - offset));
    if (!write_all(fd, pattern_at(offset), n)) return false;
    offset += n;
  }
  return true;
}

void serve_connection(int fd) {
  unsigned char kind = 0;
  if (!read_all(fd, &kind, 1)) {
    close(fd);
    return;
  }
  unsigned char size_bytes[8];
  switch (kind) {
    case 'D':
      if (read_all(fd, size_bytes, 8)) send_pattern(fd, get_u64(size_bytes));
      break;
    case 'U':
    case 'S': {
      unsigned char rate_bytes[8] = {};
      if (!read_all(fd, size_bytes, 8)) break;
      if (kind == 'S' && !read_all(fd, rate_bytes, 8)) break;
      bool ok = receive_pattern(fd, get_u64(size_bytes), get_u64(rate_bytes));
      write_all(fd, ok ? "OK" : "BAD", ok ? 2 : 3);
      break;
    }
    case 'E': {
      std::vector<unsigned char> buf(64 * 1024);
      for (;;) {
        ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
        if (r <= 0 || !write_all(fd, buf.data(), static_cast<std::size_t>(r))) break;
      }
      break;
    }
    case 'I': {
      unsigned char b;
      while (::recv(fd, &b, 1, 0) > 0) {
      }
      break;
    }
    default:
      break;
  }
  shutdown(fd, SHUT_WR);
  close(fd);
}

// Binds `fd` to loopback `port` (0: any) or dies.
void bind_loopback(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("bind");
}

// Prints the port `fd` is bound to, for the caller that asked for any.
void print_bound_port(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
}

// Listens on loopback `port` (0: any), prints the port taken, and hands every
// accepted connection to `handle` on a thread of its own.
template <class Handle>
[[noreturn]] void accept_loop(int port, Handle handle) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bind_loopback(lfd, port);
  if (listen(lfd, 4096) != 0) die("listen");
  print_bound_port(lfd);
  for (;;) {
    int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    set_nodelay(fd);
    std::thread(handle, fd).detach();
  }
}

int cmd_serve(int port) { accept_loop(port, serve_connection); }

void forward_half(int from, int to) {
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = read(from, buffer.data(), buffer.size());
    if (n <= 0 || !write_all(to, buffer.data(), static_cast<std::size_t>(n))) break;
  }
  shutdown(to, SHUT_WR);
}

void forward_half_queued(int from, int to, std::size_t queue) {
  constexpr std::size_t kReadChunk = 64 * 1024;
  constexpr std::size_t kWriteChunk = 256 * 1024;
  std::vector<char> ring(queue);
  std::size_t head = 0;  // oldest unsent byte
  std::size_t size = 0;
  bool eof = false;
  while (!eof || size > 0) {
    bool progress = false;
    if (!eof && size < queue) {
      const std::size_t tail = (head + size) % queue;
      const std::size_t room = std::min({queue - size, queue - tail, kReadChunk});
      const ssize_t n = recv(from, ring.data() + tail, room, MSG_DONTWAIT);
      if (n > 0) {
        size += static_cast<std::size_t>(n);
        progress = true;
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        eof = true;
      }
    }
    if (size > 0) {
      const std::size_t len = std::min({size, queue - head, kWriteChunk});
      const ssize_t n = send(to, ring.data() + head, len, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        head = (head + static_cast<std::size_t>(n)) % queue;
        size -= static_cast<std::size_t>(n);
        progress = true;
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        break;
      }
    }
    if (progress) continue;
    pollfd fds[2];
    nfds_t count = 0;
    if (!eof && size < queue) fds[count++] = {from, POLLIN, 0};
    if (size > 0) fds[count++] = {to, POLLOUT, 0};
    if (count > 0) poll(fds, count, 1000);
  }
  shutdown(to, SHUT_WR);
}

void forward_connection(int client, std::string target, std::size_t queue) {
  const int upstream = connect_to(target);
  if (upstream < 0) {
    close(client);
    return;
  }
  auto half = [queue](int from, int to) {
    if (queue > 0) {
      forward_half_queued(from, to, queue);
    } else {
      forward_half(from, to);
    }
  };
  std::thread back(half, upstream, client);
  half(client, upstream);
  back.join();
  close(upstream);
  close(client);
}

int cmd_forward(int port, const std::string& target, std::size_t queue) {
  accept_loop(port, [target, queue](int fd) { forward_connection(fd, target, queue); });
}

// A UDP socket with a 4 MiB receive buffer (as the tunnel client asks for),
// bound to loopback `port`.
int udp_socket(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) die("socket");
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  bind_loopback(fd, port);
  return fd;
}

[[noreturn]] int cmd_udpforward(int port, const std::string& target) {
  const int listener = udp_socket(port);
  const int upstream = udp_socket(0);
  auto colon = target.rfind(':');
  if (colon == std::string::npos) die("address needs host:port");
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(std::stoi(target.substr(colon + 1))));
  if (inet_pton(AF_INET, target.substr(0, colon).c_str(), &dst.sin_addr) != 1) die("target");
  if (connect(upstream, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) die("connect");
  print_bound_port(listener);

  std::mutex mu;
  sockaddr_in last{};
  bool heard = false;
  std::thread back([&] {
    std::vector<char> buffer(65536);
    for (;;) {
      const ssize_t n = recv(upstream, buffer.data(), buffer.size(), 0);
      if (n < 0) continue;
      std::lock_guard<std::mutex> lock(mu);
      if (heard) {
        sendto(listener, buffer.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&last), sizeof last);
      }
    }
  });
  std::vector<char> buffer(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = recvfrom(listener, buffer.data(), buffer.size(), 0,
                               reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu);
      last = from;
      heard = true;
    }
    send(upstream, buffer.data(), static_cast<std::size_t>(n), 0);
  }
}

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A bulk transfer; with a `rate` (bytes per second), the receiving side reads
// no faster than that: this client for a download, the backend for an upload.
int cmd_bulk(const std::string& addr, char kind, uint64_t size, uint64_t rate) {
  int fd = connect_to(addr);
  unsigned char header[17];
  std::size_t header_size = 9;
  header[0] = static_cast<unsigned char>(kind == 'U' && rate > 0 ? 'S' : kind);
  put_u64(header + 1, size);
  if (header[0] == 'S') {
    put_u64(header + 9, rate);
    header_size = 17;
  }
  auto start = Clock::now();
  if (!write_all(fd, header, header_size)) die("send request");
  bool ok = false;
  if (kind == 'D') {
    ok = receive_pattern(fd, size, rate);
    unsigned char extra;
    ok = ok && ::recv(fd, &extra, 1, 0) == 0;  // nothing after the data
  } else {
    ok = send_pattern(fd, size);
    shutdown(fd, SHUT_WR);
    char answer[4] = {};
    ssize_t n = ::recv(fd, answer, sizeof answer - 1, MSG_WAITALL);
    ok = ok && n == 2 && std::string_view(answer, 2) == "OK";
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  std::printf("{\"ok\":%s,\"bytes\":%llu,\"seconds\":%.4f,\"mib_per_s\":%.1f}\n",
              ok ? "true" : "false", static_cast<unsigned long long>(size), secs,
              static_cast<double>(size) / (1024.0 * 1024.0) / secs);
  return ok ? 0 : 1;
}

// One echo connection doing `count` round trips of `size` bytes; appends each
// round trip's duration in nanoseconds.
bool echo_loop(const std::string& addr, int count, int size, std::vector<int64_t>& out) {
  int fd = connect_to(addr);
  unsigned char kind = 'E';
  if (!write_all(fd, &kind, 1)) return false;
  std::vector<unsigned char> msg(static_cast<std::size_t>(size)), back(msg.size());
  for (int i = 0; i < count; ++i) {
    std::memcpy(msg.data(), pattern_at(static_cast<uint64_t>(i) * 7), msg.size());
    auto t0 = Clock::now();
    if (!write_all(fd, msg.data(), msg.size()) || !read_all(fd, back.data(), back.size())) {
      close(fd);
      return false;
    }
    out.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
    if (back != msg) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

double percentile(std::vector<int64_t>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t idx = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  return static_cast<double>(v[idx]) / 1000.0;  // microseconds
}

int cmd_rtt(const std::string& addr, int count, int size) {
  std::vector<int64_t> samples;
  samples.reserve(static_cast<std::size_t>(count));
  echo_loop(addr, 200, size, samples);  // warm-up
  samples.clear();
  bool ok = echo_loop(addr, count, size, samples);
  std::printf("{\"ok\":%s,\"count\":%zu,\"p50_us\":%.1f,\"p99_us\":%.1f}\n", ok ? "true" : "false",
              samples.size(), percentile(samples, 0.50), percentile(samples, 0.99));
  return ok ? 0 : 1;
}

int cmd_concurrent(const std::string& addr, int conns, int per_conn, int size) {
  std::vector<std::vector<int64_t>> samples(static_cast<std::size_t>(conns));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      if (!echo_loop(addr, per_conn, size, samples[static_cast<std::size_t>(c)])) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<int64_t> all;
  for (auto& s : samples) all.insert(all.end(), s.begin(), s.end());
  std::printf(
      "{\"ok\":%s,\"requests\":%zu,\"seconds\":%.3f,\"rps\":%.0f,\"p50_us\":%.1f,\"p99_us\":%.1f}"
      "\n",
      failures == 0 ? "true" : "false", all.size(), secs, static_cast<double>(all.size()) / secs,
      percentile(all, 0.50), percentile(all, 0.99));
  return failures == 0 ? 0 : 1;
}

// `count` new connections one after the other, each carrying one round trip
// of `size` bytes; a sample is the time from connect() to the answer.
int cmd_connect(const std::string& addr, int count, int size) {
  std::vector<int64_t> samples;
  samples.reserve(static_cast<std::size_t>(count));
  bool ok = true;
  auto start = Clock::now();
  for (int i = 0; i < count && ok; ++i) {
    auto t0 = Clock::now();
    std::vector<int64_t> one;
    ok = echo_loop(addr, 1, size, one);
    samples.push_back(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count());
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("{\"ok\":%s,\"count\":%zu,\"seconds\":%.3f,\"p50_us\":%.1f,\"p99_us\":%.1f}\n",
              ok ? "true" : "false", samples.size(), secs, percentile(samples, 0.50),
              percentile(samples, 0.99));
  return ok ? 0 : 1;
}

// Opens `conns` idle connections, prints "ready", and holds them until
// standard input ends.
int cmd_idle(const std::string& addr, int conns) {
  std::vector<int> fds;
  for (int i = 0; i < conns; ++i) {
    int fd = connect_to(addr);
    unsigned char kind = 'I';
    if (!write_all(fd, &kind, 1)) die("idle request");
    fds.push_back(fd);
  }
  std::printf("ready %d\n", conns);
  std::fflush(stdout);
  char buf[64];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  for (int fd : fds) close(fd);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: loadgen serve PORT\n"
               "       loadgen forward PORT TARGET_HOST:PORT [QUEUE_BYTES]\n"
               "       loadgen udpforward PORT TARGET_IPV4:PORT\n"
               "       loadgen download|upload HOST:PORT BYTES [MIB_PER_S]\n"
               "       loadgen rtt HOST:PORT COUNT SIZE\n"
               "       loadgen concurrent HOST:PORT CONNS PER_CONN SIZE\n"
               "       loadgen connect HOST:PORT COUNT SIZE\n"
               "       loadgen idle HOST:PORT CONNS\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  auto num = [&](std::size_t i) { return std::strtoull(args.at(i).c_str(), nullptr, 10); };
  int rc = 0;
  double cpu0 = cpu_seconds();
  if (cmd == "serve" && args.size() == 2) return cmd_serve(static_cast<int>(num(1)));
  if (cmd == "forward" && (args.size() == 3 || args.size() == 4)) {
    return cmd_forward(static_cast<int>(num(1)), args[2], args.size() == 4 ? num(3) : 0);
  }
  if (cmd == "udpforward" && args.size() == 3) {
    return cmd_udpforward(static_cast<int>(num(1)), args[2]);
  }
  if ((cmd == "download" || cmd == "upload") && (args.size() == 3 || args.size() == 4)) {
    const uint64_t rate = args.size() == 4 ? num(3) << 20 : 0;
    rc = cmd_bulk(args[1], cmd == "download" ? 'D' : 'U', num(2), rate);
  } else if (cmd == "rtt" && args.size() == 4) {
    rc = cmd_rtt(args[1], static_cast<int>(num(2)), static_cast<int>(num(3)));
  } else if (cmd == "concurrent" && args.size() == 5) {
    rc = cmd_concurrent(args[1], static_cast<int>(num(2)), static_cast<int>(num(3)),
                        static_cast<int>(num(4)));
  } else if (cmd == "connect" && args.size() == 4) {
    rc = cmd_connect(args[1], static_cast<int>(num(2)), static_cast<int>(num(3)));
  } else if (cmd == "idle" && args.size() == 3) {
    rc = cmd_idle(args[1], static_cast<int>(num(2)));
  } else {
    return usage();
  }
  std::fprintf(stderr, "loadgen cpu seconds: %.3f\n", cpu_seconds() - cpu0);
  return rc;
}
