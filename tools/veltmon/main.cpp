// veltmon: reads a haldo tunnel's connections and metrics from its control server.
//
//   veltmon [-c ADDR] [-t SECONDS] list [-l] [--json]
//   veltmon [-c ADDR] [-t SECONDS] show PEER [--json]
//   veltmon [-c ADDR] [-t SECONDS] watch PEER [-i SECONDS] [-n COUNT] [--json]
//   veltmon [-c ADDR] [-t SECONDS] export [--textfile PATH]
//   veltmon [-c ADDR] [-t SECONDS] serve [--listen ADDR] [--web-config FILE]
//           [--request-timeout SECONDS] [--max-connections N] [--max-connections-per-ip N]
//
// Results go to standard output; every failure is one line "veltmon: ..." on standard error
// and an exit status (session.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.h"
#include "prometheus_export.h"
#include "render.h"
#include "scrape.h"
#include "serve.h"
#include "session.h"

#ifndef VELTMON_VERSION
// Stands in when the build defines no version. It has to stay a string literal, because --version
// joins it to "veltmon " at compile time.
#define VELTMON_VERSION "0"
#endif

namespace {

using namespace veltmon;
using Clock = std::chrono::steady_clock;

// The two default addresses stand here as literals of their own, not taken from kDefaultAddress or
// kDefaultListenAddress, so a changed default has to be changed in this text as well. The same
// holds for the ranges and defaults quoted from parse_command_line and main.
constexpr const char* kUsage =
    R"(Usage: veltmon [-c ADDR] [-t SECONDS] COMMAND [ARGUMENTS]
Reads a haldo tunnel's connections and metrics from its control server.

Commands:
  list [-l]                 the connections: peer node id and name; with -l (--long) one
                            line each with links up/total, last round trip, bytes sent and
                            retransmissions (a connection gone meanwhile is shown as gone)
  show PEER                 one connection's metrics, its tun counters and its links
  watch PEER [-i SECONDS] [-n COUNT]
                            show, refreshed every SECONDS (default 1) COUNT times (default:
                            until interrupted), with per-second rates; on a terminal redrawn
                            in place, with a chart of each link's recent round-trip times
  export [--textfile PATH]  every connection in the Prometheus text format; with --textfile
                            written atomically to PATH (node_exporter's textfile collector)
  serve [--listen ADDR]     serve the export over HTTP for Prometheus: GET /metrics scrapes
                            the control server at that moment; haldo_up is 0 when it does
                            not answer within -t (2 s here). ADDR: HOST:PORT or [IPv6]:PORT,
                            default )"
    "127.0.0.1:9757"
    R"(; the first line out is the address listened on
      [--web-config FILE]   TLS and basic authentication from FILE, the Prometheus exporters'
                            web configuration (also spelt --web.config.file)
      [--request-timeout SECONDS]
                            close an HTTP connection whose client has not sent a whole
                            request within SECONDS (0.1 to 3600; default 10)
      [--max-connections N] at most N HTTP connections at once (1 to 10000; default 32)
      [--max-connections-per-ip N]
                            at most N of them from one client address (default 16)

Options:
  -c, --connect ADDR        the control server: HOST:PORT, [IPv6]:PORT, or its Unix-domain
                            socket as unix:PATH or a PATH beginning with / or ./ (default )"
    "127.0.0.1:5757"
    R"()
  -t, --timeout SECONDS     give up connecting or waiting for an answer after SECONDS (5);
                            serve: the bound of each scrape as a whole (2)
      --json                list, show, watch: one JSON object per response, one per line
  -h, --help                this text
  -V, --version             the version

PEER is a connection name from the list, or a peer node id in hex (1 to 16 digits).
Exit status: 0 success; 1 no server, time-out, connection lost, malformed response, an
output that cannot be written, or "permission denied: PATH" (the socket file keeps this
user out); 2 bad command line, ADDR or PEER; 3 the server
answered with an error ("Connection not found", "No connection selected", ...).
)";

// Applied by open_session, so it covers list, show, watch and export; main gives serve its own
// shorter default.
constexpr std::chrono::milliseconds kDefaultTimeout{5000};

// The optional members keep "not given" apart from a given value. parse_command_line needs that to
// refuse an option that belongs to another command, and the defaults are filled in only where the
// value is used.
struct Options {
  std::string address_text{kDefaultAddress};
  std::optional<std::chrono::milliseconds> timeout;  // default: 5 s, serve 2 s
  bool json = false;
  bool long_form = false;                                    // list -l
  std::optional<std::string> listen;                         // serve --listen
  std::optional<std::string> web_config;                     // serve --web-config
  std::optional<std::chrono::milliseconds> request_timeout;  // serve --request-timeout
  std::optional<unsigned> max_connections;                   // serve --max-connections
  std::optional<unsigned> max_connections_per_ip;            // serve --max-connections-per-ip
  std::optional<double> interval;                            // watch -i
  std::optional<long> count;                                 // watch -n
  std::optional<std::string> textfile;
  // After parse_command_line, words[0] is a known command, and words[1] exists exactly when that
  // command is show or watch.
  std::vector<std::string> words;  // the command and its operands
};

// Throws instead of exiting, so that main prints the one error line and returns the status. As it
// does not return, callers go on without an else branch.
[[noreturn]] void usage_error(const std::string& message) {
  throw Failure(kExitUsage, message + " (veltmon --help shows the usage)");
}

// Both bounds are allowed values. The number must fill the whole text, so "5s" and " 5" are
// refused. from_chars also accepts "nan", which would pass both range comparisons; isfinite is
// what stops it.
double parse_seconds(std::string_view option, const std::string& text, double low, double high) {
  double value = 0;
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || rest != text.data() + text.size() ||
      !std::isfinite(value) || value < low || value > high)
    usage_error(std::string(option) + " wants a number of seconds from " + std::to_string(low) +
                " to " + std::to_string(high) + ", not '" + text + "'");
  return value;
}

// from_chars takes no minus sign for an unsigned type, so "-1" is refused rather than wrapped to a
// huge count, and a number too big for unsigned comes back as an error in ec. With high 10000, "1"
// and "10000" pass; "0", "10001" and "12x" do not.
unsigned parse_count(std::string_view option, const std::string& text, unsigned high) {
  unsigned n = 0;
  const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || rest != text.data() + text.size() || n < 1 || n > high)
    usage_error(std::string(option) + " wants a count from 1 to " + std::to_string(high) +
                ", not '" + text + "'");
  return n;
}

// Works in two passes: the loop only collects options and words, and the checks after it compare
// them with the command. Options may therefore stand before or after the command, as in "--json
// list" and "list --json". A repeated option overwrites the earlier value.
Options parse_command_line(int argc, char** argv) {
  Options o;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // A lone "-" is shorter than two characters and counts as a word, not an option. After "--"
    // everything does, which lets a PEER whose name begins with a dash be given.
    if (options_end || arg.size() < 2 || arg[0] != '-') {
      o.words.push_back(arg);
      continue;
    }
    if (arg == "--") {
      options_end = true;
      continue;
    }
    std::optional<std::string> inline_value;  // --name=value
    // Only long options are split, and at the first '=': "--textfile=a=b" gives the value "a=b",
    // while "-n=5" stays whole and ends as an unknown option.
    if (arg.starts_with("--") && arg.find('=') != std::string::npos) {
      inline_value = arg.substr(arg.find('=') + 1);
      arg = arg.substr(0, arg.find('='));
    }
    // Without an inline value this consumes the next argument, even one that begins with a dash,
    // and moves i past it so the loop does not read it again. Each option may therefore call it
    // only once.
    const auto value = [&]() -> std::string {
      if (inline_value) return *inline_value;
      if (i + 1 >= argc) usage_error(arg + " needs a value");
      return argv[++i];
    };
    // Flags call this so that "--json=1" is an error and its value is not silently dropped.
    const auto no_value = [&] {
      if (inline_value) usage_error(arg + " takes no value");
    };
    if (arg == "-h" || arg == "--help") {
      no_value();
      std::cout << kUsage;
      // Exits from within the loop, so later arguments are not looked at and no command is needed.
      // The flush shows whether the text could be written; a full disk gives the failure status.
      std::exit(std::cout.flush() ? kExitOk : kExitFailure);
    } else if (arg == "-V" || arg == "--version") {
      no_value();
      std::cout << "veltmon " VELTMON_VERSION "\n";
      std::exit(std::cout.flush() ? kExitOk : kExitFailure);
    } else if (arg == "-c" || arg == "--connect") {
      o.address_text = value();
    } else if (arg == "-t" || arg == "--timeout") {
      // Rounded to whole milliseconds: "0.25" becomes 250. The lower bound of 0.1 s makes 100 ms
      // the smallest result, so rounding cannot produce a zero time-out.
      o.timeout =
          std::chrono::milliseconds(std::llround(parse_seconds(arg, value(), 0.1, 3600) * 1000));
    } else if (arg == "-l" || arg == "--long") {
      no_value();
      o.long_form = true;
    } else if (arg == "--listen") {
      o.listen = value();
    } else if (arg == "--web-config" || arg == "--web.config.file") {
      o.web_config = value();
      // An empty path must not get through, since main passes an empty string to run_serve when
      // the option is absent and the two cases would look alike.
      if (o.web_config->empty()) usage_error(arg + " needs a path");
    } else if (arg == "--request-timeout") {
      o.request_timeout =
          std::chrono::milliseconds(std::llround(parse_seconds(arg, value(), 0.1, 3600) * 1000));
    } else if (arg == "--max-connections") {
      o.max_connections = parse_count(arg, value(), 10000);
    } else if (arg == "--max-connections-per-ip") {
      o.max_connections_per_ip = parse_count(arg, value(), 10000);
    } else if (arg == "--json") {
      no_value();
      o.json = true;
    } else if (arg == "-i" || arg == "--interval") {
      o.interval = parse_seconds(arg, value(), 0.1, 86400);
    } else if (arg == "-n" || arg == "--count") {
      const std::string text = value();
      // There is no upper limit but that of long itself; a larger number is reported through ec
      // and refused.
      long n = 0;
      const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || ec != std::errc{} || rest != text.data() + text.size() || n < 1)
        usage_error(arg + " wants a count of 1 or more, not '" + text + "'");
      o.count = n;
    } else if (arg == "--textfile") {
      o.textfile = value();
      if (o.textfile->empty()) usage_error("--textfile needs a path");
    } else {
      usage_error("unknown option '" + arg + "'");
    }
  }
  // Has to come before words[0] is read below.
  if (o.words.empty()) usage_error("no command given");
  const std::string& command = o.words[0];
  // An unknown command also gets 0 here, but the next check refuses it before the number is used.
  const size_t operands = command == "show" || command == "watch" ? 1 : 0;
  if (command != "list" && command != "show" && command != "watch" && command != "export" &&
      command != "serve")
    usage_error("unknown command '" + command + "'");
  if (o.words.size() < 1 + operands) usage_error(command + " needs a PEER");
  if (o.words.size() > 1 + operands)
    usage_error("unexpected argument '" + o.words[1 + operands] + "' after " + command);
  // These checks ask whether an option was given, not what it was set to, so "show PEER -i 1" is
  // refused although 1 is the default interval.
  if ((o.interval || o.count) && command != "watch") usage_error("-i and -n belong to watch");
  if (o.textfile && command != "export") usage_error("--textfile belongs to export");
  if (o.json && command == "export") usage_error("export writes the Prometheus format, not JSON");
  if (o.long_form && command != "list") usage_error("-l belongs to list");
  if (o.listen && command != "serve") usage_error("--listen belongs to serve");
  if ((o.web_config || o.request_timeout || o.max_connections || o.max_connections_per_ip) &&
      command != "serve")
    usage_error(
        "--web-config, --request-timeout, --max-connections and --max-connections-per-ip "
        "belong to serve");
  if (o.json && command == "serve") usage_error("serve writes the Prometheus format, not JSON");
  return o;
}

// A PEER names a connection of the list by its name, or else is a node id in hex. The id
// need not be listed: the server then answers "Connection not found" itself (and id 0,
// which clears the selection, "No connection selected").
ConnEntry resolve_peer(const std::string& peer, const std::vector<ConnEntry>& listed) {
  // Names go first, so a connection named "beef" is chosen even if another one has the id beef. If
  // several share a name, the first in the list is taken.
  for (const ConnEntry& c : listed)
    if (c.name == peer) return c;
  std::string_view digits = peer;
  // from_chars does not accept a 0x prefix in base 16, so it is removed by hand. "0x" alone leaves
  // no digits and is refused below.
  if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
  uint64_t id = 0;
  const auto [rest, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id, 16);
  // The length limit counts leading zeros too: 17 digits are refused even when the value would fit
  // in 64 bits.
  if (digits.empty() || digits.size() > 16 || ec != std::errc{} ||
      rest != digits.data() + digits.size())
    throw Failure(kExitUsage, "bad PEER '" + display_name(peer) +
                                  "': no connection has this name, and it is not a node id in "
                                  "hex (1 to 16 digits)");
  // A listed id brings its name along for the output; an unlisted one goes on with an empty name.
  for (const ConnEntry& c : listed)
    if (c.peer_node_id == id) return c;
  return ConnEntry{id, {}};
}

// Output is buffered, so a full disk or a closed pipe may show only at the flush. Without this
// check a command could lose its output and still exit with status 0.
void flush_stdout() {
  std::cout.flush();
  if (!std::cout) throw Failure(kExitFailure, "cannot write to standard output");
}

// An address that cannot be parsed ends with the command line status, before a Session is made.
Session open_session(const Options& o) {
  Address address;
  std::string error;
  if (!parse_control_address(o.address_text, false, &address, &error))
    throw Failure(kExitUsage, error);
  return Session(address, format_address(address.storage), o.timeout.value_or(kDefaultTimeout));
}

// Both forms print only after the last answer is in and the session is closed, so a failure while
// reading leaves standard output empty instead of holding half a list.
int run_list(const Options& o) {
  Session session = open_session(o);
  const std::vector<ConnEntry> listed = session.list();
  if (o.long_form) {
    const std::vector<ConnReading> readings = read_connections(session, listed);
    session.disconnect();
    std::cout << (o.json ? json_line(list_long_json(readings)) + "\n" : list_long_text(readings));
    flush_stdout();
    return kExitOk;
  }
  session.disconnect();
  std::cout << (o.json ? json_line(list_json(listed)) + "\n" : list_text(listed));
  flush_stdout();
  return kExitOk;
}

// The order matters: the list turns a name into an id, and the metrics request names no connection
// itself but refers to the one selected just before.
int run_show(const Options& o) {
  Session session = open_session(o);
  const ConnEntry conn = resolve_peer(o.words[1], session.list());
  session.select(conn.peer_node_id);
  const Metrics metrics = session.metrics();
  session.disconnect();
  std::cout << (o.json ? json_line(metrics_json(conn, metrics)) + "\n"
                       : metrics_text(conn, metrics));
  flush_stdout();
  return kExitOk;
}

// ---- watch ------------------------------------------------------------------------------

volatile sig_atomic_t g_interrupted = 0;
// The signal handler reads this, so it must hold either -1 or an open descriptor for as long as
// on_interrupt is installed. InterruptGuard sees to that by the order of its steps.
int g_wake_fd = -1;  // write end of a pipe that ends the wait between refreshes

// Runs between any two instructions of the program, so it does only what a handler may: set a
// sig_atomic_t and call write. errno is put back because the interrupted code may be about to read
// it. The flag is set before the write, so a wait ended by the byte finds it set.
extern "C" void on_interrupt(int) {
  const int saved = errno;
  g_interrupted = 1;
  if (g_wake_fd >= 0) (void)!write(g_wake_fd, "", 1);
  errno = saved;
}

// SIGINT and SIGTERM end a watch normally (status 0), after the terminal is put back.
class InterruptGuard {
 public:
  // The pipe is ready before the handlers are installed. Both ends are non-blocking, so repeated
  // signals cannot block the handler on a full pipe. If no pipe can be made, both ends stay -1:
  // the handler then only sets the flag, and sleep_until polls no descriptor.
  InterruptGuard() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
    g_wake_fd = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
  }
  // The reverse order of the constructor: the old handlers return first, then the descriptor is
  // forgotten, then closed. Closed earlier, its number could be written to by a late signal.
  ~InterruptGuard() {
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_wake_fd = -1;
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  // A copy would restore the handlers and close the same descriptors a second time.
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Waits until deadline or an interrupt; true when interrupted.
  bool sleep_until(Clock::time_point deadline) const {
    // poll may return early, for instance with EINTR, so the flag and the time left are looked at
    // again each round. The byte in the pipe is not read, since the flag already ends the loop. A
    // remainder below one millisecond is cut to 0 and counts as over.
    while (!g_interrupted) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      pollfd p{fds_[0], POLLIN, 0};
      (void)poll(&p, fds_[0] >= 0 ? 1 : 0, static_cast<int>(left));
    }
    return g_interrupted != 0;
  }

 private:
  // The read end, polled by sleep_until, then the write end, which the handler uses through
  // g_wake_fd.
  int fds_[2] = {-1, -1};
  // What SIGINT and SIGTERM did before the guard, put back by the destructor.
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// The terminal's size; 80 x 24 when it cannot be read.
winsize terminal_size() {
  winsize ws{};
  // The call can succeed and still report 0 columns or rows. Taken as they are, those would make
  // draw_frame cut away every line, so one zero replaces both values.
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0 || ws.ws_row == 0) {
    ws.ws_col = 80;
    ws.ws_row = 24;
  }
  return ws;
}

// Cuts a UTF-8 line to columns characters (every character of ours is one column wide).
std::string clip(const std::string& line, size_t columns) {
  // Bytes of the form 10xxxxxx continue a character and are not counted, and the cut falls on the
  // first byte of the character that no longer fits, so no sequence is split. "aéb" cut to 2
  // columns: a is 1, é is 2, its second byte is skipped, b would be 3, and the first 3 bytes are
  // returned.
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (++chars > columns) return line.substr(0, i);
  }
  return line;
}

// One frame drawn over the previous one: cursor home, each line cleared to its end, the
// rest of the screen cleared. Lines are cut to the terminal's width and the frame to its
// height less one, so that nothing scrolls and the next frame lands on the same rows.
void draw_frame(const std::string& text, bool first) {
  // Read anew for each frame, so the next one fits a terminal resized in between.
  const winsize ws = terminal_size();
  // Only the first frame hides the cursor and clears the screen. Later ones write over the old
  // text, which avoids the flicker of clearing it each time.
  std::string out = first ? "\x1b[?25l\x1b[H\x1b[2J" : "\x1b[H";
  size_t rows = 0;
  // On 24 rows this draws at most 23 lines. Each ends in a newline, so the cursor comes to rest on
  // row 24 at the latest; a 24th line would scroll the screen.
  for (size_t start = 0; start < text.size() && rows + 1 < ws.ws_row; ++rows) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out += clip(text.substr(start, end - start), ws.ws_col) + "\x1b[K\n";
    start = end + 1;
  }
  out += "\x1b[J";
  std::cout << out;
  flush_stdout();
}

// Local wall-clock time, for display only; the watch measures its intervals with the steady clock.
std::string clock_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// One session and one selection serve all refreshes. The loop ends when the count is reached or on
// an interrupt, and both lead to the disconnect at the end. A Failure leaves through the
// destructors instead, which show the cursor again and then restore the signal handlers.
int run_watch(const Options& o) {
  const double interval = o.interval.value_or(1.0);
  const char* term = std::getenv("TERM");
  // JSON, a redirected output and TERM=dumb get plain text one refresh after another, without
  // escape sequences. An unset TERM does not rule out redrawing.
  const bool terminal =
      !o.json && isatty(STDOUT_FILENO) && !(term && std::string_view(term) == "dumb");
  Session session = open_session(o);
  const ConnEntry conn = resolve_peer(o.words[1], session.list());
  session.select(conn.peer_node_id);

  // Installed only after connecting and selecting, so until then Ctrl-C keeps the effect it had
  // before.
  InterruptGuard interrupts;
  WatchState state;
  state.charts = terminal;
  // Empty until the first refresh is done, which is how that refresh is told from the later ones.
  std::optional<Clock::time_point> previous_at;
  // Turns true once a frame is out. It must be declared before cursor_back, which keeps a
  // reference to it and so sees its value at the end of the watch, not the false it starts with.
  bool drew = false;
  // The cursor comes back however the watch ends: count reached, interrupt or failure.
  struct CursorBack {
    const bool& active;
    ~CursorBack() {
      if (active) std::cout << "\x1b[?25h" << std::flush;
    }
  } cursor_back{drew};

  const auto interval_ms = std::chrono::milliseconds(std::llround(interval * 1000));
  auto next = Clock::now();
  for (long refresh = 1; !o.count || refresh <= *o.count; ++refresh) {
    const Metrics metrics = session.metrics();
    const auto at = Clock::now();
    state.seconds_since_previous =
        previous_at ? std::chrono::duration<double>(at - *previous_at).count() : 0;
    state.remember(metrics);
    if (o.json) {
      std::cout << json_line(metrics_json(conn, metrics)) << "\n";
      flush_stdout();
    } else if (terminal) {
      char every[32];
      // %g prints 1 and 0.5, where std::to_string would print 1.000000 and 0.500000.
      std::snprintf(every, sizeof every, "%g", interval);
      const std::string head = "veltmon  " + o.address_text + "  refresh " +
                               std::to_string(refresh) + " every " + every + " s  " + clock_text() +
                               "  (Ctrl-C quits)\n\n";
      draw_frame(head + metrics_text(conn, metrics, &state), !drew);
      drew = true;
    } else {
      std::cout << "=== refresh " << refresh << " at " << clock_text() << " ===\n"
                << metrics_text(conn, metrics, &state) << "\n";
      flush_stdout();
    }
    // Set only after the output. Done earlier, metrics_text would find the current reading in
    // place of the previous one and have nothing to compare it with.
    state.previous = metrics;
    previous_at = at;
    // Leaves before the wait, so that "-n 1" returns right after its only refresh instead of an
    // interval later.
    if (o.count && refresh == *o.count) break;
    // Counted from the planned time, not from now, so the time an answer takes does not add up:
    // with 1 s and answers of 0.2 s, requests go out at 0, 1 and 2 s. If an answer takes 3.5 s,
    // the planned 1 s is past, next becomes now, and a single refresh follows at once.
    next += interval_ms;
    if (next < Clock::now()) next = Clock::now();  // a slow answer does not cause a burst
    // The flag stays set, so an interrupt that arrived while a refresh was being printed ends the
    // watch here without any waiting.
    if (interrupts.sleep_until(next)) break;
  }
  session.disconnect();
  return kExitOk;
}

// ---- export -----------------------------------------------------------------------------

int run_export(const Options& o) {
  Session session = open_session(o);
  const std::vector<ConnEntry> listed = session.list();
  // A connection gone between the list and its turn is simply not exported.
  const std::string text = export_text(read_connections(session, listed));
  session.disconnect();
  // PATH is first touched here, when the whole text is ready, so a failure while reading from the
  // server leaves the previous file as it was.
  if (o.textfile) {
    write_textfile(*o.textfile, text);
  } else {
    std::cout << text;
    flush_stdout();
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse_command_line(argc, argv);
    const std::string& command = o.words[0];
    if (command == "list") return run_list(o);
    if (command == "show") return run_show(o);
    if (command == "watch") return run_watch(o);
    // serve gets the control address as text and no Session is opened here. Options not given
    // receive their defaults at this point.
    if (command == "serve")
      return run_serve(
          {.listen_text = o.listen.value_or(std::string(kDefaultListenAddress)),
           .control_text = o.address_text,
           .timeout = o.timeout.value_or(std::chrono::milliseconds(2000)),
           .version = VELTMON_VERSION,
           .request_timeout = o.request_timeout.value_or(kDefaultRequestTimeout),
           .max_connections = o.max_connections.value_or(kDefaultMaxConnections),
           .max_connections_per_ip = o.max_connections_per_ip.value_or(kDefaultMaxConnectionsPerIp),
           .web_config = o.web_config.value_or("")});
    // Only export is left, because parse_command_line has refused every unknown command.
    return run_export(o);
  } catch (const Failure& e) {
    // Brings out results still in the buffer before the error line, so the two appear in order
    // where both go to the same place.
    std::cout.flush();
    std::cerr << "veltmon: " << e.what() << "\n";
    return e.exit_status();
  } catch (const std::exception& e) {
    // Whatever is not a Failure, such as running out of memory, carries no status of its own and
    // ends with the general one.
    std::cerr << "veltmon: " << e.what() << "\n";
    return kExitFailure;
  }
}
