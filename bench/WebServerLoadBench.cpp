// Requests per second of the real web server under load, beside nginx serving the same bytes in
// the same run. The server's browser listener runs on 127.0.0.1 over a temporary library of 5,000
// items in three sources, with its settings on a real file (as the program's are); the load comes
// from this program's own threads: 64 connections at a time from four client addresses
// (127.0.0.1 to 127.0.0.4), a new connection per request, as both servers close after each answer.
// Four requests: GET "/login", the stylesheet, GET "/api/items" and a search, the last two with a
// session cookie. nginx (one worker, no keep-alive, no access log) serves each answer's body as a
// file at the same path; without nginx on PATH or in /usr/sbin its figures are left out.
//
// bench/web-load.sh measures the same four requests with wrk from outside the process, against
// WebTestServer, with the servers and the load pinned to cores of their own.
//
// QUORVEL_WEB_LOAD_SECONDS sets how long each server is loaded per request (2 s by default);
// QUORVEL_WEB_LOAD_READERS the database's pool of readers (by default sized from the hardware).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "BenchDatabase.h"
#include "BenchProcess.h"
#include "BenchWebServer.h"
#include "BenchWordItems.h"
#include "TemporaryFolder.h"
#include "analytics/AnalyticsService.h"
#include "core/shell/AppVersionInfo.h"
#include "core/time/DateStringCache.h"
#include "database/search_index/SearchIndexStore.h"
#include "platform/Clock.h"
#include "platform/Keychain.h"
#include "platform/MainQueue.h"
#include "platform/ServiceAdvertiser.h"
#include "platform/UserDefaults.h"
#include "support/AwaitResult.h"
#include "support/FreeLoopbackPort.h"
#include "web/api/WebServerContentHandlers.h"
#include "web/credentials/WebServerPasswordStore.h"
#include "web/server/WebServer.h"
#include "web/server/WebServerConfig.h"
#include "web/server/WebServerStatus.h"

// Drives a live server on loopback with a closed loop of short connections and turns the answers
// counted before a deadline into a rate. The first benchmark case to run builds one shared
// LoadWorld, which seeds the library, starts the server, logs in, fetches each target once and
// hands those bodies to nginx. A case then passes its prepared request to load, which splits the
// connections over several LoadThreads and adds up their figures once they have joined. The server
// and nginx are loaded one after the other, so neither run takes processor time from the other's.
extern char** environ;

namespace quorvel {
namespace {

namespace fs = std::filesystem;

constexpr int kItemCount = 5'000;
constexpr int kSourceCount = 3;
// Threads times connections gives the number open at once: 4 × 16 = 64. With four client addresses
// that is 16 connections per address.
constexpr int kClientThreads = 4;
constexpr int kConnectionsPerThread = 16;
constexpr int kClientAddresses = 4;
// Both the server's password and the one the bench logs in with. It goes into the JSON login body
// as it is, so it must hold no character that JSON would need escaped.
constexpr std::string_view kPassword = "bench-password";

std::chrono::duration<double> loadDuration() {
  if (const char* given = std::getenv("QUORVEL_WEB_LOAD_SECONDS"); given != nullptr && *given != '\0') {
    // atof gives 0 for text that is no number, so "abc", "0" and "-1" all fall through to the
    // default, while "0.5" loads for half a second.
    const double seconds = std::atof(given);
    if (seconds > 0) return std::chrono::duration<double>(seconds);
  }
  return std::chrono::seconds(2);
}

std::size_t readConnectionCount() {
  if (const char* given = std::getenv("QUORVEL_WEB_LOAD_READERS"); given != nullptr && *given != '\0') {
    const int count = std::atoi(given);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // Zero stands for no choice made here and leaves the size of the pool to the database; readers()
  // later reports the size it really has.
  return 0;
}

// ---- The load: connections that each send one request and read until the server closes ----------

struct LoadFigures {
  std::uint64_t answered = 0;  // a complete answer whose status was 200
  std::uint64_t failed = 0;    // refused, reset, or another status
  double seconds = 0;
  // Failed requests are left out of the rate, and a zero duration gives 0 instead of a division by
  // zero.
  double perSecond() const { return seconds > 0 ? static_cast<double>(answered) / seconds : 0; }
};

// One thread's share of the load: a fixed set of slots, each holding one non-blocking connection,
// all watched by one epoll instance. A slot goes through open, advance and finish, and finish
// opens it again, so the number of connections stays level until the deadline. Nothing here is
// shared with the other threads, so no lock is needed.
class LoadThread {
 public:
  LoadThread(std::uint16_t port, const std::string& request, int firstAddress)
      : port_(port), request_(request), firstAddress_(firstAddress) {}

  LoadFigures run(std::chrono::steady_clock::time_point until) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) throw std::runtime_error("epoll_create1 failed");
    connections_.resize(kConnectionsPerThread);
    for (std::size_t slot = 0; slot < connections_.size(); ++slot) open(slot);
    // One entry per slot is enough, as each slot has at most one socket registered. For the same
    // reason a batch holds one event per slot, so a slot reopened while the batch is handled meets
    // no leftover event of its old socket.
    epoll_event events[kConnectionsPerThread];
    while (std::chrono::steady_clock::now() < until) {
      // The 50 ms limit lets the loop look at the deadline even when no socket has anything to
      // report.
      const int ready = ::epoll_wait(epoll_, events, kConnectionsPerThread, 50);
      for (int i = 0; i < ready; ++i) {
        const auto slot = static_cast<std::size_t>(events[i].data.u64);
        advance(slot, events[i].events, until);
      }
    }
    // Requests still under way at the deadline are dropped without being counted as answered or
    // failed.
    for (Connection& connection : connections_) {
      if (connection.fd >= 0) ::close(connection.fd);
    }
    ::close(epoll_);
    return figures_;
  }

 private:
  struct Connection {
    int fd = -1;
    bool sent = false;
    std::string head;  // the first bytes of the answer, for its status line
  };

  void open(std::size_t slot) {
    Connection& connection = connections_[slot];
    // Clears the sent flag and the head of the slot's last request; an old head would otherwise
    // decide the status of the new answer.
    connection = Connection{};
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    // Leaves the choice of a local port to connect, where the whole address pair is known. Without
    // it bind would reserve a port for the address alone, and a run opening thousands of
    // connections would use up the port range much sooner.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    // Spreads the slots over the client addresses, starting one further on in each thread. Thread
    // 2, slot 3 gives (2 + 3) % 4 = 1, so 127.0.0.2.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr =
        htonl(0x7f000001u + static_cast<std::uint32_t>((firstAddress_ + slot) % kClientAddresses));
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    server.sin_addr.s_addr = htonl(0x7f000001u);
    // A non-blocking connect normally reports EINPROGRESS; its outcome arrives later as EPOLLOUT
    // and is read in advance. Any other error counts as a failure at once, and the slot keeps fd
    // at -1, which advance and the closing loop pass over.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS) {
      ++figures_.failed;
      ::close(fd);
      connection.fd = -1;
      return;
    }
    connection.fd = fd;
    epoll_event event{};
    event.events = EPOLLOUT | EPOLLIN;
    // The slot number travels with the event, so run finds the connection without searching by
    // descriptor.
    event.data.u64 = slot;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  // Ends the slot's request, counts it and starts the next one. Closing the socket also takes it
  // out of the epoll set, as no other descriptor refers to it.
  void finish(std::size_t slot, bool answered, std::chrono::steady_clock::time_point until) {
    Connection& connection = connections_[slot];
    ::close(connection.fd);
    connection.fd = -1;
    // A request that ends after the deadline is neither counted nor replaced, since the rate is
    // worked out over the time up to the deadline only.
    if (std::chrono::steady_clock::now() >= until) return;
    if (answered) {
      ++figures_.answered;
    } else {
      ++figures_.failed;
    }
    open(slot);
  }

  void advance(std::size_t slot, std::uint32_t events, std::chrono::steady_clock::time_point until) {
    Connection& connection = connections_[slot];
    if (connection.fd < 0) return;
    // The first time the socket is writable means that the connect has ended, well or badly;
    // SO_ERROR tells which.
    if (!connection.sent && (events & EPOLLOUT) != 0) {
      int error = 0;
      socklen_t length = sizeof error;
      ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) return finish(slot, false, until);
      const ssize_t written = ::send(connection.fd, request_.data(), request_.size(), MSG_NOSIGNAL);
      // The request is small enough for the empty send buffer of a new socket, so a partial write
      // is treated as a failure and not resumed.
      if (written != static_cast<ssize_t>(request_.size())) return finish(slot, false, until);
      connection.sent = true;
      // From here on only reading matters. epoll is level-triggered and a socket with room to send
      // is always writable, so keeping EPOLLOUT would wake the loop without pause.
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = slot;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, connection.fd, &event);
      return;
    }
    if ((events & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) return;
    char buffer[65536];
    // Reads until the socket is empty or closed. The body is thrown away, as only the status and
    // the end of the answer count.
    for (;;) {
      const ssize_t count = ::recv(connection.fd, buffer, sizeof buffer, 0);
      if (count > 0) {
        // "HTTP/1.1 200" is 12 characters long, so reading stops adding to the head once it has
        // that many. A first piece of 5 bytes is followed by up to 12 more, which makes 17 at most
        // there; starts_with ignores the surplus.
        if (connection.head.size() < 12)
          connection.head.append(buffer, std::min<std::size_t>(static_cast<std::size_t>(count), 12));
        continue;
      }
      // Nothing more for now: the connection stays open and the next EPOLLIN carries on with the
      // same head.
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (count < 0 && errno == EINTR) continue;
      // The end of the answer, or a reset.
      return finish(slot, count == 0 && connection.head.starts_with("HTTP/1.1 200"), until);
    }
  }

  std::uint16_t port_;
  // Held by reference, so the caller's string must outlive run; load joins its threads before it
  // returns, which keeps this true.
  const std::string& request_;
  int firstAddress_;
  int epoll_ = -1;
  std::vector<Connection> connections_;
  LoadFigures figures_;
};

LoadFigures load(std::uint16_t port, const std::string& request) {
  const auto started = std::chrono::steady_clock::now();
  // One deadline, fixed before the threads start, is shared by all of them, so their counts cover
  // the same span of time.
  const auto until =
      started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(loadDuration());
  // Sized in full beforehand: each thread writes its own element, and the vector never moves while
  // they run.
  std::vector<LoadFigures> perThread(kClientThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClientThreads; ++t) {
    threads.emplace_back(
        [&, t] { perThread[static_cast<std::size_t>(t)] = LoadThread(port, request, t).run(until); });
  }
  for (std::thread& thread : threads) thread.join();
  LoadFigures total;
  for (const LoadFigures& figures : perThread) {
    total.answered += figures.answered;
    total.failed += figures.failed;
  }
  // The planned span and not the time until the last join, matching finish, which counts nothing
  // past the deadline.
  total.seconds = std::chrono::duration<double>(until - started).count();
  return total;
}

// One request on a connection of its own: the whole answer, or nothing when it could not connect.
std::string exchangeOnce(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(0x7f000001u);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    // Reads until the server closes the connection or an error occurs, so it relies on a server
    // that closes after its answer.
    for (ssize_t count; (count = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  return answer;
}

std::string bodyOf(const std::string& answer) {
  // The blank line ends the headers, and the 4 skips its "\r\n\r\n". An answer without one, such
  // as the empty string of a failed exchange, gives an empty body.
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// A probe that connects and closes without sending a request.
bool acceptsConnections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(0x7f000001u);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0;
  ::close(fd);
  return connected;
}

// ---- nginx beside it -----------------------------------------------------------------------------

std::optional<fs::path> nginxProgram() {
  if (const char* path = std::getenv("PATH")) {
    std::string folders = path;
    for (std::size_t start = 0; start <= folders.size();) {
      // The last entry has no colon after it, so npos is cut to the length. For "/a:/b" the
      // entries are 0 to 2 and 3 to 5; start then becomes 6, beyond the length of 5, and the loop
      // ends.
      const std::size_t end = std::min(folders.find(':', start), folders.size());
      const fs::path candidate = fs::path(folders.substr(start, end - start)) / "nginx";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
  }
  for (const char* candidate : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"}) {
    if (::access(candidate, X_OK) == 0) return fs::path(candidate);
  }
  return std::nullopt;
}

// One nginx worker serving files below its folder, a connection closed after each answer.
class Nginx {
 public:
  explicit Nginx(const fs::path& folder) : folder_(folder), port_(testing_support::freeLoopbackPort()) {
    fs::create_directories(folder_ / "www");
    fs::create_directories(folder_ / "temp");
    // Started by root, the worker would otherwise read the private folder as nobody.
    std::ofstream(folder_ / "nginx.conf")
        << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\ndaemon off;\npid "
        << (folder_ / "nginx.pid").string() << ";\n"
        << "error_log " << (folder_ / "error.log").string() << " error;\n"
        << "events { worker_connections 4096; }\n"
        << "http {\n  access_log off;\n  keepalive_timeout 0;\n  sendfile on;\n"
        << "  default_type application/octet-stream;\n"
        << "  client_body_temp_path " << (folder_ / "temp").string() << ";\n"
        << "  proxy_temp_path " << (folder_ / "temp").string() << ";\n"
        << "  fastcgi_temp_path " << (folder_ / "temp").string() << ";\n"
        << "  uwsgi_temp_path " << (folder_ / "temp").string() << ";\n"
        << "  scgi_temp_path " << (folder_ / "temp").string() << ";\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << " backlog=4096;\n    root "
        << (folder_ / "www").string() << ";\n    location / { try_files $uri =404; }\n  }\n}\n";
  }
  ~Nginx() { stop(); }

  // The answer's body at the path, as a file.
  void serve(const std::string& path, const std::string& body) {
    // The leading slash must go: joining a path with an absolute one would drop the folder and
    // write to the root of the file system.
    const fs::path file = folder_ / "www" / path.substr(1);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << body;
  }

  // Spawns nginx and waits until its port takes a connection, for 500 tries 10 ms apart, so about
  // five seconds. On failure no process is left behind and false is returned.
  bool start(const fs::path& program) {
    const std::string conf = (folder_ / "nginx.conf").string();
    const std::string prefix = folder_.string() + "/";
    const std::string errorLog = (folder_ / "error.log").string();
    std::vector<std::string> arguments = {program.string(), "-p", prefix, "-e", errorLog, "-c", conf};
    // The pointers refer into the strings of arguments, which must stay unchanged until the spawn;
    // the null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return false;
    }
    for (int attempt = 0; attempt < 500; ++attempt) {
      if (acceptsConnections(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
  }
  void stop() {
    // Makes a second call harmless: start calls stop when it gives up, and the destructor calls it
    // again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // With "daemon off" the spawned process is nginx's master itself, so waiting for it both reaps
    // it and makes sure that it has ended.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  fs::path folder_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

// ---- The server over its library -----------------------------------------------------------------

class LoadWorld {
 public:
  struct Target {
    std::string name;
    std::string path;  // with its query
    bool withSession = false;
    std::string request;
    std::uint64_t bodyBytes = 0;
  };

  // The order matters: the library is filled before the server opens on it, the session exists
  // before the requests that carry its cookie, and the bodies are fetched before nginx gets them
  // as files. A step that fails throws, except for nginx, which is optional.
  LoadWorld() {
    seedLibrary();
    web_ = std::make_unique<bench::BenchWebServer>(library_, main_.queue(), kPassword);
    port_ = web_->port();
    if (!acceptsConnections(port_)) throw std::runtime_error("the web server did not listen");

    // The length is that of the JSON with an empty password plus the password itself: 15 + 14 = 29
    // bytes.
    const std::string login =
        exchangeOnce(port_,
                     "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                     "Content-Length: " +
                         std::to_string(std::string(R"({"password":""})").size() + kPassword.size()) +
                         "\r\n\r\n" + R"({"password":")" + std::string(kPassword) + R"("})");
    // Parsing without exceptions turns a malformed body into a discarded value, which is no
    // object, so it ends in the same error as an answer without a token.
    const nlohmann::json answer = nlohmann::json::parse(bodyOf(login), nullptr, false);
    if (!answer.is_object() || !answer.contains("token")) throw std::runtime_error("no session: " + login);
    cookie_ = std::string(WebServer::sessionCookieName) + "=" + answer["token"].get<std::string>();

    // The benchmark cases at the end pick their target by its position here, so the two orders
    // must agree.
    targets_ = {{"login", "/login", false},
                {"stylesheet", "/static/styles.css", false},
                {"api_items", "/api/items", true},
                {"search", "/api/search?q=garden&scope=summary", true}};
    for (Target& target : targets_) {
      target.request = "GET " + target.path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\nUser-Agent: QuorvelLoadBench\r\nAccept: */*\r\n" +
                       (target.withSession ? "Cookie: " + cookie_ + "\r\n" : std::string()) +
                       "Connection: close\r\n\r\n";
      // Checks each request once before it is measured, so that a case doesn't time error answers,
      // and keeps the body for nginx. bodies_ therefore runs parallel to targets_.
      const std::string first = exchangeOnce(port_, target.request);
      if (!first.starts_with("HTTP/1.1 200")) throw std::runtime_error(target.name + " answered " + first);
      const std::string body = bodyOf(first);
      target.bodyBytes = body.size();
      bodies_.push_back(body);
    }

    if (const std::optional<fs::path> program = nginxProgram()) {
      nginx_ = std::make_unique<Nginx>(home_.path() / "nginx");
      for (std::size_t i = 0; i < targets_.size(); ++i) {
        const std::string& path = targets_[i].path;
        // The query is cut off because nginx looks up a file by the path alone: the search target
        // is stored as "/api/search". A path without '?' gives npos and stays whole.
        nginx_->serve(path.substr(0, path.find('?')), bodies_[i]);
      }
      if (!nginx_->start(*program)) {
        std::fprintf(stderr, "nginx did not start; its figures are left out\n");
        nginx_.reset();
      }
    }
  }

  // Stops nginx first, then the server, while the library and the main queue that the server uses
  // are still alive.
  ~LoadWorld() {
    nginx_.reset();
    web_.reset();
  }

  const std::vector<Target>& targets() const { return targets_; }
  std::uint16_t port() const { return port_; }
  Nginx* nginx() { return nginx_.get(); }
  std::size_t readers() { return library_.database().readConnectionCount(); }

 private:
  void seedLibrary() {
    // The library already has its first source, so the loop adds only numbers 1 and 2 to reach
    // three.
    std::vector<std::int64_t> sourceIds = {library_.identity().sourceId};
    for (int s = 1; s < kSourceCount; ++s)
      sourceIds.push_back(
          library_.addSource("folder", "source" + std::to_string(s), "Source " + std::to_string(s)).sourceId);
    library_.defaults().setString("dataSets.currentSetId", "bench");
    bench::writeWordItems(library_, sourceIds, kItemCount, 600.0, /*markATenth=*/false);
    // Waits for the search index, so that the search case measures queries and not the building of
    // the index.
    testing_support::awaitResult(library_.database().searchIndex().ensureSearchIndexReady("en"));
  }

  // HOME and the XDG folders of the bench's own, set before any service reads them; logs silenced.
  bench::ScopedBenchHome home_;
  bench::BenchMainQueue main_;
  // Declared after home_ and main_, so it is built once the bench's own folders are in place and
  // is destroyed before them.
  bench::BenchDatabase library_{"folder", "source0", "Source 0", readConnectionCount()};
  std::unique_ptr<bench::BenchWebServer> web_;
  std::uint16_t port_ = 0;
  std::string cookie_;
  std::vector<Target> targets_;
  std::vector<std::string> bodies_;
  std::unique_ptr<Nginx> nginx_;
};

LoadWorld& world() {
  // Built on first use and kept for the rest of the run, so the four cases share one library,
  // server and session, and the seeding is paid for once.
  static LoadWorld shared;
  return shared;
}

void runLoad(benchmark::State& state, std::size_t index) {
  LoadWorld& load = world();
  const LoadWorld::Target& target = load.targets()[index];
  LoadFigures ours;
  std::optional<LoadFigures> nginx;
  for (auto _ : state) {
    // The local variable load hides the function of that name, hence the qualified call.
    ours = quorvel::load(load.port(), target.request);
    if (Nginx* beside = load.nginx()) nginx = quorvel::load(beside->port(), target.request);
  }
  state.counters["body_bytes"] = static_cast<double>(target.bodyBytes);
  state.counters["req_per_s"] = ours.perSecond();
  state.counters["failed"] = static_cast<double>(ours.failed);
  if (nginx) {
    state.counters["nginx_req_per_s"] = nginx->perSecond();
    // Above 1 the server answered more than nginx: 5,000 against 20,000 requests per second gives
    // 0.25.
    state.counters["x_nginx"] = nginx->perSecond() > 0 ? ours.perSecond() / nginx->perSecond() : 0;
  }
  state.counters["db_readers"] = static_cast<double>(load.readers());
  std::printf("web load %-10s %7.0f req/s (%llu answered, %llu failed)", target.name.c_str(),
              ours.perSecond(), static_cast<unsigned long long>(ours.answered),
              static_cast<unsigned long long>(ours.failed));
  if (nginx) {
    std::printf("   nginx %7.0f req/s   %.3fx", nginx->perSecond(),
                nginx->perSecond() > 0 ? ours.perSecond() / nginx->perSecond() : 0.0);
  } else {
    std::printf("   (no nginx)");
  }
  std::printf("\n");
  std::fflush(stdout);
}

// One iteration, because load sets its own duration; the time the library prints for a case is
// therefore the length of the loading, about twice as long with nginx, and not the time of a
// request. The last argument is the index into targets_.
BENCHMARK_CAPTURE(runLoad, login, 0)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runLoad, stylesheet, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runLoad, api_items, 2)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(runLoad, search, 3)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorvel
