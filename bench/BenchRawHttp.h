// Raw HTTP/1.1 exchanges with a server on 127.0.0.1 for the web server's benchmarks: connections
// from a loopback address of the benchmark's choosing (the server keeps per-address counts), whole
// answers read to the server's close, and a login that gives the session's request header.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/server/WebServer.h"

namespace quorvel::bench {

// A connection from 127.0.0.<from> to the port, or -1.
inline int connectFrom(std::uint16_t port, int from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(0x7f000000u + static_cast<std::uint32_t>(from));
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(0x7f000001u);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, const std::string& bytes) {
  return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// The whole answer to one request from 127.0.0.<from>, or what came before the limit.
inline std::string exchangeOnce(std::uint16_t port, const std::string& request, int from,
                                std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const int fd = connectFrom(port, from);
  std::string answer;
  if (fd < 0) return answer;
  if (sendAll(fd, request)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < until) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, 50) != 1) continue;
      const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(count));
    }
  }
  ::close(fd);
  return answer;
}

// "Cookie: tessaro_session=<token>\r\n" of a JSON login with the password from 127.0.0.<from>;
// throws when the server opens no session.
inline std::string sessionCookieLine(std::uint16_t port, std::string_view password, int from = 1) {
  const std::string body = nlohmann::json{{"password", password}}.dump();
  const std::string login = exchangeOnce(port,
                                         "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                         "application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n" + body,
                                         from);
  const auto end = login.find("\r\n\r\n");
  const nlohmann::json answer =
      nlohmann::json::parse(end == std::string::npos ? "" : login.substr(end + 4), nullptr, false);
  if (!answer.is_object() || !answer.contains("token")) throw std::runtime_error("no session: " + login);
  return "Cookie: " + std::string(WebServer::sessionCookieName) + "=" + answer["token"].get<std::string>() +
         "\r\n";
}

}  // namespace quorvel::bench
