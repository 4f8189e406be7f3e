// veltmon end to end: the real program against haldo-demo (the real control server) or a
// scripted stand-in, every process on loopback, every wait bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../case_name.h"
#include "processes.h"

namespace {

using namespace veltmon_test;
using nlohmann::json;

// The connections haldo-demo builds (its manual page lists them).
struct DemoConnection {
  // Sixteen lower-case hex digits, in the form veltmon prints, so tests compare it as text.
  const char* peer;
  const char* name;
  size_t links;
};
// The order matters: the list tests compare row i of the output with entry i here.
const DemoConnection kDemoConnections[] = {
    {"3a7f1c92d4e8b605", "berlin-1", 2},
    {"9e04b7d15a23c8f1", "paris-2", 1},
    {"51c8e2a04f9d7b36", "tokyo-backup", 3},
    {"d2b6f08a37e1945c", "oslo", 1},
};

// haldo-demo's options for a host whose counters move.
const std::vector<std::string> kMoving;

// The address goes in front of args, so args may begin with a further global option such as -t
// before the command word. Tests that need another directory, another user or no -c at all call
// run() directly.
Result veltmon(const std::string& address, std::vector<std::string> args,
               std::chrono::milliseconds limit = 10s) {
  std::vector<std::string> argv{VELTMON_PATH, "-c", address};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv, limit);
}

// A newline ends a line and does not start another, so text that ends in a newline gives no empty
// last element.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The search resumes one character after each hit, so overlapping occurrences count separately:
// "aa" is found twice in "aaa".
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A failure is one line on standard error, nothing on standard output, and its status.
void expect_failure(const Result& r, int status, const std::string& pattern) {
  EXPECT_EQ(status, r.status) << r.err;
  // regex_match has to cover all of standard error, and '.' does not match a newline, so a second
  // line fails even where the pattern ends in ".*". The pattern is a regular expression: literal
  // parentheses and brackets in it need a backslash.
  EXPECT_TRUE(std::regex_match(r.err, std::regex("veltmon: " + pattern + "\n")))
      << "stderr: " << r.err;
  EXPECT_EQ("", r.out);
}

// One frozen demo host for the suite: every read gives the same values.
class VeltmonCli : public testing::Test {
 protected:
  // Runs once per suite, not once per test. A suite derived from this fixture inherits it and so
  // starts and stops a host of its own.
  static void SetUpTestSuite() { host_ = std::make_unique<DemoHost>(); }
  static void TearDownTestSuite() {
    // Stopping before the reset lets the exit status be checked. Destroying a running host would
    // kill the child without that check.
    EXPECT_EQ(0, host_->stop());
    host_.reset();
  }
  // A fatal failure here keeps the test body from running, so no test queries an empty address.
  void SetUp() override { ASSERT_TRUE(host_->started()) << host_->process().err(); }
  static const std::string& address() { return host_->address(); }

  // Static because gtest builds a new fixture object for every test, while the host has to last
  // for the whole suite.
  static std::unique_ptr<DemoHost> host_;
};
std::unique_ptr<DemoHost> VeltmonCli::host_;

TEST_F(VeltmonCli, ListShowsEveryConnectionOfTheHost) {
  const Result r = veltmon(address(), {"list"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  const std::vector<std::string> lines = lines_of(r.out);
  // The header plus four connections. This one is an ASSERT because the lines are indexed below.
  ASSERT_EQ(5u, lines.size()) << r.out;
  // Fourteen spaces follow PEER, so NAME starts in column 18, right above the names: 16 digits and
  // two spaces.
  EXPECT_EQ("PEER              NAME", lines[0]);
  for (size_t i = 0; i < 4; ++i)
    EXPECT_EQ(std::string(kDemoConnections[i].peer) + "  " + kDemoConnections[i].name,
              lines[i + 1]);
}

TEST_F(VeltmonCli, ListJsonParsesBack) {
  const Result r = veltmon(address(), {"list", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  // The JSON form must be one single line, so that consumers can read it line by line.
  ASSERT_EQ(1u, lines_of(r.out).size());
  const json list = json::parse(r.out);
  EXPECT_EQ(4, list.at("count"));
  ASSERT_EQ(4u, list.at("connections").size());
  for (size_t i = 0; i < 4; ++i) {
    const json& c = list["connections"][i];
    EXPECT_EQ(kDemoConnections[i].peer, c.at("peer_node_id").get<std::string>());
    EXPECT_EQ(kDemoConnections[i].name, c.at("name").get<std::string>());
  }
}

TEST_F(VeltmonCli, ShowJsonHasTheWireFieldsOfEveryConnection) {
  const std::set<std::string> top{"peer_node_id",
                                  "name",
                                  "rtt_last",
                                  "rtt_avg_10",
                                  "rtt_avg_100",
                                  "jitter",
                                  "bytes_sent_total",
                                  "retrans_count",
                                  "ack_count",
                                  "unacked_bytes",
                                  "optimal_inflight",
                                  "links_count",
                                  "links",
                                  "tun"};
  const std::set<std::string> link_keys{"local_link_id",     "status",          "encrypt_errors",
                                        "decrypt_errors",    "send_errors",     "recv_errors",
                                        "total_encrypted",   "total_decrypted", "bandwidth",
                                        "nat_changes_count", "rtt_last",        "tt_last"};
  const std::set<std::string> tun_keys{"bytes_read",      "bytes_written", "packets_read",
                                       "packets_written", "read_errors",   "write_errors"};
  // Collects the keys of an object as a set. Comparing sets catches a missing key and an
  // unexpected one alike, whatever their order.
  const auto keys = [](const json& object) {
    std::set<std::string> k;
    for (const auto& item : object.items()) k.insert(item.key());
    return k;
  };
  for (const DemoConnection& c : kDemoConnections) {
    SCOPED_TRACE(c.name);
    const Result r = veltmon(address(), {"show", c.name, "--json"});
    ASSERT_EQ(0, r.status) << r.err;
    const json m = json::parse(r.out);
    EXPECT_EQ(top, keys(m));
    EXPECT_EQ(c.peer, m["peer_node_id"].get<std::string>());
    EXPECT_EQ(c.name, m["name"].get<std::string>());
    EXPECT_EQ(c.links, m["links_count"].get<size_t>());
    ASSERT_EQ(c.links, m["links"].size());
    for (const json& link : m["links"]) {
      EXPECT_EQ(link_keys, keys(link));
      // The parser stores a non-negative integer as unsigned, so a value printed as a string, a
      // fraction or a negative number fails here.
      for (const auto& item : link.items()) EXPECT_TRUE(item.value().is_number_unsigned());
    }
    EXPECT_EQ(tun_keys, keys(m["tun"]));
    EXPECT_GT(m["bytes_sent_total"].get<uint64_t>(), 0u);  // the host warmed its counters up
    EXPECT_GT(m["tun"]["bytes_read"].get<uint64_t>(), 0u);
  }
}

// One connection of the frozen host, as its RSP_METRICS bytes carry it (read once off the
// wire with a separate decoder of the record offsets): each value under its own name.
TEST_F(VeltmonCli, ShowJsonOfTheFrozenHostIsExact) {
  // The comparison takes in key order, spacing and the final newline, so any change of the JSON
  // output shows up here. It can name exact values because the host's counters stand still.
  const Result r = veltmon(address(), {"show", "oslo", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(R"({"peer_node_id":"d2b6f08a37e1945c","name":"oslo","rtt_last":31,"rtt_avg_10":31,)"
            R"("rtt_avg_100":33,"jitter":3,"bytes_sent_total":965216,"retrans_count":4,)"
            R"("ack_count":804,"unacked_bytes":991,"optimal_inflight":38761,"links_count":1,)"
            R"("links":[{"local_link_id":1,"status":1,"encrypt_errors":0,"decrypt_errors":1,)"
            R"("send_errors":1,"recv_errors":0,"total_encrypted":1787,"total_decrypted":1609,)"
            R"("bandwidth":10000,"nat_changes_count":0,"rtt_last":31,"tt_last":16}],)"
            R"("tun":{"bytes_read":94906639,"bytes_written":85246468,"packets_read":95451,)"
            R"("packets_written":85740,"read_errors":0,"write_errors":0}})"
            "\n",
            r.out);
}

TEST_F(VeltmonCli, PeerByNameAndByHexIdReadTheSameConnection) {
  const Result by_name = veltmon(address(), {"show", "tokyo-backup", "--json"});
  const Result by_id = veltmon(address(), {"show", "51c8e2a04f9d7b36", "--json"});
  // The id may carry a 0x prefix and upper-case digits. The status of the two id forms is covered
  // by the output comparison: a failed command prints nothing on standard output.
  const Result by_prefixed_upper = veltmon(address(), {"show", "0x51C8E2A04F9D7B36", "--json"});
  ASSERT_EQ(0, by_name.status) << by_name.err;
  EXPECT_EQ(by_name.out, by_id.out);
  EXPECT_EQ(by_name.out, by_prefixed_upper.out);
}

TEST_F(VeltmonCli, ShowTextHasTheConnectionTunAndOneRowPerLink) {
  const Result r = veltmon(address(), {"show", "tokyo-backup"});
  ASSERT_EQ(0, r.status) << r.err;
  // The expected numbers come from a second run of the program. The two runs agree because the
  // host is frozen.
  const json m = json::parse(veltmon(address(), {"show", "tokyo-backup", "--json"}).out);
  EXPECT_NE(std::string::npos,
            r.out.find("connection 51c8e2a04f9d7b36  tokyo-backup  (3 links)\n"));
  EXPECT_NE(std::string::npos,
            r.out.find("  round trip   last " + std::to_string(m["rtt_last"].get<int>()) + " ms"));
  EXPECT_NE(std::string::npos,
            r.out.find("  sent         " + std::to_string(m["bytes_sent_total"].get<uint64_t>()) +
                       " bytes\n"));
  EXPECT_NE(std::string::npos, r.out.find("\ntun\n  read         " +
                                          std::to_string(m["tun"]["bytes_read"].get<uint64_t>())));
  // One row holds the id, six numbers, the four error counts joined by slashes and a last number.
  // The lookahead leaves the closing newline unread: a match that consumed it would leave the next
  // row without its leading newline, and every second row would be missed.
  const std::regex link_row(
      R"(\n +([0-9]+) +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+ +[0-9]+  [0-9]+/[0-9]+/[0-9]+/[0-9]+ +[0-9]+(?=\n))");
  size_t rows = 0;
  // The rows must come in the order of their ids: rows is raised before each comparison, so the
  // captured ids have to read 1, 2, 3.
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), link_row);
       it != std::sregex_iterator(); ++it)
    EXPECT_EQ(std::to_string(++rows), (*it)[1].str());
  EXPECT_EQ(3u, rows) << r.out;
}

TEST_F(VeltmonCli, WatchWithACountPrintsOneBlockPerRefreshWithRates) {
  // -n makes the watch end by itself, so the plain run helper can wait for it. A watch without a
  // count needs a Process that can be observed while it runs.
  const Result r = veltmon(address(), {"watch", "berlin-1", "-i", "0.1", "-n", "3"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(3u, count_of(r.out, "=== refresh "));
  EXPECT_EQ(3u, count_of(r.out, "connection 3a7f1c92d4e8b605  berlin-1  (2 links)"));
  EXPECT_NE(std::string::npos, r.out.find("=== refresh 3 at "));
  // No rate before the second response; the frozen host's counters stand still after it.
  const std::string first = r.out.substr(0, r.out.find("=== refresh 2"));
  // Everything from the second block on. The split lets the missing rate ("-") be checked in the
  // first block and the zero rate in the blocks after it.
  const std::string later = r.out.substr(r.out.find("=== refresh 2"));
  EXPECT_TRUE(std::regex_search(first, std::regex(R"(\n  sent +[0-9]+ bytes +-\n)"))) << first;
  // Zero is a measured rate and differs from "-": the second response has a predecessor, and the
  // total did not change between them.
  EXPECT_TRUE(std::regex_search(later, std::regex(R"(\n  sent +[0-9]+ bytes +0 B/s\n)"))) << later;
  EXPECT_EQ(std::string::npos, r.out.find('\x1b')) << "no terminal, no escape sequences";
}

TEST_F(VeltmonCli, WatchJsonIsOneObjectPerLine) {
  const Result r = veltmon(address(), {"watch", "oslo", "-i", "0.1", "-n", "3", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(3u, lines.size()) << r.out;
  // Watch and show must print the same object for the same connection. The comparison is on parsed
  // values, and the frozen host keeps all four readings equal.
  const json shown = json::parse(veltmon(address(), {"show", "oslo", "--json"}).out);
  for (const std::string& line : lines) EXPECT_EQ(shown, json::parse(line));
}

struct ServerAnswerCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  // A regular expression for the text between "veltmon: " and the newline, as expect_failure
  // builds it.
  const char* stderr_pattern;
};

// gtest shows a case by its description.
void PrintTo(const ServerAnswerCase& c, std::ostream* os) { *os << c.what; }

// The status tells where a request failed: 3 when the server answered with an error, 2 when the
// PEER argument is unusable, 1 when the output cannot be written. "1234" and "abc" are valid hex,
// so they reach the server and come back as error 2. "nowhere" is neither a listed name nor hex
// and ends with 2, and 17 digits are one more than a 64-bit id has.
const ServerAnswerCase kServerAnswers[] = {
    {"unlisted id", {"show", "1234"}, 3, R"(Connection not found \(server error 2\))"},
    {"id 0 clears the selection", {"show", "0"}, 3, R"(No connection selected \(server error 3\))"},
    {"watch of an unlisted id",
     {"watch", "abc", "-n", "2"},
     3,
     R"(Connection not found \(server error 2\))"},
    {"unknown name",
     {"show", "nowhere"},
     2,
     R"(bad PEER 'nowhere': no connection has this name, and it is not a node id in hex \(1 to 16 digits\))"},
    {"17 hex digits", {"show", "12345678901234567"}, 2, "bad PEER '12345678901234567': .*"},
    {"empty peer", {"show", ""}, 2, "bad PEER '': .*"},
    {"textfile in a missing directory",
     {"export", "--textfile", "/nonexistent-veltmon-dir/haldo.prom"},
     1,
     "cannot write /nonexistent-veltmon-dir/haldo.prom: creating a temporary file: No such file "
     "or directory"},
};

// Takes the shared host from VeltmonCli and the case from WithParamInterface. TestWithParam would
// bring in a second testing::Test base.
class VeltmonServerAnswers : public VeltmonCli,
                             public testing::WithParamInterface<ServerAnswerCase> {};

TEST_P(VeltmonServerAnswers, EndWithOneLineAndTheirStatus) {
  expect_failure(veltmon(address(), GetParam().args), GetParam().status, GetParam().stderr_pattern);
}

using haldo_test::case_name;

INSTANTIATE_TEST_SUITE_P(RealServer, VeltmonServerAnswers, testing::ValuesIn(kServerAnswers),
                         case_name<ServerAnswerCase>);

// ---- Command line -----------------------------------------------------------------------

struct UsageCase {
  const char* what;
  std::vector<std::string> args;
  // Matches the message after "veltmon: ". A closing ".*" leaves the remaining wording of that
  // line free.
  const char* stderr_pattern;
};

// gtest shows a case by its description.
void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.what; }

// Each row breaks one rule of the command line and must end with status 2. Limits are tried just
// outside their range where the row has a number: port 65536 against 65535, and a slash with 107
// letters, 108 bytes, against a socket path of at most 107. "::1:5757" is refused because without
// brackets the port cannot be told from the last group of the address.
const UsageCase kUsageCases[] = {
    {"no command", {}, R"(no command given \(veltmon --help shows the usage\))"},
    {"unknown command", {"top"}, "unknown command 'top' .*"},
    {"unknown option", {"list", "--fast"}, "unknown option '--fast' .*"},
    {"extra operand", {"list", "berlin-1"}, "unexpected argument 'berlin-1' after list .*"},
    {"show without peer", {"show"}, "show needs a PEER .*"},
    {"interval outside watch", {"list", "-i", "1"}, "-i and -n belong to watch .*"},
    {"count zero", {"watch", "x", "-n", "0"}, "-n wants a count of 1 or more, not '0' .*"},
    {"interval too short", {"watch", "x", "-i", "0.01"}, "-i wants a number of seconds .*"},
    {"interval not a number", {"watch", "x", "-i", "soon"}, "-i wants a number of seconds .*"},
    {"timeout zero", {"-t", "0", "list"}, "-t wants a number of seconds .*"},
    {"option without its value", {"list", "-c"}, "-c needs a value .*"},
    {"textfile outside export",
     {"show", "x", "--textfile", "f"},
     "--textfile belongs to export .*"},
    {"json on export", {"export", "--json"}, "export writes the Prometheus format, not JSON .*"},
    {"long form outside list", {"show", "x", "-l"}, "-l belongs to list .*"},
    {"listen outside serve", {"list", "--listen", "127.0.0.1:1"}, "--listen belongs to serve .*"},
    {"json on serve", {"serve", "--json"}, "serve writes the Prometheus format, not JSON .*"},
    {"web config outside serve",
     {"list", "--web-config", "web.yml"},
     "--web-config, --request-timeout, --max-connections and --max-connections-per-ip belong "
     "to serve .*"},
    {"empty web config path", {"serve", "--web.config.file="}, "--web.config.file needs a path .*"},
    {"request timeout too short",
     {"serve", "--request-timeout", "0.05"},
     "--request-timeout wants a number of seconds from .*"},
    {"no connections",
     {"serve", "--max-connections", "0"},
     "--max-connections wants a count from 1 to 10000, not '0' .*"},
    {"share not a number",
     {"serve", "--max-connections-per-ip", "many"},
     "--max-connections-per-ip wants a count from 1 to 10000, not 'many' .*"},
    {"host name",
     {"-c", "monitor.example:5757", "list"},
     R"(bad address 'monitor.example:5757': 'monitor.example' is not a numeric IPv4 address \(IPv6 goes in brackets\))"},
    {"no port",
     {"-c", "127.0.0.1", "list"},
     "bad address '127.0.0.1': expected HOST:PORT or \\[IPv6\\]:PORT"},
    {"port zero",
     {"-c", "127.0.0.1:0", "list"},
     "bad address '127.0.0.1:0': the port must be a number from 1 to 65535"},
    {"port too large", {"-c", "127.0.0.1:65536", "list"}, "bad address '127.0.0.1:65536': .*"},
    {"IPv6 without brackets", {"-c", "::1:5757", "list"}, "bad address '::1:5757': .*"},
    {"unclosed bracket", {"-c", "[::1:5757", "list"}, "bad address '\\[::1:5757': .*"},
    {"IPv4 in brackets",
     {"-c", "[127.0.0.1]:5757", "list"},
     "bad address '\\[127.0.0.1\\]:5757': '127.0.0.1' is not a numeric IPv6 address"},
    {"empty socket path", {"-c", "unix:", "list"}, "bad address 'unix:': the socket path is empty"},
    {"socket path too long",
     {"-c", "/" + std::string(107, 's'), "list"},
     "bad address '/s+': the socket path is longer than 107 bytes"},
};

class VeltmonUsage : public testing::TestWithParam<UsageCase> {};

TEST_P(VeltmonUsage, IsRefusedWithStatusTwo) {
  // No -c is put in front here, unlike in veltmon(): several cases give their own address or leave
  // out a value, and no server is started for any of them.
  std::vector<std::string> argv{VELTMON_PATH};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  expect_failure(run(argv), 2, GetParam().stderr_pattern);
}

INSTANTIATE_TEST_SUITE_P(CommandLine, VeltmonUsage, testing::ValuesIn(kUsageCases),
                         case_name<UsageCase>);

TEST(VeltmonCommandLine, HelpAndVersionSucceed) {
  const Result help = run({VELTMON_PATH, "--help"});
  EXPECT_EQ(0, help.status);
  // The help text goes to standard output with status 0, while usage errors go to standard error
  // with status 2.
  EXPECT_TRUE(help.out.starts_with("Usage: veltmon [-c ADDR]")) << help.out;
  EXPECT_NE(std::string::npos, help.out.find("127.0.0.1:5757"));
  const Result version = run({VELTMON_PATH, "--version"});
  EXPECT_EQ(0, version.status);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("veltmon [0-9]+\\.[0-9]+\\.[0-9]+\n")));
}

TEST(VeltmonCommandLine, RefusedConnectionIsReported) {
  // A port that was just free: bound, read back, closed; nothing listens there.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), len));
  // bind does not write the chosen port back into addr, so it has to be asked for.
  ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len));
  // The socket never listened, so a connection to the port is refused at once and does not have to
  // time out.
  close(fd);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  expect_failure(veltmon(address, {"list"}), 1,
                 "cannot connect to " + address + ": Connection refused");
}

// ---- A scripted server: answers the real one never gives ---------------------------------

struct ScriptCase {
  const char* what;
  std::vector<std::string> args;
  // A Reply without bytes leaves the client waiting for an answer. The time-out case depends on
  // that, and rows that end before metrics are asked for leave the second reply empty.
  FakeServer::Reply list_reply;     // to CMD_GET_CONN_LIST
  FakeServer::Reply metrics_reply;  // to CMD_GET_METRICS
  int status;
  const char* stderr_pattern;  // "{ADDR}" stands for the server's address
};

// gtest shows a case by its description.
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.what; }

// Has to stand before kScripts: constants of one source file are initialised from top to bottom,
// and that table copies these bytes.
const Bytes kOneConnection = conn_list_response({{0xab, "only"}});

// The first argument is a copy, so shared constants such as kOneConnection stay unchanged.
Bytes joined(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The first three bytes of a message: the size with its low byte first, then the type. Size 43
// with type 0x81 gives 2B 00 81. No body follows, so the client has to refuse the message from its
// header alone or it would run into its time-out.
Bytes size_header(size_t size, uint8_t type) {
  return {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8), type};
}

// n has to be at most the size of b: a larger one would pad with zero bytes and not shorten.
Bytes cut(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// Each row gives the list answer and then the metrics answer. A list of n connections takes 4 + 40
// * n bytes, so 43 fits no n, and the limit of 10204 is n = 255. Errors the server reports end
// with status 3, while malformed, cut or absent answers end with 1. Two lists sent at once answer
// one command and leave 44 bytes that nobody asked for.
const ScriptCase kScripts[] = {
    {"unknown command answer",
     {"list"},
     {error_response(1, "Unknown command")},
     {},
     3,
     R"(Unknown command \(server error 1\))"},
    {"error text of an unknown code",
     {"show", "only"},
     {kOneConnection},
     {error_response(9, "Tunnel restarting")},
     3,
     R"(Tunnel restarting \(server error 9\))"},
    {"metrics answering the list",
     {"list"},
     {metrics_response(1)},
     {},
     1,
     "{ADDR}: malformed response: RSP_METRICS does not answer the command sent"},
    {"list answering metrics",
     {"show", "only"},
     {kOneConnection},
     {kOneConnection},
     1,
     "{ADDR}: malformed response: RSP_CONN_LIST does not answer the command sent"},
    {"size impossible for a list",
     {"list"},
     {size_header(43, 0x81)},
     {},
     1,
     R"(\{ADDR\}: malformed response: RSP_CONN_LIST of 43 bytes \(4 \+ 40 per connection, at most 10204, expected\))"},
    {"header of 65535 bytes",
     {"list"},
     {size_header(65535, 0xFF)},
     {},
     1,
     R"(\{ADDR\}: malformed response: RSP_ERROR of 65535 bytes \(5 to 4096 expected\))"},
    {"command type as an answer",
     {"list"},
     {size_header(3, 0x01)},
     {},
     1,
     R"(\{ADDR\}: malformed response: unknown response type 0x01 \(size 3\))"},
    {"seventeen links",
     {"show", "only"},
     {kOneConnection},
     {metrics_response(17)},
     1,
     R"(\{ADDR\}: malformed response: RSP_METRICS of 926 bytes .*)"},
    {"count above the entries",
     {"list"},
     {[] {
       Bytes b = kOneConnection;
       // Byte 3, right after the three header bytes, is the count. It now claims two entries while
       // the 44 bytes hold one, so the size alone looks valid and the count gives the error away.
       b[3] = 2;
       return b;
     }()},
     {},
     1,
     R"(\{ADDR\}: malformed response: RSP_CONN_LIST of 44 bytes with count 2 .*)"},
    {"bytes sent unasked",
     {"show", "only"},
     {joined(kOneConnection, kOneConnection)},
     {},
     1,
     "{ADDR}: malformed response: bytes the server sent unasked"},
    {"closed instead of answering",
     {"list"},
     {{}, true},
     {},
     1,
     "{ADDR}: server closed the connection"},
    {"closed in the middle of an answer",
     {"show", "only"},
     {kOneConnection},
     {cut(metrics_response(2), 100), true},
     1,
     "{ADDR}: server closed the connection in the middle of a response"},
    {"no answer within the time-out",
     {"-t", "0.3", "list"},
     {},
     {},
     1,
     R"(\{ADDR\}: no response within 0.3 s)"},
};

class VeltmonScripted : public testing::TestWithParam<ScriptCase> {};

TEST_P(VeltmonScripted, EndsWithOneLineAndItsStatus) {
  const ScriptCase& c = GetParam();
  // Runs on the server's own thread. The case it refers to belongs to gtest and outlives the
  // server, which is local to this test.
  FakeServer server([&](uint8_t type, const Bytes&) {
    if (type == 0x01) return c.list_reply;
    if (type == 0x03) return c.metrics_reply;
    // Other commands, such as the selection 0x02, get no bytes and the connection stays open. An
    // answer to them would count as bytes sent unasked.
    return FakeServer::Reply{};
  });
  // The expression accepts the placeholder with and without backslashes, since the table holds
  // both spellings. It must be replaced before the pattern is compiled, because a bare {ADDR} is
  // no valid expression: braces mark a repeat count.
  const std::string pattern =
      std::regex_replace(c.stderr_pattern, std::regex(R"(\\?\{ADDR\\?\})"), server.address());
  expect_failure(veltmon(server.address(), c.args), c.status, pattern);
}

INSTANTIATE_TEST_SUITE_P(FakeServer, VeltmonScripted, testing::ValuesIn(kScripts),
                         case_name<ScriptCase>);

TEST(VeltmonExport, ConnectionGoneBeforeItsTurnIsLeftOut) {
  // Carries the id from the selection command to the metrics command that follows, as the latter
  // does not name a connection itself. It is declared before the server, so it is destroyed after
  // it and stays valid for the handler on the server's thread.
  std::atomic<uint64_t> selected{0};
  FakeServer server([&](uint8_t type, const Bytes& message) -> FakeServer::Reply {
    if (type == 0x01) return {conn_list_response({{1, "stays"}, {2, "goes"}})};
    if (type == 0x02) {
      uint64_t id = 0;
      // The id follows the three header bytes, lowest byte first: 02 00 00 00 00 00 00 00 gives 2.
      for (size_t i = 0; i < 8; ++i) id |= uint64_t{message[3 + i]} << (8 * i);
      selected = id;
      return {};
    }
    // The list still names id 2, but its metrics are refused, just as when a connection ends
    // between the two requests.
    if (selected == 2) return {error_response(2, "Connection not found")};
    return {metrics_response(1)};
  });
  const Result r = veltmon(server.address(), {"export"});
  // A connection that has gone is no failure of the export: the status stays 0 and the rest is
  // written.
  ASSERT_EQ(0, r.status) << r.err;
  // The gauge counts the listed connections, so it says 2 although samples of just one of them
  // follow.
  EXPECT_NE(std::string::npos, r.out.find("\nhaldo_connections 2\n"));
  EXPECT_NE(
      std::string::npos,
      r.out.find("haldo_connection_rtt_last_seconds{peer=\"0000000000000001\",name=\"stays\"} "
                 "0.042\n"));
  // The name must be absent from the whole text, which rules out a partly written set of samples
  // as well.
  EXPECT_EQ(std::string::npos, r.out.find("goes"));
  EXPECT_NE(std::string::npos, r.out.find("\nhaldo_tun_read_bytes_total 777\n"));
}

// ---- Export to a textfile ---------------------------------------------------------------

TEST_F(VeltmonCli, TextfileReplacesTheFileAtOnceWithTheModeOfANewFile) {
  ScratchDir dir;
  const std::string path = dir.path() + "/haldo.prom";
  // The stream is a temporary, closed at the end of this statement, so the old content is on disk
  // before veltmon starts.
  std::ofstream(path) << "old\n";
  // A mode unlike that of a new file under the usual umask: if the old mode were carried over, the
  // check below would see 0600.
  chmod(path.c_str(), 0600);
  const Result r = veltmon(address(), {"export", "--textfile", path});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.out);
  std::stringstream content;
  content << std::ifstream(path).rdbuf();
  EXPECT_EQ(veltmon(address(), {"export"}).out, content.str());  // the host is frozen
  // umask can be read only by setting it, so it is set to 0 and put back at once. The child
  // inherits the same mask.
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  // With a mask of 022 the expected mode is 0644, the mode an ordinary newly created file gets.
  EXPECT_EQ(0666u & ~mask, st.st_mode & 0777u);
  size_t files = 0;
  // Counts whatever is left in the directory. One entry means that the target is there and nothing
  // else stayed behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(1u, files) << "the temporary file is gone";
}

// ---- The server goes away ---------------------------------------------------------------

struct VanishCase {
  const char* what;
  int signal;
  // The host's own exit status as Process reports it: 128 plus the signal when the signal ended
  // it, so 137 for SIGKILL, and 0 when the host handled the signal and shut down in order.
  int host_status;
};

// gtest shows a case by its description.
void PrintTo(const VanishCase& c, std::ostream* os) { *os << c.what; }

const VanishCase kVanishCases[] = {
    {"killed", SIGKILL, 128 + SIGKILL},
    {"stopped_by_sigterm", SIGTERM, 0},
    {"stopped_by_sigint", SIGINT, 0},
};

class VeltmonServerVanishes : public testing::TestWithParam<VanishCase> {};

TEST_P(VeltmonServerVanishes, MidWatchEndsTheWatchWithAMessage) {
  DemoHost host(kMoving);
  ASSERT_TRUE(host.started()) << host.process().err();
  // No -n, so the watch goes on until the server disappears. Process is used in place of run()
  // because its output has to be read while it is still running.
  Process watch({VELTMON_PATH, "-c", host.address(), "watch", "paris-2", "-i", "0.1"});
  // Two refreshes prove that the watch is past its first request and in its loop before the host
  // is stopped. The space after the 2 keeps the text from matching a longer number.
  ASSERT_TRUE(watch.read_until(
      [](const std::string& out) { return out.find("=== refresh 2 ") != std::string::npos; }, 10s))
      << watch.out() << watch.err();
  EXPECT_EQ(GetParam().host_status, host.stop(GetParam().signal));
  // The watch must end by itself within the limit. If it hung, finish would kill it and return
  // 137, not 1.
  EXPECT_EQ(1, watch.finish(10s));
  EXPECT_TRUE(std::regex_match(
      watch.err(), std::regex("veltmon: " + host.address() + ": server closed the connection\n")))
      << watch.err();
  // SIGKILL cannot be caught, so a killed host has no chance to print its closing report. The
  // report is checked just for the two orderly stops.
  if (GetParam().host_status == 0) {
    const std::string& out = host.process().out();
    EXPECT_NE(std::string::npos, out.find("haldo-demo: stopping\n"));
    EXPECT_NE(std::string::npos, out.find("Timer Statistics: allocated="));
    EXPECT_TRUE(out.ends_with("No unfreed memory blocks.\n")) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Host, VeltmonServerVanishes, testing::ValuesIn(kVanishCases),
                         case_name<VanishCase>);

// The moving host has a tick pending at every moment; its stop cancels it, and the loop's
// report must count that timer released like every other (no "active=1" beside an empty heap).
TEST(HaldoDemo, StopReportCountsEveryTimerReleased) {
  // Both signals must lead to the same orderly stop, each tried on a fresh host.
  for (const int sig : {SIGTERM, SIGINT}) {
    DemoHost host(kMoving);
    ASSERT_TRUE(host.started()) << host.process().err();
    std::this_thread::sleep_for(600ms);  // a few ticks set and run
    EXPECT_EQ(0, host.stop(sig));
    const std::string& out = host.process().out();
    std::smatch m;
    // An ASSERT because the groups of m are read below. m points into the searched string, which
    // is why out is a reference to the host's own output and not a temporary.
    ASSERT_TRUE(std::regex_search(
        out, m,
        std::regex("\\n   Timer Statistics: allocated=([0-9]+), u_freed=([0-9]+), "
                   "active=([0-9]+)\\n")))
        << out;
    // Compared with each other and not with a number, since the count of timers depends on how
    // many ticks ran during the sleep.
    EXPECT_EQ(m[1], m[2]) << out;
    EXPECT_EQ("0", m[3].str()) << out;
    EXPECT_NE(std::string::npos, out.find("\n   Active timers in heap: 0\n")) << out;
    EXPECT_TRUE(out.ends_with("No unfreed memory blocks.\n")) << out;
  }
}

TEST(VeltmonWatch, MovingCountersGiveRisingTotalsAndPositiveRates) {
  DemoHost host(kMoving);
  ASSERT_TRUE(host.started()) << host.process().err();
  // The interval of 0.6 s leaves the host time to move its counters between two readings.
  const Result r = veltmon(host.address(), {"watch", "berlin-1", "-i", "0.6", "-n", "3", "--json"});
  ASSERT_EQ(0, r.status) << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(3u, lines.size());
  // The first line is compared with the third, so two intervals lie between them.
  const json first = json::parse(lines[0]), last = json::parse(lines[2]);
  EXPECT_GT(last["bytes_sent_total"].get<uint64_t>(), first["bytes_sent_total"].get<uint64_t>());
  EXPECT_GT(last["tun"]["packets_read"].get<uint64_t>(),
            first["tun"]["packets_read"].get<uint64_t>());
  // Rates appear in the text form, not in the JSON, so a second watch is needed. Two refreshes are
  // enough, as the second is the first to have a predecessor.
  const Result text = veltmon(host.address(), {"watch", "berlin-1", "-i", "0.6", "-n", "2"});
  ASSERT_EQ(0, text.status) << text.err;
  const std::string second = text.out.substr(text.out.find("=== refresh 2"));
  EXPECT_TRUE(
      std::regex_search(second, std::regex(R"(\n  sent +[0-9]+ bytes +[0-9.]+ [kM]?B/s\n)")))
      << second;
  // The row of link 1 with status 1, then two times in plain numbers, then a number with "/s"
  // where an unknown rate would show "-".
  EXPECT_TRUE(std::regex_search(second, std::regex(R"(\n +1 +1 +[0-9]+ +[0-9]+ +[0-9.]+/s)")))
      << second;
  EXPECT_EQ(0, host.stop());
}

// ---- IPv6 and the demo host's own command line -------------------------------------------

bool ipv6_loopback_available() {
  // Creating the socket fails where the system has no IPv6 at all. Where IPv6 is built in but ::1
  // is not configured, the bind below fails. Port 0 keeps a port in use from deciding the result.
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(VeltmonIpv6, ListAndShowOverTheIpv6Loopback) {
  // GTEST_SKIP leaves the test at once, so the host is not started and the test counts as skipped,
  // not as failed.
  if (!ipv6_loopback_available()) GTEST_SKIP() << "no ::1 on this machine";
  DemoHost host({"--frozen"}, "[::1]:0");
  ASSERT_TRUE(host.started()) << host.process().err();
  // The address must come in brackets with the chosen port, the form that -c accepts for IPv6.
  EXPECT_TRUE(std::regex_match(host.address(), std::regex(R"(\[::1\]:[0-9]+)"))) << host.address();
  const Result list = veltmon(host.address(), {"list", "--json"});
  ASSERT_EQ(0, list.status) << list.err;
  EXPECT_EQ(4, json::parse(list.out)["count"]);
  const Result show = veltmon(host.address(), {"show", "oslo", "--json"});
  ASSERT_EQ(0, show.status) << show.err;
  EXPECT_EQ("d2b6f08a37e1945c", json::parse(show.out)["peer_node_id"]);
  EXPECT_EQ(0, host.stop());
}

TEST(HaldoDemo, ChosenAddressIsTheFirstLineAndBadListenAddressesAreRefused) {
  DemoHost host;
  ASSERT_TRUE(host.started()) << host.process().err();
  // The port may not start with 0, so the line must name the port the kernel chose and not the 0
  // that was asked for.
  EXPECT_TRUE(std::regex_match(host.address(), std::regex(R"(127\.0\.0\.1:[1-9][0-9]*)")));
  ScratchDir dir;
  // The first host still holds this port, so the second cannot bind it. Status 1 marks such a
  // failure at run time, while the unusable arguments further down end with 2.
  const Result taken = run({HALDO_DEMO_PATH, "--listen", host.address()}, 10s, dir.path());
  EXPECT_EQ(1, taken.status);
  EXPECT_EQ("haldo-demo: cannot listen on " + host.address() + ": Address already in use\n",
            taken.err);
  // Even a start that failed has to release everything it had allocated before it ends.
  EXPECT_TRUE(taken.out.ends_with("No unfreed memory blocks.\n")) << taken.out;
  const Result bad = run({HALDO_DEMO_PATH, "--listen", "somewhere:1"}, 10s, dir.path());
  EXPECT_EQ(2, bad.status);
  EXPECT_TRUE(bad.err.starts_with("haldo-demo: bad address 'somewhere:1'")) << bad.err;
  const Result unknown = run({HALDO_DEMO_PATH, "--fast"}, 10s, dir.path());
  EXPECT_EQ(2, unknown.status);
  EXPECT_EQ(0, host.stop(SIGINT));
}

// ---- A Unix-domain socket -------------------------------------------------------------

// A socket file on which nobody listens, as a host that died leaves it.
void leave_stale_socket(const std::string& path) {
  // bind creates the socket file and close leaves it in place. As listen was never called and no
  // process holds the socket any more, connecting to it gives "Connection refused" and not "No
  // such file".
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf cuts a path that is too long and always ends it with a zero byte, so sun_path is not
  // overrun.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  close(fd);
}

// haldo-demo on a Unix socket answers exactly as the suite's host on TCP does, through each
// way of naming the socket; the file is the host user's alone and goes with the host.
TEST_F(VeltmonCli, HostOnAUnixSocketAnswersAsOnTcpThroughEveryForm) {
  ScratchDir sockets;
  const std::string path = sockets.path() + "/control.sock";
  DemoHost host({"--frozen"}, "unix:" + path);
  ASSERT_TRUE(host.started()) << host.process().err();
  EXPECT_EQ("unix:" + path, host.address());
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link to a socket would not pass for the socket
  // file.
  ASSERT_EQ(0, lstat(path.c_str(), &st));
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0600.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  // The answers of the suite's TCP host are the reference. They can equal those of a different
  // process because both hosts are frozen.
  const Result tcp_list = veltmon(address(), {"list"});
  const Result tcp_show = veltmon(address(), {"show", "tokyo-backup", "--json"});
  ASSERT_EQ(0, tcp_list.status) << tcp_list.err;
  // The prefixed path, the bare path and a relative path must name the same socket. The relative
  // one resolves just in the socket's directory, which is why the calls below pass that directory
  // to run().
  for (const std::string& form : {"unix:" + path, path, std::string("./control.sock")}) {
    SCOPED_TRACE(form);
    const Result list = run({VELTMON_PATH, "-c", form, "list"}, 10s, sockets.path());
    EXPECT_EQ(0, list.status) << list.err;
    EXPECT_EQ(tcp_list.out, list.out);
    const Result show =
        run({VELTMON_PATH, "-c", form, "show", "tokyo-backup", "--json"}, 10s, sockets.path());
    EXPECT_EQ(0, show.status) << show.err;
    EXPECT_EQ(tcp_show.out, show.out);
  }
  // The host has to be gone before the file is looked for, since removing it is part of the
  // orderly stop.
  EXPECT_EQ(0, host.stop());
  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)))
      << "the host removes its socket file";
}

// A missing server and a socket file nobody listens on name the path, status 1.
TEST(VeltmonUnix, MissingOrStaleServerNamesThePath) {
  ScratchDir dir;
  const std::string missing = dir.path() + "/missing.sock";
  // The two cases differ in the system's reason alone: no file at the path here, a file without a
  // listener below.
  expect_failure(veltmon("unix:" + missing, {"list"}), 1,
                 "cannot connect to unix:" + missing + ": No such file or directory");
  const std::string stale = dir.path() + "/stale.sock";
  leave_stale_socket(stale);
  // The address is given as a bare path, yet the message names it with the unix: prefix.
  expect_failure(veltmon(stale, {"list"}), 1,
                 "cannot connect to unix:" + stale + ": Connection refused");
}

// Another user, kept out by the socket file's mode, is told so apart from a missing server.
TEST(VeltmonUnix, UserKeptOutByTheSocketFileIsToldPermissionDenied) {
  // Changing to another user needs root. Without it the child would end with status 125 before
  // veltmon ran.
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run veltmon as another user (nobody)";
  constexpr Identity kNobody{65534, 65534};
  ScratchDir dir;
  // Everyone may pass the directory and run the copy of veltmon in it: only the socket
  // file's mode keeps nobody out.
  ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));
  const std::string program = dir.path() + "/veltmon";
  // The built program may lie in a directory that the other user cannot enter, so a copy inside
  // the opened scratch directory is run.
  std::filesystem::copy_file(VELTMON_PATH, program);
  ASSERT_EQ(0, chmod(program.c_str(), 0755));
  const std::string path = dir.path() + "/control.sock";
  DemoHost host({"--frozen"}, "unix:" + path);
  ASSERT_TRUE(host.started()) << host.process().err();
  const Result denied = run({program, "-c", "unix:" + path, "list"}, 10s, "", kNobody);
  // The message names the path without the unix: prefix and does not say "cannot connect", which
  // sets it apart from the missing server below.
  expect_failure(denied, 1, "permission denied: " + path);
  // The counter-check: the same user, program and directory but no such file gives the ordinary
  // message, so the refusal above came from the socket file and not from the directory.
  const Result missing =
      run({program, "-c", "unix:" + dir.path() + "/none.sock", "list"}, 10s, "", kNobody);
  expect_failure(missing, 1,
                 "cannot connect to unix:" + dir.path() + "/none.sock: No such file or directory");
  // The same copy run as the host's own user succeeds, so the copy itself works and the host is
  // really answering.
  const Result owner = run({program, "-c", "unix:" + path, "list"});
  EXPECT_EQ(0, owner.status) << owner.err;
  EXPECT_EQ(0, host.stop());
}

TEST(HaldoDemo, UnixSocketPathInUseOrTakenByAnotherFileIsRefused) {
  ScratchDir dir;
  const std::string file = dir.path() + "/file.sock";
  std::ofstream(file) << "precious\n";
  // The path holds an ordinary file. The host has to refuse it and may not delete it to make room
  // for its socket.
  const Result taken = run({HALDO_DEMO_PATH, "--listen", "unix:" + file}, 10s, dir.path());
  EXPECT_EQ(1, taken.status);
  EXPECT_EQ("haldo-demo: cannot listen on unix:" + file +
                ": the path exists and is not a socket (left alone)\n",
            taken.err);
  std::ifstream in(file);
  // Reads the file to its end: the empty braces stand for the end iterator. The content must be
  // just what was written before the host tried.
  EXPECT_EQ("precious\n", std::string(std::istreambuf_iterator<char>(in), {}));

  const std::string path = dir.path() + "/control.sock";
  DemoHost first({"--frozen"}, "unix:" + path);
  ASSERT_TRUE(first.started()) << first.process().err();
  // A live server on the socket must be told apart from a stale file. The second host gets the
  // bare path and its message repeats it in that form, without the unix: prefix.
  const Result second = run({HALDO_DEMO_PATH, "--listen", path}, 10s, dir.path());
  EXPECT_EQ(1, second.status);
  EXPECT_EQ("haldo-demo: cannot listen on " + path + ": another server listens on it\n",
            second.err);
  // The refused second host must not have removed or replaced the socket file, or new clients
  // could no longer reach the first.
  EXPECT_EQ(0, veltmon(path, {"list"}).status) << "the first host serves on";
  EXPECT_EQ(0, first.stop());

  // DemoHost runs its child in a scratch directory of its own, so this relative path does not
  // collide with the control.sock used above.
  DemoHost relative({"--frozen"}, "./control.sock");
  EXPECT_EQ("unix:./control.sock", relative.address()) << "the path as given";
  EXPECT_EQ(0, relative.stop());
  // A slash and 120 letters make 121 bytes, over the limit of 107. The length is treated as an
  // unusable argument, hence status 2 and not the 1 of a failed listen.
  const Result long_path =
      run({HALDO_DEMO_PATH, "--listen", "unix:/" + std::string(120, 'p')}, 10s, dir.path());
  EXPECT_EQ(2, long_path.status);
  EXPECT_NE(std::string::npos, long_path.err.find("the socket path is longer than 107 bytes"))
      << long_path.err;
}

}  // namespace
