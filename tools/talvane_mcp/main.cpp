// talvane-mcp: the protocol on a private copy of standard output, signals, the input reader, and the orderly end.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "host/child_process.h"
#include "host/version.h"
#include "support/log.h"
#include "support/sigpipe_guard.h"
#include "talvane_mcp/command_line.h"
#include "talvane_mcp/http_transport.h"
#include "talvane_mcp/plugin_supervisor.h"
#include "talvane_mcp/server.h"

namespace {

using namespace talvane;
using namespace talvane::mcp;

// Longest message kept; a longer line is dropped with a parse error.
constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

std::string selfPath() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// The plugin the build tree made, found when this program runs from the build tree.
#ifdef TALVANE_BUILD_TREE_PLUGIN
constexpr const char* kBuildTreePlugin = TALVANE_BUILD_TREE_PLUGIN;
#else
constexpr const char* kBuildTreePlugin = nullptr;
#endif

// Reads standard input line by line into the server until it ends or a signal arrives, then
// watches for a second signal until `doneFd` is readable. The end of input and the first signal
// cancel every request (`cancelAll`); a second signal ends the process at once. Serving HTTP,
// it only watches for signals (`readStdin` false).
void readInput(Server& server, bool readStdin, int signalFd, int doneFd, const support::CancelFunc& cancelAll,
               support::Event& quit, std::atomic<int>& caught) {
  std::string buffer;
  bool dropping = false;  // inside a line that was too long
  bool inputOpen = readStdin;
  auto onSignal = [&] {
    signalfd_siginfo info{};
    if (::read(signalFd, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return;
    const int sig = static_cast<int>(info.ssi_signo);
    if (caught.exchange(sig) != 0) ::_exit(128 + sig);
    inputOpen = false;  // what the client sends now would only be refused
    cancelAll();
    quit.Set();
  };
  for (;;) {
    pollfd fds[3] = {{signalFd, POLLIN, 0}, {doneFd, POLLIN, 0}, {inputOpen ? 0 : -1, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) onSignal();
    if (fds[1].revents != 0) return;
    if (!inputOpen || fds[2].revents == 0) continue;

    char chunk[65536];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // The client closed its end and has gone: nothing it asked for may still act on the
      // desktop, so every call, running or waiting for its turn, is cancelled now.
      inputOpen = false;
      cancelAll();
      quit.Set();
      continue;
    }
    size_t start = 0;
    const std::string_view data(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = data.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      if (dropping) {
        dropping = false;
        continue;
      }
      if (buffer.empty()) {
        server.HandleLine(data.substr(start, nl - start));
      } else {
        buffer.append(data.substr(start, nl - start));
        server.HandleLine(buffer);
        buffer.clear();
      }
    }
    if (!dropping) buffer.append(data.substr(start));
    if (buffer.size() > kMaxLineBytes) {
      server.HandleOverlongLine(kMaxLineBytes);
      buffer.clear();
      dropping = true;
    }
  }
}

// The token, the listening socket and the lines that tell the user where to connect; nothing
// (with the reason on standard error) when the server cannot listen.
std::unique_ptr<HttpTransport> startHttp(const Options& options, HttpTransport::MakeServer makeServer,
                                         const support::Context& ctx) {
  std::string token;
  std::string tokenNote;
  if (options.noToken) {
    std::fputs("talvane-mcp: warning: --no-token: every local user and program may drive this desktop\n", stderr);
  } else if (!options.tokenFile.empty()) {
    auto read = ReadTokenFile(options.tokenFile);
    if (!read) {
      std::fprintf(stderr, "talvane-mcp: %s\n", read.error().Message().c_str());
      return nullptr;
    }
    token = *read;
  } else {
    auto created = CreateTokenFile();
    if (!created) {
      std::fprintf(stderr, "talvane-mcp: no token: %s\n", created.error().Message().c_str());
      return nullptr;
    }
    token = created->token;
    tokenNote = "talvane-mcp: bearer token (also in " + created->path + "): " + token + "\n";
  }
  const ListenAddress address = *options.http;
  const bool loopback = IsLoopbackHost(address.host);
  auto http = std::make_unique<HttpTransport>(HttpOptions{.address = address,
                                                          .token = token,
                                                          .allowedOrigins = options.allowedOrigins,
                                                          .loopbackHostsOnly = loopback},
                                              std::move(makeServer), ctx);
  auto port = http->Bind();
  if (!port) {
    std::fprintf(stderr, "talvane-mcp: %s\n", port.error().Message().c_str());
    return nullptr;
  }
  if (!loopback) {
    std::fprintf(stderr,
                 "talvane-mcp: warning: listening on %s beyond this machine over plain HTTP: the token and every "
                 "screenshot cross the network readable; put a TLS proxy in front\n",
                 address.host.c_str());
  }
  const std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  std::fputs(tokenNote.c_str(), stderr);
  std::fprintf(stderr, "talvane-mcp: serving MCP at http://%s:%d%s\n", host.c_str(), *port,
               std::string(kEndpointPath).c_str());
  return http;
}

}  // namespace

int main(int argc, char** argv) {
  // Each request runs on a thread of its own and a screenshot's buffers are large: with glibc's
  // default of an arena per thread, up to 8 per core, each kept what it once held (a server over
  // HTTP held 477 MB after 32 screenshots of 1920x1080, against 76 MB with two arenas).
  ::mallopt(M_ARENA_MAX, 2);
  auto options = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "talvane-mcp: %s\nTry 'talvane-mcp --help'.\n", options.error().Message().c_str());
    return 2;
  }
  if (options->help) {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (options->version) {
    std::string mcpLine = "MCP protocol versions";
    for (std::string_view version : SupportedProtocolVersions()) mcpLine += " " + std::string(version);
    mcpLine += "\n";
    std::fputs(host::VersionText(kServerName, mcpLine).c_str(), stdout);
    return 0;
  }
  auto binary = host::FindPlugin(options->plugin, selfPath(), kBuildTreePlugin);
  if (!binary) {
    std::fprintf(stderr, "talvane-mcp: %s\n", binary.error().Message().c_str());
    return 1;
  }

  // Protocol messages go to a private copy of standard output; descriptor 1 then leads to
  // standard error, so nothing else (a library's stray print) can reach the client.
  const int protocolFd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (protocolFd < 0) {
    std::perror("talvane-mcp: standard output");
    return 1;
  }
  if (::dup2(2, 1) < 0) {
    // No standard error either: stray output goes nowhere rather than to the client.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 1) < 0) return 1;
    ::close(null);
  }
  // A client that goes away is noticed as a failed write, not a signal.
  talvane::support::IgnoreSigpipe();
  // Termination signals are read from a descriptor; every thread started from here inherits the block.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  const int doneFd = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd < 0 || doneFd < 0) {
    std::perror("talvane-mcp: signals");
    return 1;
  }

  auto [serverCtx, cancelAll] = support::WithCancel(support::Context::Background());
  support::Event quit;
  std::atomic<int> caught{0};
  const support::Logger log = support::DefaultLogger().With("component", "mcp");

  ClientChannel channel(protocolFd, [&, cancel = cancelAll] {
    cancel();
    quit.Set();
  });
  const char* display = std::getenv("DISPLAY");
  SupervisorOptions supervision{
      .binary = *binary,
      .config = options->config,
      .privateDesktop = options->WantsPrivateDesktop(display != nullptr && *display != '\0'),
      .desktop = host::PrivateDesktopOptions{.width = options->xvfbWidth, .height = options->xvfbHeight},
      .callTimeout = options->timeout,
      .trace = options->trace,
  };
  supervision.report = [&](ClientLogLevel level, std::string_view key, std::string_view text) {
    log.Log(level >= ClientLogLevel::kError ? support::LogLevel::kError
            : level >= ClientLogLevel::kWarning ? support::LogLevel::kWarn
                                                : support::LogLevel::kInfo,
            key, {{"text", std::string(text)}});
    channel.Log(level, "talvane-mcp", text);
  };
  supervision.pluginLog = [&](ClientLogLevel level, std::string_view line) { channel.Log(level, "talvane", line); };
  const bool privateDesktop = supervision.privateDesktop;
  const bool displaySet = display != nullptr && *display != '\0';
  if (!privateDesktop && !displaySet) {
    std::fputs("talvane-mcp: DISPLAY is not set, so no desktop is reachable: set DISPLAY or use --xvfb\n", stderr);
  }
  PluginSupervisor supervisor(std::move(supervision));
  const ServerOptions serverOptions{.maxImageBytes = options->maxImageBytes,
                                    .lenient = options->lenient,
                                    .descriptions = options->descriptions,
                                    .scaleTarget = options->scaleTarget,
                                    .saveScaled = options->saveScaled,
                                    .hintDisplay = !privateDesktop,
                                    .displaySet = displaySet};
  Server server(serverOptions, supervisor, channel, serverCtx);

  std::unique_ptr<HttpTransport> http;
  std::thread serving;
  if (options->http) {
    http = startHttp(*options, [&](ClientChannel& sessionChannel, support::Context ctx) {
      return std::make_unique<Server>(serverOptions, supervisor, sessionChannel, std::move(ctx));
    }, serverCtx);
    if (!http) return 1;
    serving = std::thread([&] { http->Serve(); });
  }

  std::thread reader([&, cancel = cancelAll] {
    readInput(server, !options->http, signalFd, doneFd, cancel, quit, caught);
  });
  // On this thread, which lives longest: a private desktop's programs die with the thread that started them.
  supervisor.Start(serverCtx);
  (void)quit.Wait(support::Context::Background());

  server.Shutdown();
  cancelAll();
  if (http) {
    http->Stop();
    serving.join();
    http.reset();  // ends the sessions and waits for their requests, all cancelled by now
  }
  supervisor.Stop();
  const uint64_t one = 1;
  (void)!::write(doneFd, &one, sizeof one);
  reader.join();
  ::close(protocolFd);
  const int sig = caught.load();
  return sig != 0 ? 128 + sig : 0;
}
