// veltmon serve with a web configuration file: TLS (server certificate, client certificates)
// and basic authentication, end to end with curl over real loopback sockets, and every kind
// of bad file refused at start. The certificates are made here with openssl, in a scratch
// directory; the bcrypt hashes with htpasswd, as an operator makes them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../common/case_name.h"
#include "address.h"
#include "processes.h"
#include "web_config.h"

namespace {

using namespace veltmon_test;

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kCurl = "/usr/bin/curl";
constexpr const char* kHtpasswd = "/usr/bin/htpasswd";

// access() takes the path as it stands and searches no PATH, so it needs the absolute names above.
// A tool that is absent and one that may not be executed both give false.
bool have(const char* path) { return access(path, X_OK) == 0; }

// Binary mode writes the bytes as given, which the "binary" bad file needs, and trunc lets one
// name be used again, as bad.yml is for each bad case. The stream closes on return, so a process
// started afterwards reads the whole text.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A bcrypt hash of password, made by htpasswd (cost 4 keeps the tests fast; docs/veltmon.md
// shows 10).
std::string bcrypt(const std::string& password, int cost = 4) {
  // With -n htpasswd prints the entry instead of changing a password file, -b takes the password
  // from the command line, so nothing prompts, -B picks bcrypt and -C sets its cost.
  const Result r = run({kHtpasswd, "-nbBC", std::to_string(cost), "user", password});
  // The output is "user:" and the hash, then line ends. Neither the name nor a bcrypt hash
  // contains a colon, so the first one separates them. Failure gives an empty string, which the
  // fixture's SetUp checks for.
  if (r.status != 0 || r.out.find(':') == std::string::npos) return "";
  std::string hash = r.out.substr(r.out.find(':') + 1);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return hash;
}

// The test's certificates, made with openssl in dir: a CA that signs the server's (for
// 127.0.0.1) and a client's, and another CA with a client of its own that nobody trusts.
struct Certificates {
  explicit Certificates(const std::string& where) : dir(where) {
    // The order matters: signed_by reads the .crt and .key of its CA, so both CAs come first. The
    // chain stops at the first failure, which leaves ok false.
    ok = self_signed("ca") && self_signed("other") && signed_by("server", "ca", true) &&
         signed_by("client", "ca", false) && signed_by("intruder", "other", false);
  }
  // For readers outside dir, such as curl. The openssl commands run inside dir and use the bare
  // file names.
  std::string path(const std::string& name) const { return dir + "/" + name; }

  std::string dir;
  // True only once both CAs and the three signed certificates exist; SetUp asserts it before a
  // test uses any of them.
  bool ok = false;

 private:
  // Runs one openssl command in dir. ADD_FAILURE records the error output without ending the
  // function, so the false result can still stop the constructor's chain.
  bool openssl(std::vector<std::string> args) {
    args.insert(args.begin(), kOpenssl);
    const Result r = run(args, std::chrono::seconds(30), dir);
    if (r.status != 0) ADD_FAILURE() << "openssl failed: " << r.err;
    return r.status == 0;
  }
  // -x509 makes a certificate at once instead of a signing request, and -nodes leaves the key
  // unencrypted, so openssl asks for no passphrase. For "ca" this writes ca.key and ca.crt with
  // the subject "/CN=ca test CA".
  bool self_signed(const std::string& name) {
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "2", "-subj", "/CN=" + name + " test CA", "-keyout",
                    name + ".key", "-out", name + ".crt"});
  }
  // Two steps: a new key with a signing request, then the CA's signature on that request. The
  // second runs only if the first succeeded. For "client" and "ca" the files left are client.ext,
  // client.key, client.csr and client.crt.
  bool signed_by(const std::string& name, const std::string& ca, bool server) {
    write_file(path(name + ".ext"),
               server ? "subjectAltName=IP:127.0.0.1\n" : "extendedKeyUsage=clientAuth\n");
    // -CAcreateserial lets the CA's serial number file be made when it does not exist yet, as on
    // the first signature by each CA.
    return openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-subj", "/CN=" + name, "-keyout", name + ".key", "-out", name + ".csr"}) &&
           openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key",
                    "-CAcreateserial", "-days", "2", "-extfile", name + ".ext", "-out",
                    name + ".crt"});
  }
};

// veltmon serve with a web configuration file, on a free loopback port.
class WebServe {
 public:
  // Starts serve and waits for the line that gives its address. Port 0 lets the kernel choose a
  // free port, so servers do not collide, and the real port is known only from that line. After
  // construction a test must check started() before it uses url().
  WebServe(const std::string& control, const std::string& web_config,
           std::vector<std::string> options = {})
      : process_([&] {
          std::vector<std::string> argv{VELTMON_PATH,   "-c",      control,    "-t",
                                        "0.5",          "serve",   "--listen", "127.0.0.1:0",
                                        "--web-config", web_config};
          // Appended last, so that the extra options come after "serve" and belong to that
          // command, not to the program's own options before it.
          argv.insert(argv.end(), options.begin(), options.end());
          return argv;
        }()) {
    // Output can arrive in pieces, so the address is taken only once its newline is there. If none
    // comes within 10 seconds, address_ stays empty and started() is false.
    if (process_.read_until([](const std::string& out) { return out.find('\n') != out.npos; }, 10s))
      address_ = process_.out().substr(0, process_.out().find('\n'));
  }
  // Every test that gets a server running thus also checks that SIGTERM ends it with status 0
  // within 10 seconds. A server that never gave its address is not signalled here; the test's own
  // check of started() reports it.
  ~WebServe() {
    if (started()) {
      process_.signal(SIGTERM);
      EXPECT_EQ(0, process_.finish(10s));
    }
  }
  bool started() const { return !address_.empty(); }
  Process& process() { return process_; }
  std::string url(const std::string& scheme = "https") const {
    return scheme + "://" + address_ + "/metrics";
  }

 private:
  Process process_;
  std::string address_;
};

// The two numbers separate a refusal by HTTP from one by TLS: a 401 has exit 0 and status 401, a
// failed handshake has a nonzero exit and status 0.
struct CurlResult {
  int exit = -1;   // curl's exit status: 0 a response came, else the transfer failed
  int status = 0;  // the HTTP status, 0 without one
  // All of curl's standard error: the response headers and, when the transfer fails, curl's error
  // message. That is why failed checks print it.
  std::string head;
  std::string body;
};

// Built once before any thread runs: scrapers on several threads share it.
const std::regex kStatusLine("^HTTP/1\\.1 ([0-9]{3})");

CurlResult curl(const std::string& url, std::vector<std::string> args) {
  // The headers go to standard error, which leaves standard output holding the body alone. -s
  // hides the progress meter, which would mix with the headers, and -S keeps error messages. The
  // limit of 10 seconds is below the 20 given to run(), so a stalled transfer normally ends with
  // curl's own error.
  std::vector<std::string> argv{kCurl, "-s", "-S", "-m", "10", "-D", "/dev/stderr"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  const Result r = run(argv, 20s);
  CurlResult c;
  c.exit = r.status;
  c.body = r.out;
  c.head = r.err;
  std::smatch m;
  // The match refers into r.err, which outlives it here. Only three digits can be captured, so
  // stoi cannot throw. For "HTTP/1.1 401 Unauthorized" the status becomes 401; without such a line
  // it stays 0.
  if (std::regex_search(r.err, m, kStatusLine)) c.status = std::stoi(m[1]);
  return c;
}

// The costly parts, keys, demo host and password hash, are static and made once per suite. Suites
// derived from this class use the same static members, and GoogleTest runs set-up and tear-down
// for each suite, so tear-down must leave the pointers empty for the next one.
class VeltmonServeTls : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returning early leaves dir_ null, and SetUp takes that as the sign to skip each test.
    if (!have(kOpenssl) || !have(kCurl) || !have(kHtpasswd)) return;
    dir_ = std::make_unique<ScratchDir>();
    certs_ = std::make_unique<Certificates>(dir_->path());
    host_ = std::make_unique<DemoHost>();
    // The space in the password makes the tests also cover one that reaches htpasswd and curl as a
    // single argument.
    password_hash_ = bcrypt("s3cret pass");
  }
  static void TearDownTestSuite() {
    // host_ is null when the tools are missing, since set-up returned before making it.
    if (host_) {
      EXPECT_EQ(0, host_->stop());
    }
    // The reverse of the order they were made in: the certificates lie in the scratch directory,
    // so that directory goes last.
    host_.reset();
    certs_.reset();
    dir_.reset();
  }
  void SetUp() override {
    // A skip or a failed ASSERT here keeps the test body from running, so the tests may use dir_,
    // certs_ and host_ without checking them.
    if (!dir_) GTEST_SKIP() << "openssl, curl or htpasswd is missing (scripts/deps.sh)";
    ASSERT_TRUE(certs_->ok);
    ASSERT_TRUE(host_->started()) << host_->process().err();
    ASSERT_FALSE(password_hash_.empty());
  }

  // A web configuration file in the scratch directory; its paths are relative to it.
  static std::string config(const std::string& name, const std::string& text) {
    const std::string path = dir_->path() + "/" + name;
    write_file(path, text);
    return path;
  }
  // A client_auth type always brings client_ca_file with it, because veltmon refuses either
  // without the other. The text ends in a newline, so users_part() can follow it directly.
  static std::string tls_part(const std::string& client_auth = "") {
    std::string text = "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n";
    if (!client_auth.empty())
      text += "  client_auth_type: " + client_auth + "\n  client_ca_file: ca.crt\n";
    return text;
  }
  // The second user lets a test send a password that is valid, but for someone else. Its hash is
  // made anew at each call.
  static std::string users_part() {
    return "basic_auth_users:\n  prometheus: " + password_hash_ + "\n  other: " + bcrypt("other") +
           "\n";
  }
  static std::vector<std::string> trusting() { return {"--cacert", certs_->path("ca.crt")}; }
  // Takes the first list by value and returns it, so calls can be nested and the lists passed in
  // stay unchanged.
  static std::vector<std::string> with(std::vector<std::string> a,
                                       const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  static std::vector<std::string> client_cert(const std::string& name) {
    return {"--cert", certs_->path(name + ".crt"), "--key", certs_->path(name + ".key")};
  }

  static std::unique_ptr<ScratchDir> dir_;
  static std::unique_ptr<Certificates> certs_;
  static std::unique_ptr<DemoHost> host_;
  static std::string password_hash_;
};
std::unique_ptr<ScratchDir> VeltmonServeTls::dir_;
std::unique_ptr<Certificates> VeltmonServeTls::certs_;
std::unique_ptr<DemoHost> VeltmonServeTls::host_;
std::string VeltmonServeTls::password_hash_;

TEST_F(VeltmonServeTls, ClientThatTrustsTheCaScrapesAndOthersFail) {
  WebServe serve(host_->address(), config("tls.yml", tls_part()));
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const CurlResult good = curl(serve.url(), trusting());
  EXPECT_EQ(0, good.exit) << good.head;
  EXPECT_EQ(200, good.status);
  // The newlines on both sides demand a whole line, so neither a comment line that mentions
  // haldo_up nor a value such as 10 can match.
  EXPECT_NE(std::string::npos, good.body.find("\nhaldo_up 1\n")) << good.body;
  // A client that trusts another CA, or the system's, refuses the server.
  for (const auto& args : {std::vector<std::string>{"--cacert", certs_->path("other.crt")},
                           std::vector<std::string>{}}) {
    // Empty args leave curl with the system's CAs. In both cases the client ends the handshake, so
    // no HTTP response exists: status 0 and no body.
    const CurlResult untrusted = curl(serve.url(), args);
    EXPECT_NE(0, untrusted.exit);
    EXPECT_EQ(0, untrusted.status);
    EXPECT_EQ("", untrusted.body);
  }
  // Plain HTTP on the TLS port gets no metrics.
  const CurlResult plain = curl(serve.url("http"), {});
  // Only the absence of metrics is checked, not curl's exit or the status, which leaves open how
  // the server turns the connection away.
  EXPECT_EQ(std::string::npos, plain.body.find("haldo_up")) << plain.body;
}

TEST_F(VeltmonServeTls, RequiredClientCertificateMustBeSignedByTheClientCa) {
  WebServe serve(host_->address(), config("require.yml", tls_part("RequireAndVerifyClientCert")));
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const CurlResult good = curl(serve.url(), with(trusting(), client_cert("client")));
  EXPECT_EQ(200, good.status) << good.head;
  EXPECT_NE(std::string::npos, good.body.find("\nhaldo_up 1\n"));
  // Both refused clients trust the server's CA, so the failure can only come from the server's
  // view of the client: one sends no certificate, the other one signed by the wrong CA.
  for (const auto& args : {trusting(), with(trusting(), client_cert("intruder"))}) {
    const CurlResult refused = curl(serve.url(), args);
    EXPECT_NE(0, refused.exit);
    // Under TLS 1.3 a client can finish its side of the handshake before the server rejects its
    // certificate, so curl may fail only when it reads the reply. Status 0 holds either way.
    EXPECT_EQ(0, refused.status) << refused.head;
    EXPECT_EQ("", refused.body);
  }
}

TEST_F(VeltmonServeTls, OptionalClientCertificateIsCheckedWhenGiven) {
  WebServe serve(host_->address(), config("if_given.yml", tls_part("VerifyClientCertIfGiven")));
  ASSERT_TRUE(serve.started()) << serve.process().err();
  // No certificate is accepted here, unlike with RequireAndVerifyClientCert. One that is sent must
  // still verify, so the intruder fares worse than a client without any.
  EXPECT_EQ(200, curl(serve.url(), trusting()).status);
  EXPECT_EQ(200, curl(serve.url(), with(trusting(), client_cert("client"))).status);
  const CurlResult intruder = curl(serve.url(), with(trusting(), client_cert("intruder")));
  EXPECT_EQ(0, intruder.status) << intruder.head;
  EXPECT_EQ("", intruder.body);
}

struct AuthCase {
  const char* what;
  const char* user;  // nullptr: no Authorization header at all
  const char* password;
  // The status expected where the path exists. A 200 case expects 404 for "/nothing", while a 401
  // case expects 401 for every path.
  int status;
};

// GoogleTest finds this through the argument's namespace, so it must stay in the one that holds
// AuthCase. Without it, failures would show the parameter as raw bytes.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.what; }

const AuthCase kAuthCases[] = {
    {"right_password", "prometheus", "s3cret pass", 200},
    {"second_user", "other", "other", 200},
    {"wrong_password", "prometheus", "s3cret pas", 401},
    {"another_users_password", "prometheus", "other", 401},
    {"unknown_user", "nobody", "s3cret pass", 401},
    {"empty_password", "prometheus", "", 401},
    {"no_credentials", nullptr, nullptr, 401},
};

class VeltmonServeAuth : public VeltmonServeTls, public testing::WithParamInterface<AuthCase> {};

// Over TLS and over plain HTTP alike: the right name and password get the metrics, anything
// else 401 with WWW-Authenticate and a body that says nothing more; for every path.
TEST_P(VeltmonServeAuth, OnlyTheRightPasswordGetsIn) {
  const AuthCase& c = GetParam();
  for (const bool tls : {true, false}) {
    // Each pass starts its own server, which the destructor stops before the next pass begins.
    WebServe serve(host_->address(), config(tls ? "auth_tls.yml" : "auth_plain.yml",
                                            (tls ? tls_part() : "") + users_part()));
    ASSERT_TRUE(serve.started()) << serve.process().err();
    std::vector<std::string> args = tls ? trusting() : std::vector<std::string>{};
    // The null check comes first because a std::string cannot be built from nullptr. The colon is
    // sent even with an empty password: "prometheus:" gives curl an empty one, where a bare name
    // would make it prompt.
    if (c.user != nullptr) args = with(args, {"-u", std::string(c.user) + ":" + c.password});
    for (const std::string path : {"/metrics", "/", "/nothing"}) {
      std::string url = serve.url(tls ? "https" : "http");
      url.replace(url.rfind("/metrics"), 8, path);
      const CurlResult r = curl(url, args);
      if (c.status == 200) {
        // Only a user who got in learns that a path does not exist. The refused cases below get
        // 401 for "/nothing" too, so a refusal does not tell which paths there are.
        EXPECT_EQ(path == "/nothing" ? 404 : 200, r.status) << path << "\n" << r.head;
        if (path == "/metrics") {
          EXPECT_NE(std::string::npos, r.body.find("\nhaldo_up 1\n"));
        }
      } else {
        EXPECT_EQ(401, r.status) << path << "\n" << r.head;
        // The line break before the name ties the match to the start of a header line. The realm's
        // text is left open.
        EXPECT_TRUE(std::regex_search(r.head, std::regex("\r\nWWW-Authenticate: Basic realm=")))
            << r.head;
        EXPECT_EQ("Unauthorized\n", r.body);
      }
    }
    // A refused request is no scrape: the log says nothing of it, nor of the password.
    serve.process().read_until([](const std::string&) { return false; }, 100ms);
    EXPECT_EQ("", serve.process().err());
  }
}

INSTANTIATE_TEST_SUITE_P(Users, VeltmonServeAuth, testing::ValuesIn(kAuthCases),
                         haldo_test::case_name<AuthCase>);

// Scrapes from several threads at once over TLS with basic authentication (the tsan preset
// runs the suites named Threads): each is answered whole.
class VeltmonServeTlsThreads : public VeltmonServeTls {};

TEST_F(VeltmonServeTlsThreads, ConcurrentAuthenticatedScrapesAreEachAnswered) {
  WebServe serve(host_->address(),
                 config("threads.yml", tls_part("RequireAndVerifyClientCert") + users_part()));
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const std::vector<std::string> args =
      with(with(trusting(), client_cert("client")), {"-u", "prometheus:s3cret pass"});
  // Four threads count into this, hence the atomic. 4 threads with 3 scrapes each must bring it to
  // 12, and a scrape counts only if it has both the status and the metrics line.
  std::atomic<int> answered{0};
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 4; ++t)
    scrapers.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        const CurlResult r = curl(serve.url(), args);
        if (r.status == 200 && r.body.find("\nhaldo_up 1\n") != std::string::npos) ++answered;
      }
    });
  // The threads hold references to serve, args and answered, so they must all end before the total
  // is read and before serve is destroyed.
  for (std::thread& t : scrapers) t.join();
  EXPECT_EQ(12, answered);
}

// ---- Bad web configuration files --------------------------------------------------------

struct BadConfigCase {
  const char* what;
  std::string text;     // the file; "@hash" stands for a good bcrypt hash
  // It must match the rest of the line in full, so characters such as dots and parentheses that
  // are meant literally are escaped.
  const char* message;  // a regular expression for what follows "web configuration PATH: "
};

void PrintTo(const BadConfigCase& c, std::ostream* os) { *os << c.what; }

const BadConfigCase kBadConfigs[] = {
    {"not_yaml", "tls_server_config: [cert_file: a\n",
     "not YAML: .* \\(line [0-9]+, column [0-9]+\\)"},
    {"binary", std::string("\x01\x02\xff\xfe", 4), "not YAML: .*"},
    {"a_list_not_a_mapping", "- tls_server_config\n", "the file must be a mapping \\(line 1\\)"},
    {"unknown_field", "basic_auth_users: {}\nweb_root: /srv\n",
     "unknown field web_root \\(line 2\\)"},
    {"unknown_tls_field", "tls_server_config:\n  cert_file: server.crt\n  certfile: x\n",
     "unknown field tls_server_config\\.certfile \\(line 3\\)"},
    {"unsupported_field",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
     "  min_version: TLS13\n",
     "field tls_server_config\\.min_version is not supported by veltmon \\(line 4\\)"},
    {"http_server_config", "http_server_config:\n  http2: false\n",
     "field http_server_config is not supported by veltmon \\(line 1\\)"},
    {"duplicate_key", "basic_auth_users:\n  a: @hash\n  a: @hash\n",
     "basic_auth_users: 'a' given twice \\(line 3\\)"},
    {"plain_text_password", "basic_auth_users:\n  prometheus: secret\n",
     "basic_auth_users: the hash of user 'prometheus' is not a bcrypt hash.* \\(line 2\\)"},
    {"md5_hash", "basic_auth_users:\n  prometheus: $apr1$abc$0123456789abcdefghijkl\n",
     "basic_auth_users: the hash of user 'prometheus' is not a bcrypt hash.* \\(line 2\\)"},
    {"truncated_hash", "basic_auth_users:\n  prometheus: $2y$10$abc\n",
     "basic_auth_users: the hash of user 'prometheus' is not a bcrypt hash.* \\(line 2\\)"},
    {"hash_not_a_string", "basic_auth_users:\n  prometheus: [1, 2]\n",
     "basic_auth_users\\.prometheus must be a string \\(line 2\\)"},
    {"no_key_file", "tls_server_config:\n  cert_file: server.crt\n",
     "tls_server_config needs key_file \\(line 2\\)"},
    {"missing_key_file", "tls_server_config:\n  cert_file: server.crt\n  key_file: gone.key\n",
     "cannot read key_file .*/gone\\.key: No such file or directory"},
    {"key_file_is_a_directory", "tls_server_config:\n  cert_file: server.crt\n  key_file: .\n",
     "cannot read key_file .*: Is a directory"},
    {"key_not_pem", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.ext\n",
     "key_file .*/server\\.ext: .+"},
    {"cert_not_pem", "tls_server_config:\n  cert_file: server.ext\n  key_file: server.key\n",
     "cert_file .*/server\\.ext: .+"},
    {"key_of_another_certificate",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: client.key\n",
     "key_file .*/client\\.key and cert_file .*/server\\.crt are not a pair: .+"},
    {"bad_client_auth_type",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
     "  client_auth_type: Always\n",
     "client_auth_type 'Always' is not one of NoClientCert, VerifyClientCertIfGiven, "
     "RequireAndVerifyClientCert \\(line 4\\)"},
    {"unchecked_client_certificate",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
     "  client_auth_type: RequireAnyClientCert\n  client_ca_file: ca.crt\n",
     "client_auth_type RequireAnyClientCert is not supported by veltmon .*"},
    {"client_ca_without_verification",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
     "  client_ca_file: ca.crt\n",
     "client_ca_file given, but client_auth_type does not verify client certificates .*"},
    {"verification_without_client_ca",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
     "  client_auth_type: RequireAndVerifyClientCert\n",
     "client_auth_type RequireAndVerifyClientCert needs client_ca_file \\(line 4\\)"},
    {"client_ca_without_a_certificate",
     "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
     "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: server.ext\n",
     "client_ca_file .*/server\\.ext: .+"},
};

class VeltmonServeBadConfig : public VeltmonServeTls,
                              public testing::WithParamInterface<BadConfigCase> {};

// Each bad file ends serve at start, before it listens: one line naming the file and the
// problem, status 1, nothing on standard output.
TEST_P(VeltmonServeBadConfig, EndsServeWithItsMessage) {
  std::string text = GetParam().text;
  // Searching from the start again is enough, because a bcrypt hash contains no "@" and each round
  // removes one marker. duplicate_key takes two rounds.
  for (size_t at = text.find("@hash"); at != std::string::npos; at = text.find("@hash"))
    text.replace(at, 5, password_hash_);
  const std::string path = config("bad.yml", text);
  // Both spellings of the option must lead to the same result.
  for (const std::string spelling : {"--web-config", "--web.config.file"}) {
    const Result r = run({VELTMON_PATH, "serve", "--listen", "127.0.0.1:0", spelling, path});
    EXPECT_EQ(1, r.status) << r.err;
    EXPECT_EQ("", r.out);
    // regex_match compares the whole of standard error, and "." does not match a newline, so a
    // second line of output fails the test even where the message ends in ".*". The path goes into
    // the pattern unescaped, so its dot matches itself, and it must hold no other characters that
    // a regular expression treats specially.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("veltmon: web configuration " + path + ": " + GetParam().message + "\n")))
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, VeltmonServeBadConfig, testing::ValuesIn(kBadConfigs),
                         haldo_test::case_name<BadConfigCase>);

TEST_F(VeltmonServeTls, MissingConfigurationFileIsNamed) {
  const std::string path = dir_->path() + "/none.yml";
  const Result r = run({VELTMON_PATH, "serve", "--listen", "127.0.0.1:0", "--web-config", path});
  EXPECT_EQ(1, r.status);
  // The path appears twice: first as the configuration concerned, then as the file that could not
  // be read. A certificate or key that cannot be read names its own path in the second place.
  EXPECT_EQ("veltmon: web configuration " + path + ": cannot read the file " + path +
                ": No such file or directory\n",
            r.err);
}

// An empty file changes nothing: plain HTTP, no password, and no warning on loopback.
TEST_F(VeltmonServeTls, EmptyFileServesPlainHttp) {
  WebServe serve(host_->address(), config("empty.yml", ""));
  ASSERT_TRUE(serve.started()) << serve.process().err();
  const CurlResult r = curl(serve.url("http"), {});
  EXPECT_EQ(200, r.status) << r.head;
  EXPECT_NE(std::string::npos, r.body.find("\nhaldo_up 1\n"));
  EXPECT_EQ("", serve.process().err());
}

// ---- Passwords ----------------------------------------------------------------------------

TEST(WebConfigPasswords, BcryptHashesOfEveryPrefixAreChecked) {
  // These tests do not use the fixture, so they check for the one tool they need themselves.
  if (!have(kHtpasswd)) GTEST_SKIP() << "htpasswd is missing (apache2-utils)";
  const std::string hash = bcrypt("correct horse");
  // The cost is written with two digits, so 4 becomes "04". This must hold before going on, since
  // the loop below cuts off the first four characters as the prefix.
  ASSERT_EQ(0u, hash.find("$2y$04$")) << hash;
  EXPECT_TRUE(veltmon::password_matches(hash, "correct horse"));
  // One character less and one more: the password must be neither shortened nor trimmed before it
  // is compared.
  EXPECT_FALSE(veltmon::password_matches(hash, "correct hors"));
  EXPECT_FALSE(veltmon::password_matches(hash, "correct horse "));
  EXPECT_FALSE(veltmon::password_matches(hash, ""));
  // The same hash under the other bcrypt prefixes that libxcrypt reads.
  for (const char* prefix : {"$2b$", "$2a$"}) {
    // "$2y$04$..." becomes "$2b$04$...". For an ASCII password like this one the prefixes lead to
    // the same digest, so the hash stays valid.
    const std::string other = prefix + hash.substr(4);
    EXPECT_TRUE(veltmon::password_matches(other, "correct horse")) << other;
  }
  // Neither text is a hash, so no password may match. Comparing plain strings would let an empty
  // password pass against an empty hash.
  EXPECT_FALSE(veltmon::password_matches("*", "anything"));
  EXPECT_FALSE(veltmon::password_matches("", ""));
}

TEST(WebConfigPasswords, UnknownUserIsRefusedEvenWithAnotherUsersPassword) {
  if (!have(kHtpasswd)) GTEST_SKIP() << "htpasswd is missing (apache2-utils)";
  veltmon::WebConfig config;
  config.users = {{"a", bcrypt("pa")}, {"b", bcrypt("pb")}};
  EXPECT_TRUE(veltmon::check_basic_auth(config, "a", "pa"));
  EXPECT_TRUE(veltmon::check_basic_auth(config, "b", "pb"));
  // The password is right for b, so this fails only if the name decides which hash is checked.
  EXPECT_FALSE(veltmon::check_basic_auth(config, "a", "pb"));
  EXPECT_FALSE(veltmon::check_basic_auth(config, "c", "pa"));
  EXPECT_FALSE(veltmon::check_basic_auth(config, "", "pa"));
  // With no users nobody gets in, yet a server with an empty configuration file answers without a
  // password. Whether authentication applies at all is therefore not for check_basic_auth to
  // decide.
  EXPECT_FALSE(veltmon::check_basic_auth(veltmon::WebConfig{}, "a", "pa"));
}

TEST(WebConfigParse, RelativePathsAreTheFilesDirectorysAndEveryFieldIsRead) {
  // The text and the directory are passed in directly, so the test needs no files at these paths.
  // Quoted and unquoted values are mixed on purpose of coverage, and both must read alike.
  const veltmon::WebConfig config = veltmon::parse_web_config(
      "# the exporters' format\n"
      "tls_server_config:\n"
      "  cert_file: tls/server.crt\n"
      "  key_file: /etc/veltmon/server.key\n"
      "  client_auth_type: \"VerifyClientCertIfGiven\"\n"
      "  client_ca_file: ca.crt\n"
      "basic_auth_users:\n"
      "  prometheus: $2y$10$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi\n"
      "  'second user': '$2b$04$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi'\n",
      "/etc/veltmon");
  EXPECT_TRUE(config.tls);
  // A relative path is joined to the directory given, keeping its own subdirectory, while the
  // absolute key_file below stays as written.
  EXPECT_EQ("/etc/veltmon/tls/server.crt", config.cert_file);
  EXPECT_EQ("/etc/veltmon/server.key", config.key_file);
  EXPECT_EQ("/etc/veltmon/ca.crt", config.client_ca_file);
  EXPECT_EQ(veltmon::ClientAuth::kVerifyIfGiven, config.client_auth);
  // An ASSERT, because the next lines index the list. The users keep the order of the file.
  ASSERT_EQ(2u, config.users.size());
  EXPECT_EQ("prometheus", config.users[0].first);
  EXPECT_EQ("second user", config.users[1].first);
  EXPECT_EQ("$2b$04$QOauhQNbBCuQDKes6eFzPeMqBSjb7Mr5DUmpZ/VcEd00UAV/LDeSi", config.users[1].second);
  // Null sections are no sections.
  const veltmon::WebConfig empty =
      veltmon::parse_web_config("tls_server_config:\nbasic_auth_users: ~\n", "/");
  // A key with nothing after it and "~" are both null in YAML. Neither may turn on TLS or count as
  // a section with missing fields.
  EXPECT_FALSE(empty.tls);
  EXPECT_TRUE(empty.users.empty());
}

}  // namespace

namespace {

// serve warns when it listens without a web configuration on an address that other machines
// reach: these are the addresses it takes for this machine's own.
TEST(ServeListenAddress, OnlyLoopbackAddressesGoWithoutAWarning) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:9757", true}, {"127.1.2.3:9757", true},          {"localhost:9757", true},
      {"[::1]:9757", true},     {"[::ffff:127.0.0.1]:9757", true}, {"0.0.0.0:9757", false},
      {"[::]:9757", false},     {"10.0.0.1:9757", false},          {"128.0.0.1:9757", false},
      {"[::2]:9757", false},    {"[::ffff:10.0.0.1]:9757", false},
  };
  for (const auto& [text, loopback] : cases) {
    veltmon::Address address;
    std::string error;
    // An ASSERT, since after a failed parse address would hold nothing to judge.
    ASSERT_TRUE(veltmon::parse_address(text, true, &address, &error)) << text << ": " << error;
    EXPECT_EQ(loopback, veltmon::is_loopback_address(address.storage)) << text;
  }
}

}  // namespace
