// A process that holds connections open to a local port, for tests of a
// server under idle and slow clients: first the slow ones, each of which
// sends the start of a request header and nothing more, then the slow
// bodies, each a whole chat header and the start of its body, then the idle
// ones, which send nothing. Prints "ready" once every one is connected and
// keeps them until it is killed. Its own process, so that the connections
// cost the server's process its descriptors and not the client's.
//
// Usage: idle_clients <port> <idle> <slow> <slow bodies>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Descriptors inherited from the test (its listener, its engine
  // connections) would keep them alive after the test closes them.
  ::close_range(3, ~0U, 0);
  if (argc != 5) {
    std::fprintf(stderr, "usage: idle_clients <port> <idle> <slow> <slow bodies>\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const int idle = std::atoi(argv[2]);
  const int slow = std::atoi(argv[3]);
  const int slow_bodies = std::atoi(argv[4]);
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  const std::string header_start = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le";
  const std::string body_start = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                 "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"model\":";
  for (int i = 0; i < slow + slow_bodies + idle; ++i) {
    const int fd = connect_to(port);
    if (fd < 0) {
      std::fprintf(stderr, "connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
    const std::string* start = i < slow ? &header_start : i < slow + slow_bodies ? &body_start : nullptr;
    // A server that closed the connection to make room for a newer one
    // fails the send: the test is about what the server does, so that is
    // not a failure here.
    if (start && ::send(fd, start->data(), start->size(), MSG_NOSIGNAL) < 0 && errno != EPIPE &&
        errno != ECONNRESET) {
      std::fprintf(stderr, "slow connection %d: %s\n", i, std::strerror(errno));
      return 1;
    }
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
