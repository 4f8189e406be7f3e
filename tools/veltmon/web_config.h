// The web configuration file of `veltmon serve` (--web-config), in the format the Prometheus
// exporters read with --web.config.file, so that one file and one scrape job serve both:
//
//   tls_server_config:
//     cert_file: server.crt            # PEM; a path relative to the file's own directory
//     key_file: server.key             # PEM, not encrypted
//     client_auth_type: RequireAndVerifyClientCert   # or VerifyClientCertIfGiven,
//     client_ca_file: clients-ca.crt                  # NoClientCert (the default)
//   basic_auth_users:
//     prometheus: $2y$10$...           # bcrypt (htpasswd -nBC 10 prometheus)
//
// Either part may be left out: without tls_server_config, plain HTTP (with basic
// authentication, if users are given); an empty file changes nothing. The file is YAML, read
// with libyaml; a field this program does not know, or knows but does not support, is an
// error, as are a wrong type, a duplicate key and a hash that is not bcrypt. Passwords are
// checked with libxcrypt's crypt_r.
#ifndef HALDO_TOOLS_VELTMON_WEB_CONFIG_H
#define HALDO_TOOLS_VELTMON_WEB_CONFIG_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltmon {

enum class ClientAuth {
  kNone,              // NoClientCert: no certificate asked for
  kVerifyIfGiven,     // VerifyClientCertIfGiven: one that is sent must be signed by the CA
  kRequireAndVerify,  // RequireAndVerifyClientCert: one signed by the CA, or no answer
};

struct WebConfig {
  bool tls = false;
  std::string cert_file;  // resolved against the file's directory
  std::string key_file;
  std::string client_ca_file;  // "" unless client_auth is not kNone
  ClientAuth client_auth = ClientAuth::kNone;
  std::vector<std::pair<std::string, std::string>> users;  // name, bcrypt hash; file order
};

// The configuration in text (the contents of a file in directory dir, against which relative
// paths are resolved). Throws Failure (exit status 1) with a one-line message that names the
// problem and, where there is one, the field and its line.
WebConfig parse_web_config(std::string_view text, const std::string& dir);

// Reads and parses the file at path. Throws Failure naming the file and the problem.
WebConfig read_web_config(const std::string& path);

// The PEM texts of a configuration's TLS files, each checked with GnuTLS: the certificate
// with its key, and the client CA holding at least one certificate. Throws Failure naming
// the file and the problem (unreadable, not PEM, key and certificate not a pair, ...).
struct TlsFiles {
  std::string cert_pem;
  std::string key_pem;
  std::string client_ca_pem;  // "" without a client CA
};
TlsFiles load_tls_files(const WebConfig& config);

// True when password matches the bcrypt hash (libxcrypt's crypt_r; the result compared in
// constant time). False for anything crypt_r refuses.
bool password_matches(const std::string& hash, const std::string& password);

// True when user is one of config's users and password is its password. An unknown user
// costs one bcrypt check too, so that the time taken tells nothing about the user names.
bool check_basic_auth(const WebConfig& config, const std::string& user,
                      const std::string& password);

}  // namespace veltmon

#endif  // HALDO_TOOLS_VELTMON_WEB_CONFIG_H
