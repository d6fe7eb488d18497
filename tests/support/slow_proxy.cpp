// The slow server's proxy: one thread, one poll over the listening socket and both ends of
// every connection, and the server's packets held in order until they are due.
//
// Copyright (C) 2027 The SDL_sonvel developers.
// SPDX-License-Identifier: Zlib
#include "slow_proxy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace sonvel_test {

namespace {

// A packet of the server's protocol starts with five big-endian words: the length of what
// follows, the channel (all ones for commands and replies, a stream's number for sound), an
// offset of two words, and flags.
constexpr size_t header_bytes = 20;
constexpr uint32_t command_channel = 0xffffffff;
// The client's first packet asks to be let in; its protocol version, after the tagged
// command and tag words, carries two bits that offer shared memory.  Accepted, they would
// carry the later packets past the proxy, so they are taken out.
constexpr size_t version_at = header_bytes + 11;
constexpr uint32_t shared_memory_offers = 0xc0000000;

uint32_t be32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool write_all(int fd, const uint8_t *bytes, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= size_t(n);
  }
  return true;
}

int unix_socket(const std::string &path, sockaddr_un *address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return -1;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

struct Held {
  std::vector<uint8_t> bytes;
  int64_t due_ms;
};

// One client's connection and the proxy's own to the server.  The proxy thread's.
struct Link {
  int client = -1, server = -1;
  std::vector<uint8_t> from_client; // until its first packet passed
  bool let_in = false;
  std::vector<uint8_t> from_server; // the start of a packet not yet whole
  std::deque<Held> held;
  unsigned packets = 0;
  int64_t last_due_ms = 0;
  ~Link() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

// Passes what the client sent on; false once either end is gone.
bool pass_from_client(Link &link) {
  uint8_t chunk[65536];
  const ssize_t n = read(link.client, chunk, sizeof chunk);
  if (n <= 0) return false;
  if (link.let_in) return write_all(link.server, chunk, size_t(n));
  std::vector<uint8_t> &first = link.from_client;
  first.insert(first.end(), chunk, chunk + n);
  if (first.size() < header_bytes || first.size() < header_bytes + be32(first.data())) return true;
  if (first.size() >= version_at + 4) first[version_at] &= uint8_t(~(shared_memory_offers >> 24));
  link.let_in = true;
  const bool passed = write_all(link.server, first.data(), first.size());
  first.clear();
  return passed;
}

// Holds what the server sent, packet by packet; false once either end is gone.
bool hold_from_server(Link &link, const ProxyDelays &delays, std::mt19937 &random) {
  uint8_t chunk[65536];
  const ssize_t n = read(link.server, chunk, sizeof chunk);
  if (n <= 0) return false;
  std::vector<uint8_t> &bytes = link.from_server;
  bytes.insert(bytes.end(), chunk, chunk + n);
  size_t at = 0;
  while (bytes.size() - at >= header_bytes) {
    const size_t size = header_bytes + be32(&bytes[at]);
    if (bytes.size() - at < size) break;
    const int64_t now = now_ms();
    int64_t due = now;
    const bool command = be32(&bytes[at + 4]) == command_channel;
    if (command && ++link.packets > delays.quick)
      due += std::uniform_int_distribution<int>(delays.min_ms, delays.max_ms)(random);
    due = std::max(due, link.last_due_ms);
    link.last_due_ms = due;
    link.held.push_back({std::vector<uint8_t>(bytes.begin() + long(at), bytes.begin() + long(at + size)), due});
    at += size;
  }
  bytes.erase(bytes.begin(), bytes.begin() + long(at));
  return true;
}

} // namespace

bool SlowProxy::start(const std::string &dir, const ProxyDelays &delays) {
  const char *server = std::getenv("PULSE_SERVER");
  if (!server || std::strncmp(server, "unix:", 5) != 0) {
    error_ = "PULSE_SERVER names no unix socket";
    return false;
  }
  delays_ = delays;
  upstream_ = server + 5;
  path_ = dir + "/slow";
  unlink(path_.c_str());
  sockaddr_un address;
  listener_ = unix_socket(path_, &address);
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
      listen(listener_, 16) != 0) {
    error_ = "cannot listen on " + path_ + ": " + std::strerror(errno);
    return false;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) {
    error_ = std::string("eventfd: ") + std::strerror(errno);
    return false;
  }
  thread_ = std::thread(&SlowProxy::run, this);
  libpulse_.point("unix:" + path_);
  return true;
}

SlowProxy::~SlowProxy() {
  libpulse_.restore();
  if (thread_.joinable()) {
    const uint64_t one = 1;
    if (write(stop_fd_, &one, sizeof one) < 0) std::abort();
    thread_.join();
  }
  if (stop_fd_ >= 0) close(stop_fd_);
  if (listener_ >= 0) close(listener_);
  if (!path_.empty()) unlink(path_.c_str());
}

void SlowProxy::run() {
  std::vector<std::unique_ptr<Link>> links;
  std::mt19937 random(1);
  for (;;) {
    std::vector<pollfd> fds = {{stop_fd_, POLLIN, 0}, {listener_, POLLIN, 0}};
    int64_t next_due = -1;
    for (const auto &link : links) {
      fds.push_back({link->client, POLLIN, 0});
      fds.push_back({link->server, POLLIN, 0});
      if (!link->held.empty())
        next_due = next_due < 0 ? link->held.front().due_ms
                                : std::min(next_due, link->held.front().due_ms);
    }
    const int timeout = next_due < 0 ? -1 : int(std::max<int64_t>(0, next_due - now_ms()));
    if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    const size_t polled = links.size(); // a link accepted now was not polled yet
    if (fds[1].revents & POLLIN) {
      auto link = std::make_unique<Link>();
      link->client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      sockaddr_un address;
      link->server = unix_socket(upstream_, &address);
      if (link->client >= 0 && link->server >= 0 &&
          connect(link->server, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        links.push_back(std::move(link));
    }
    std::vector<std::unique_ptr<Link>> open;
    for (size_t i = 0; i < links.size(); ++i) {
      Link &link = *links[i];
      bool up = true;
      if (i < polled && fds[2 + 2 * i].revents) up = pass_from_client(link);
      if (up && i < polled && fds[3 + 2 * i].revents) up = hold_from_server(link, delays_, random);
      while (up && !link.held.empty() && link.held.front().due_ms <= now_ms()) {
        up = write_all(link.client, link.held.front().bytes.data(), link.held.front().bytes.size());
        link.held.pop_front();
      }
      if (up) open.push_back(std::move(links[i]));
    }
    links = std::move(open);
  }
}

} // namespace sonvel_test
