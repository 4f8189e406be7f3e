/*
 * Reads the YAML web configuration into a WebConfig, loads and checks the TLS files it names, and
 * checks user names and passwords against its bcrypt hashes. Parsing goes from read_web_config
 * through parse_web_config to one reader per section; each walks its mapping with the same strict
 * field loop and writes into one shared WebConfig. Errors found along the way leave through fail
 * as a Failure, so a caller gets a complete configuration or none. Parsing only records the paths
 * of the TLS files; load_tls_files opens them later, from the finished WebConfig.
 */
#include "web_config.h"

#include <crypt.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <unistd.h>
#include <yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "session.h"

namespace veltmon {

namespace {

// 1 << 20 is 1048576 bytes. The limit holds for each file read here, the configuration as well as
// certificates and keys. The error text in read_named_file spells it out as 1 MiB, so change both
// together.
constexpr size_t kMaxFileBytes = 1 << 20;

// Callers rely on this not returning: after a failed check they go straight on to use the value,
// and read_web_config ends its catch block here without a return.
[[noreturn]] void fail(const std::string& message) { throw Failure(kExitFailure, message); }

std::string at_line(const yaml_node_t* node) {
  return " (line " + std::to_string(node->start_mark.line + 1) + ")";
}

// The document as libyaml loaded it, freed however the reading ends.
class Document {
 public:
  explicit Document(std::string_view text) {
    // The whole text is loaded inside the constructor. libyaml keeps only a pointer to the input
    // while parsing, but the nodes own copies of their text, so the view need not outlive this
    // constructor.
    yaml_parser_initialize(&parser_);
    // libyaml asserts on a null input, which an empty view may carry.
    static const unsigned char kNothing[1] = {0};
    yaml_parser_set_input_string(
        &parser_, text.empty() ? kNothing : reinterpret_cast<const unsigned char*>(text.data()),
        text.size());
    if (!yaml_parser_load(&parser_, &document_)) {
      // The message and the mark live in the parser, so both are copied out before
      // yaml_parser_delete clears it.
      std::string problem = parser_.problem != nullptr ? parser_.problem : "unreadable";
      const yaml_mark_t mark = parser_.problem_mark;
      if (parser_.context != nullptr) problem = std::string(parser_.context) + ": " + problem;
      // A constructor that throws never gets its destructor run, so the parser has to be freed
      // here, before fail.
      yaml_parser_delete(&parser_);
      fail("not YAML: " + problem + " (line " + std::to_string(mark.line + 1) + ", column " +
           std::to_string(mark.column + 1) + ")");
    }
    loaded_ = true;
  }
  ~Document() {
    if (loaded_) {
      yaml_document_delete(&document_);
      yaml_parser_delete(&parser_);
    }
  }
  // A copy would hold the same libyaml pointers and free them a second time.
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Null when the text holds no document, for example when it is empty or only comments. Node
  // pointers belong to the document and are valid only while this object lives.
  yaml_node_t* root() { return yaml_document_get_root_node(&document_); }
  // Mapping pairs refer to their nodes by index, counted from 1; an index out of range gives null.
  yaml_node_t* node(int index) { return yaml_document_get_node(&document_, index); }

 private:
  yaml_parser_t parser_{};
  yaml_document_t document_{};
  bool loaded_ = false;
};

// Built with the stored length, since a quoted scalar may contain a NUL byte. The node must be a
// scalar; is_null and the other callers check the type first.
std::string scalar_text(const yaml_node_t* node) {
  return std::string(reinterpret_cast<const char*>(node->data.scalar.value),
                     node->data.scalar.length);
}

// A plain scalar that YAML reads as null: an empty value, ~ or null.
bool is_null(const yaml_node_t* node) {
  // Quoting matters: a plain ~ is null, while "~" in quotes is a one-character string.
  if (node->type != YAML_SCALAR_NODE || node->data.scalar.style != YAML_PLAIN_SCALAR_STYLE)
    return false;
  const std::string text = scalar_text(node);
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

// libyaml leaves scalars as text, so an unquoted 123 is accepted as "123". A null value becomes
// "", which lets callers treat a field left blank like a missing one.
std::string string_value(const yaml_node_t* node, const std::string& field) {
  if (node->type != YAML_SCALAR_NODE) fail(field + " must be a string" + at_line(node));
  return is_null(node) ? std::string() : scalar_text(node);
}

// Calls each(key, value node) for every pair of a mapping, in order; a key that is not a
// string or comes twice is an error.
template <typename Each>
void for_each_field(Document& doc, const yaml_node_t* mapping, const std::string& what, Each each) {
  if (mapping->type != YAML_MAPPING_NODE) fail(what + " must be a mapping" + at_line(mapping));
  std::set<std::string> seen;
  // top points one past the last pair in use, so an empty mapping makes no call to each.
  for (const yaml_node_pair_t* pair = mapping->data.mapping.pairs.start;
       pair < mapping->data.mapping.pairs.top; ++pair) {
    const yaml_node_t* key = doc.node(pair->key);
    yaml_node_t* value = doc.node(pair->value);
    if (key == nullptr || value == nullptr) fail(what + ": a broken pair" + at_line(mapping));
    if (key->type != YAML_SCALAR_NODE) fail(what + ": a key that is not a string" + at_line(key));
    const std::string name = scalar_text(key);
    // insert reports false for a name already in the set. Names are compared as text, so a quoted
    // and an unquoted spelling of the same key count as duplicates.
    if (!seen.insert(name).second) fail(what + ": '" + name + "' given twice" + at_line(key));
    each(name, key, value);
  }
}

std::string resolve(const std::string& dir, const std::string& path) {
  // With dir "/etc/web", "server.crt" becomes "/etc/web/server.crt" and "/srv/a.crt" stays as it
  // is. An empty path must stay empty: joined to dir it would become "/etc/web/" and slip past the
  // checks for a missing file name.
  if (path.empty() || path[0] == '/' || dir.empty()) return path;
  return (std::filesystem::path(dir) / path).string();
}

// The fields may come in any order, so the loop only collects them, and the rules that tie one
// field to another run after it. The two node pointers remember where a value stood, for the line
// number in later errors.
void parse_tls(Document& doc, const yaml_node_t* node, const std::string& dir, WebConfig* out) {
  std::string client_auth_type;
  const yaml_node_t* client_auth_node = nullptr;
  const yaml_node_t* client_ca_node = nullptr;
  for_each_field(doc, node, "tls_server_config",
                 [&](const std::string& name, const yaml_node_t* key, const yaml_node_t* value) {
                   const std::string field = "tls_server_config." + name;
                   if (name == "cert_file") {
                     out->cert_file = resolve(dir, string_value(value, field));
                   } else if (name == "key_file") {
                     out->key_file = resolve(dir, string_value(value, field));
                   } else if (name == "client_ca_file") {
                     out->client_ca_file = resolve(dir, string_value(value, field));
                     client_ca_node = value;
                   } else if (name == "client_auth_type") {
                     client_auth_type = string_value(value, field);
                     client_auth_node = value;
                   } else if (name == "cert" || name == "key" || name == "client_ca" ||
                              name == "client_allowed_sans" || name == "min_version" ||
                              name == "max_version" || name == "cipher_suites" ||
                              name == "curve_preferences" ||
                              name == "prefer_server_cipher_suites") {
                     fail("field " + field + " is not supported by veltmon" + at_line(key));
                   } else {
                     fail("unknown field " + field + at_line(key));
                   }
                 });
  if (out->cert_file.empty()) fail("tls_server_config needs cert_file" + at_line(node));
  if (out->key_file.empty()) fail("tls_server_config needs key_file" + at_line(node));
  // A missing, blank or null client_auth_type arrives here as an empty string and means the
  // default. In the branches below the text is not empty, so client_auth_node has been set and
  // at_line may use it.
  if (client_auth_type.empty() || client_auth_type == "NoClientCert") {
    out->client_auth = ClientAuth::kNone;
  } else if (client_auth_type == "VerifyClientCertIfGiven") {
    out->client_auth = ClientAuth::kVerifyIfGiven;
  } else if (client_auth_type == "RequireAndVerifyClientCert") {
    out->client_auth = ClientAuth::kRequireAndVerify;
  } else if (client_auth_type == "RequestClientCert" ||
             client_auth_type == "RequireAnyClientCert" ||
             client_auth_type == "RequireClientCert") {
    fail("client_auth_type " + client_auth_type +
         " is not supported by veltmon (a certificate that nobody checks proves nothing): "
         "VerifyClientCertIfGiven or RequireAndVerifyClientCert" +
         at_line(client_auth_node));
  } else {
    fail("client_auth_type '" + client_auth_type +
         "' is not one of NoClientCert, VerifyClientCertIfGiven, RequireAndVerifyClientCert" +
         at_line(client_auth_node));
  }
  // A non-empty client_ca_file was set in the loop together with client_ca_node, so the node is
  // not null here.
  if (out->client_auth == ClientAuth::kNone && !out->client_ca_file.empty())
    fail(
        "client_ca_file given, but client_auth_type does not verify client certificates "
        "(VerifyClientCertIfGiven or RequireAndVerifyClientCert)" +
        at_line(client_ca_node));
  if (out->client_auth != ClientAuth::kNone && out->client_ca_file.empty())
    fail("client_auth_type " + client_auth_type + " needs client_ca_file" +
         at_line(client_auth_node));
  // Set last, once the checks above have passed, so tls being true implies that cert_file and
  // key_file are not empty.
  out->tls = true;
}

// $2a$, $2b$ or $2y$, a cost of 04 to 17, then 22 characters of salt and 31 of hash.
bool looks_like_bcrypt(const std::string& hash) {
  // The size is tested first, which makes the fixed indexes below valid. In "$2y$10$" the dollars
  // stand at 0, 3 and 6, the variant letter at 2 and the cost at 4 and 5; 7 + 22 + 31 makes 60.
  if (hash.size() != 60 || hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$')
    return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  // This only ensures two digits, up to 39; the range test below narrows it. "10" gives 1 * 10 + 0
  // = 10 and passes, "18" gives 18 and is refused.
  if (hash[4] < '0' || hash[4] > '3' || hash[5] < '0' || hash[5] > '9') return false;
  // htpasswd's range; every step doubles the time of each check (17: seconds per request).
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 17) return false;
  for (size_t i = 7; i < hash.size(); ++i) {
    const char c = hash[i];
    if (!(c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
          (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

void parse_users(Document& doc, const yaml_node_t* node, WebConfig* out) {
  for_each_field(doc, node, "basic_auth_users",
                 [&](const std::string& name, const yaml_node_t* key, const yaml_node_t* value) {
                   if (name.empty()) fail("basic_auth_users: an empty user name" + at_line(key));
                   // Basic authentication sends "user:password" and splits it at the first colon,
                   // so a name containing one could never match.
                   if (name.find(':') != std::string::npos)
                     fail("basic_auth_users: user name '" + name + "' holds a ':'" + at_line(key));
                   // A null value becomes "" and then fails the hash check, so a user cannot be
                   // listed without a password hash.
                   const std::string hash = string_value(value, "basic_auth_users." + name);
                   if (!looks_like_bcrypt(hash))
                     fail("basic_auth_users: the hash of user '" + name +
                          "' is not a bcrypt hash of cost 4 to 17 ($2y$, $2b$ or $2a$, as "
                          "htpasswd -nBC 10 makes)" +
                          at_line(value));
                   out->users.emplace_back(name, hash);
                 });
}

// The contents of a file the configuration names; field says which.
std::string read_named_file(const std::string& path, const std::string& field) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved at once, because building the message or closing the descriptor may overwrite
    // it.
    const int err = errno;
    fail("cannot read " + field + " " + path + ": " + std::strerror(err));
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      const int err = errno;
      close(fd);
      fail("cannot read " + field + " " + path + ": " + std::strerror(err));
    }
    text.append(chunk, static_cast<size_t>(n));
    // Checked after each chunk, so an endless source such as a device stops too, with at most one
    // chunk of 8192 bytes over the limit in memory. A file of exactly 1048576 bytes passes.
    if (text.size() > kMaxFileBytes) {
      close(fd);
      fail("cannot read " + field + " " + path + ": larger than 1 MiB");
    }
  }
  close(fd);
  return text;
}

// Borrows the string's bytes without copying, so the string must outlive the datum and stay
// unchanged. The const_cast is there because the GnuTLS struct has a non-const pointer, though its
// data is only read here.
gnutls_datum_t datum(const std::string& text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

}  // namespace

WebConfig parse_web_config(std::string_view text, const std::string& dir) {
  WebConfig config;
  Document doc(text);
  yaml_node_t* root = doc.root();
  if (root == nullptr || is_null(root)) return config;  // an empty file: nothing changes
  for_each_field(doc, root, "the file",
                 [&](const std::string& name, const yaml_node_t* key, const yaml_node_t* value) {
                   if (name == "tls_server_config") {
                     // A section with nothing under it counts as left out: tls stays false, or no
                     // users are added.
                     if (!is_null(value)) parse_tls(doc, value, dir, &config);
                   } else if (name == "basic_auth_users") {
                     if (!is_null(value)) parse_users(doc, value, &config);
                   } else if (name == "http_server_config" || name == "rate_limit") {
                     fail("field " + name + " is not supported by veltmon" + at_line(key));
                   } else {
                     fail("unknown field " + name + at_line(key));
                   }
                 });
  return config;
}

WebConfig read_web_config(const std::string& path) {
  try {
    const std::string text = read_named_file(path, "the file");
    // For a bare file name the parent path is "", and resolve then leaves relative paths relative
    // to the working directory.
    return parse_web_config(text, std::filesystem::path(path).parent_path().string());
  } catch (const Failure& e) {
    fail("web configuration " + path + ": " + e.what());
  }
}

TlsFiles load_tls_files(const WebConfig& config) {
  TlsFiles files;
  files.cert_pem = read_named_file(config.cert_file, "cert_file");
  files.key_pem = read_named_file(config.key_file, "key_file");
  if (!config.client_ca_file.empty())
    files.client_ca_pem = read_named_file(config.client_ca_file, "client_ca_file");

  const gnutls_datum_t cert = datum(files.cert_pem);
  const gnutls_datum_t key = datum(files.key_pem);
  gnutls_x509_crt_t* certs = nullptr;
  unsigned count = 0;
  // Certificate and key are first parsed separately, so that an error names the file at fault;
  // only then are they tried as a pair. GnuTLS allocates both the array and its certificates,
  // hence the loop of deinit calls followed by gnutls_free.
  int r = gnutls_x509_crt_list_import2(&certs, &count, &cert, GNUTLS_X509_FMT_PEM, 0);
  if (r < 0) fail("cert_file " + config.cert_file + ": " + gnutls_strerror(r));
  for (unsigned i = 0; i < count; ++i) gnutls_x509_crt_deinit(certs[i]);
  gnutls_free(certs);
  gnutls_x509_privkey_t private_key = nullptr;
  gnutls_x509_privkey_init(&private_key);
  // No password is passed, so an encrypted key is refused here. The result stays in r while the
  // key object is freed, and is tested afterwards.
  r = gnutls_x509_privkey_import2(private_key, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
  gnutls_x509_privkey_deinit(private_key);
  if (r < 0) fail("key_file " + config.key_file + ": " + gnutls_strerror(r));

  gnutls_certificate_credentials_t credentials = nullptr;
  if (gnutls_certificate_allocate_credentials(&credentials) < 0)
    fail("cannot check cert_file " + config.cert_file + ": out of memory");
  // Errors are gathered here instead of thrown on the spot, so that the credentials are freed on
  // one path before fail runs.
  std::string problem;
  r = gnutls_certificate_set_x509_key_mem2(credentials, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr,
                                           0);
  if (r < 0) {
    problem = "key_file " + config.key_file + " and cert_file " + config.cert_file +
              " are not a pair: " + gnutls_strerror(r);
  } else if (!files.client_ca_pem.empty()) {
    const gnutls_datum_t ca = datum(files.client_ca_pem);
    // Returns the number of certificates taken, or a negative error code; that is why 0 is a
    // separate failure below.
    r = gnutls_certificate_set_x509_trust_mem(credentials, &ca, GNUTLS_X509_FMT_PEM);
    if (r < 0) {
      problem = "client_ca_file " + config.client_ca_file + ": " + gnutls_strerror(r);
    } else if (r == 0) {
      problem = "client_ca_file " + config.client_ca_file + ": no certificate in it";
    }
  }
  gnutls_certificate_free_credentials(credentials);
  if (!problem.empty()) fail(problem);
  return files;
}

bool password_matches(const std::string& hash, const std::string& password) {
  // crypt_r's work area is 32 KiB: on the heap, zeroed as it asks.
  const auto data = std::make_unique<crypt_data>();
  // The stored hash doubles as the setting: crypt_r takes the variant, cost and salt from its
  // start and returns a complete hash string to compare. Failure shows as null or as a string
  // starting with '*', which no bcrypt hash does.
  const char* result = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (result == nullptr || result[0] == '*') return false;
  const size_t length = std::strlen(result);
  // Equal lengths keep hash[i] in range in the loop below.
  if (length != hash.size()) return false;
  unsigned char difference = 0;
  // Each differing byte leaves bits set that later bytes cannot clear: 'a' against 'b' is 0x61 ^
  // 0x62 = 0x03. The loop runs to the end wherever the first difference lies.
  for (size_t i = 0; i < length; ++i) difference |= static_cast<unsigned char>(result[i] ^ hash[i]);
  return difference == 0;
}

bool check_basic_auth(const WebConfig& config, const std::string& user,
                      const std::string& password) {
  // Without users nobody matches, and front() on an empty vector would be undefined.
  if (config.users.empty()) return false;
  const std::string* hash = &config.users.front().second;  // the stand-in for an unknown user
  bool known = false;
  for (const auto& [name, user_hash] : config.users) {
    if (name == user) {
      hash = &user_hash;
      known = true;
    }
  }
  // Computed before known is looked at; written as known && password_matches(...), the check would
  // be skipped for an unknown user. The result for such a user is false even if the password fits
  // the first user's hash.
  const bool matches = password_matches(*hash, password);
  return known && matches;
}

}  // namespace veltmon
