// Reader of the emulator's configuration file: one pass, line by line, into emulator_state.
#include "emulator_config.h"

#include <arpa/inet.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

emulator_state g_emulator;

namespace {

constexpr size_t kSectionChars = 127;  // section text after "[" is cut here
constexpr size_t kAddressChars = 63;   // longer address texts are invalid endpoints
constexpr size_t kDelayChars = 63;     // delay text after "delay=" is cut here
constexpr size_t kNumberChars = 31;    // probability and minimum delay: longer is invalid

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Removes white space at both ends, in place; returns the first kept character.
char* trim(char* s) {
  while (is_blank(*s)) ++s;
  size_t n = strlen(s);
  while (n > 0 && is_blank(s[n - 1])) --n;
  s[n] = '\0';
  return s;
}

// Copies at most max characters of [begin, begin + len) into out (max + 1 bytes).
void copy_cut(char* out, const char* begin, size_t len, size_t max) {
  if (len > max) len = max;
  memcpy(out, begin, len);
  out[len] = '\0';
}

// Reads a decimal integer the way atoi does (leading white space, a sign, digits up to the
// first other character, none read as 0), except that a value beyond int saturates at
// INT_MIN or INT_MAX instead of wrapping, so it fails every range check.
int read_int(const char* s) {
  while (is_blank(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  long long value = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (value <= INT_MAX) value = value * 10 + (*s - '0');
  }
  if (negative) value = -value;
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

// Reads "a.b.c.d:port" (family AF_INET) or "[ipv6]:port" (AF_INET6) into *out (a
// sockaddr_in6's room) the way a section does: the address at most 63 characters, the port
// read like atoi and within 1 .. 65535. false when the text has another form.
bool parse_address(const char* text, sockaddr_in6* out) {
  const bool v6 = text[0] == '[';
  const char* addr_begin = v6 ? text + 1 : text;
  const char* colon = nullptr;
  if (v6) {
    const char* close = strchr(addr_begin, ']');
    if (close == nullptr || close[1] != ':') return false;
    colon = close + 1;
  } else {
    colon = strchr(text, ':');
    if (colon == nullptr) return false;
  }
  const size_t addr_len = static_cast<size_t>(colon - addr_begin) - (v6 ? 1 : 0);
  if (addr_len > kAddressChars) return false;
  const int port = read_int(colon + 1);
  if (port < 1 || port > 65535) return false;
  char addr[kAddressChars + 1];
  copy_cut(addr, addr_begin, addr_len, kAddressChars);
  *out = sockaddr_in6{};
  if (v6) {
    if (inet_pton(AF_INET6, addr, &out->sin6_addr) != 1) return false;
    out->sin6_family = AF_INET6;
    out->sin6_port = htons(static_cast<uint16_t>(port));
    return true;
  }
  auto* v4 = reinterpret_cast<sockaddr_in*>(out);
  in_addr ip{};
  if (inet_pton(AF_INET, addr, &ip) != 1) return false;
  v4->sin_family = AF_INET;
  v4->sin_port = htons(static_cast<uint16_t>(port));
  v4->sin_addr = ip;
  return true;
}

// Fills ep's addresses from the section text; false for an invalid endpoint.
bool parse_endpoint(const char* text, emulator_endpoint* ep) {
  sockaddr_in6 a{};
  if (!parse_address(text, &a)) return false;
  const int port = ntohs(a.sin6_port);  // the same place in both families
  const int forward_port =
      port >= EMULATOR_NET_DEBUG_OFFSET ? port - EMULATOR_NET_DEBUG_OFFSET : port;
  ep->listen_addr6 = a;
  ep->forward_addr6 = a;
  ep->forward_addr6.sin6_port = htons(static_cast<uint16_t>(forward_port));
  return true;
}

// Parses "... prob=P, ... delay=MIN[-MAX] ..."; false for an invalid rule.
bool parse_rule(const char* line, emulator_rule* rule) {
  const char* prob_text = strstr(line, "prob=") + 5;
  const char* comma = strchr(prob_text, ',');
  if (comma == nullptr) return false;
  const size_t prob_len = static_cast<size_t>(comma - prob_text);
  if (prob_len > kNumberChars) return false;
  char prob_buf[kNumberChars + 1];
  copy_cut(prob_buf, prob_text, prob_len, kNumberChars);
  const int prob = read_int(prob_buf);
  if (prob < 0 || prob > 100) return false;

  const char* delay_key = strstr(comma + 1, "delay=");
  if (delay_key == nullptr) return false;
  const char* delay_src = delay_key + 6;
  char delay_buf[kDelayChars + 1];
  copy_cut(delay_buf, delay_src, strlen(delay_src), kDelayChars);
  char* delay = trim(delay_buf);
  if (char* paren = strchr(delay, ')')) *paren = '\0';

  int min_ms = 0;
  int max_ms = 0;
  if (const char* dash = strchr(delay, '-')) {
    const size_t min_len = static_cast<size_t>(dash - delay);
    if (min_len > kNumberChars) return false;
    char min_buf[kNumberChars + 1];
    char max_buf[kNumberChars + 1];
    copy_cut(min_buf, delay, min_len, kNumberChars);
    copy_cut(max_buf, dash + 1, strlen(dash + 1), kNumberChars);
    min_ms = read_int(min_buf);
    max_ms = read_int(max_buf);
  } else {
    min_ms = max_ms = read_int(delay);
  }
  if (min_ms < 0 || min_ms > max_ms || max_ms > EMULATOR_MAX_DELAY_MS) return false;
  *rule = emulator_rule{prob, min_ms, max_ms};
  return true;
}

}  // namespace

extern "C" const char* emulator_addr_text(const sockaddr_in* addr, char out[16]) noexcept {
  if (inet_ntop(AF_INET, &addr->sin_addr, out, INET_ADDRSTRLEN) == nullptr) out[0] = '\0';
  return out;
}

extern "C" unsigned emulator_port(const sockaddr_in* addr) noexcept {
  return ntohs(addr->sin_port);
}

extern "C" const char* emulator_endpoint_text(const void* addr,
                                              char out[EMULATOR_ADDR_TEXT]) noexcept {
  const auto* v4 = static_cast<const sockaddr_in*>(addr);
  char host[INET6_ADDRSTRLEN];
  if (v4->sin_family == AF_INET6) {
    const auto* v6 = static_cast<const sockaddr_in6*>(addr);
    if (inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host) == nullptr) host[0] = '\0';
    snprintf(out, EMULATOR_ADDR_TEXT, "[%s]:%u", host, static_cast<unsigned>(ntohs(v6->sin6_port)));
  } else {
    snprintf(out, EMULATOR_ADDR_TEXT, "%s:%u", emulator_addr_text(v4, host), emulator_port(v4));
  }
  return out;
}

extern "C" socklen_t emulator_addr_len(const void* addr) noexcept {
  return static_cast<const sockaddr_in*>(addr)->sin_family == AF_INET6 ? sizeof(sockaddr_in6)
                                                                       : sizeof(sockaddr_in);
}

extern "C" int emulator_same_addr(const void* a, const void* b) noexcept {
  const auto* a4 = static_cast<const sockaddr_in*>(a);
  const auto* b4 = static_cast<const sockaddr_in*>(b);
  if (a4->sin_family != b4->sin_family) return 0;
  if (a4->sin_family == AF_INET6) {
    const auto* a6 = static_cast<const sockaddr_in6*>(a);
    const auto* b6 = static_cast<const sockaddr_in6*>(b);
    return a6->sin6_port == b6->sin6_port &&
                   memcmp(&a6->sin6_addr, &b6->sin6_addr, sizeof a6->sin6_addr) == 0
               ? 1
               : 0;
  }
  return a4->sin_port == b4->sin_port && a4->sin_addr.s_addr == b4->sin_addr.s_addr ? 1 : 0;
}

namespace {

// ---- Settings: "name = value" lines ------------------------------------------------------

// A decimal number: digits with an optional fraction ("1", "1.5", ".5", "2."). *end is set
// past it; false when there is no digit.
bool read_decimal(const char* s, double* value, const char** end) {
  const char* p = s;
  double v = 0;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p, digits = true) v = v * 10 + (*p - '0');
  if (*p == '.') {
    ++p;
    double scale = 0.1;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true, scale /= 10) v += (*p - '0') * scale;
  }
  if (!digits) return false;
  *value = v;
  *end = p;
  return true;
}

const char* skip_blanks(const char* s) {
  while (*s == ' ' || *s == '\t') ++s;
  return s;
}

// A percentage: a number from 0 to 100, blanks and "%" optional after it. *end past it.
bool read_percent(const char* s, double* pct, const char** end) {
  double v = 0;
  const char* p = nullptr;
  if (!read_decimal(s, &v, &p)) return false;
  p = skip_blanks(p);
  if (*p == '%') ++p;
  if (v > 100) return false;
  *pct = v;
  *end = p;
  return true;
}

// A whole number from low to high, and nothing else.
bool read_whole(const char* s, long low, long high, int* out) {
  if (*s < '0' || *s > '9') return false;
  long v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    if (v <= high) v = v * 10 + (*s - '0');
  }
  if (*s != '\0' || v < low || v > high) return false;
  *out = static_cast<int>(v);
  return true;
}

bool same_word(const char* a, size_t a_len, const char* b) {
  if (strlen(b) != a_len) return false;
  for (size_t i = 0; i < a_len; ++i) {
    if (tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// rate: a number, blanks allowed, then bit, kbit, mbit or gbit in any case. nullptr on
// success, else the reason.
const char* read_rate(const char* s, double* bps) {
  double v = 0;
  const char* p = nullptr;
  if (!read_decimal(s, &v, &p)) return "a number and a unit: bit, kbit, mbit or gbit";
  p = skip_blanks(p);
  const char* unit = p;
  while (isalpha(static_cast<unsigned char>(*p))) ++p;
  const size_t unit_len = static_cast<size_t>(p - unit);
  if (*p != '\0' || unit_len == 0) return "a number and a unit: bit, kbit, mbit or gbit";
  static const struct {
    const char* name;
    double scale;
  } kUnits[] = {{"bit", 1}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}};
  for (const auto& u : kUnits) {
    if (same_word(unit, unit_len, u.name)) {
      v *= u.scale;
      if (v < 1) return "at least 1bit";
      if (v > 1e15) return "at most 1000000gbit";
      *bps = v;
      return nullptr;
    }
  }
  return "the unit must be bit, kbit, mbit or gbit";
}

const char* read_single_percent(const char* s, double* pct) {
  const char* end = nullptr;
  if (!read_percent(s, pct, &end) || *end != '\0') return "a percentage from 0 to 100";
  return nullptr;
}

const char* read_loss_burst(const char* s, double* enter, double* leave) {
  const char* reason = "two percentages from 0 to 100, P%, R%";
  const char* p = nullptr;
  if (!read_percent(s, enter, &p)) return reason;
  p = skip_blanks(p);
  if (*p != ',') return reason;
  if (!read_percent(skip_blanks(p + 1), leave, &p) || *p != '\0') return reason;
  return nullptr;
}

// nat_timeout: a number and ms or s, from 1 ms to a day, into whole milliseconds.
const char* read_nat_timeout(const char* s, int* ms) {
  const char* reason = "a time from 1ms to 86400s: a number and ms or s";
  double v = 0;
  const char* p = nullptr;
  if (!read_decimal(s, &v, &p)) return reason;
  p = skip_blanks(p);
  double scale = 0;
  if (strcmp(p, "ms") == 0) {
    scale = 1;
  } else if (strcmp(p, "s") == 0) {
    scale = 1000;
  } else {
    return reason;
  }
  const double total = v * scale;
  if (total < 1 || total > EMULATOR_MAX_NAT_TIMEOUT_MS) return reason;
  *ms = static_cast<int>(total + 0.5);
  return nullptr;
}

struct SettingName {
  const char* name;
  unsigned bit;
};

const SettingName kSettings[] = {
    {"rate", EMULATOR_SET_RATE},
    {"queue", EMULATOR_SET_QUEUE},
    {"loss_burst", EMULATOR_SET_LOSS_BURST},
    {"duplicate", EMULATOR_SET_DUPLICATE},
    {"corrupt", EMULATOR_SET_CORRUPT},
    {"mtu", EMULATOR_SET_MTU},
    {"order", EMULATOR_SET_ORDER},
    {"reply", EMULATOR_SET_REPLY},
    {"forward", EMULATOR_SET_FORWARD},
    {"nat_timeout", EMULATOR_SET_NAT_TIMEOUT},
};

// The settings of an endpoint that its [reply] section cannot have.
constexpr unsigned kEndpointOnly =
    EMULATOR_SET_REPLY | EMULATOR_SET_FORWARD | EMULATOR_SET_NAT_TIMEOUT;

// Splits a trimmed line of the form "name = value ; comment" (blanks around "=" optional,
// name of letters, digits and "_", not starting with a digit). The line is cut at its ";"
// and the value trimmed, in place. false when the line has another form.
bool split_setting(char* line, char** name, char** value) {
  if (!isalpha(static_cast<unsigned char>(line[0])) && line[0] != '_') return false;
  char* p = line;
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;
  char* name_end = p;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p != '=') return false;
  char* v = p + 1;
  if (char* comment = strchr(v, ';')) *comment = '\0';
  *name_end = '\0';
  *name = line;
  *value = trim(v);
  return true;
}

// Stores one setting of ep; false after writing the error (the parse then fails). forward
// (the endpoint's forward address, for the forward setting) may be NULL under [reply].
bool apply_setting(unsigned bit, const char* name, const char* value, int line_no,
                   emulator_settings* s, emulator_endpoint* forward, FILE* err) {
  const char* reason = nullptr;
  emulator_settings next = *s;
  sockaddr_in6 to{};
  switch (bit) {
    case EMULATOR_SET_REPLY:
      if (strcmp(value, "on") == 0) {
        next.reply = 1;
      } else if (strcmp(value, "off") == 0) {
        next.reply = 0;
      } else {
        reason = "on or off";
      }
      break;
    case EMULATOR_SET_FORWARD:
      if (!parse_address(value, &to)) {
        reason = "ADDR:PORT, or [ADDR]:PORT for IPv6, port 1 to 65535";
      } else if (to.sin6_family != forward->listen_addr6.sin6_family) {
        reason = "an address of the endpoint's own family";
      } else {
        forward->forward_addr6 = to;
      }
      break;
    case EMULATOR_SET_NAT_TIMEOUT:
      reason = read_nat_timeout(value, &next.nat_timeout_ms);
      break;
    case EMULATOR_SET_RATE:
      reason = read_rate(value, &next.rate_bps);
      break;
    case EMULATOR_SET_QUEUE:
      if (!read_whole(value, 1, EMULATOR_MAX_QUEUE, &next.queue)) {
        reason = "a whole number of datagrams from 1 to 1000000";
      }
      break;
    case EMULATOR_SET_LOSS_BURST:
      reason = read_loss_burst(value, &next.loss_enter_pct, &next.loss_leave_pct);
      break;
    case EMULATOR_SET_DUPLICATE:
      reason = read_single_percent(value, &next.duplicate_pct);
      break;
    case EMULATOR_SET_CORRUPT:
      reason = read_single_percent(value, &next.corrupt_pct);
      break;
    case EMULATOR_SET_MTU:
      if (!read_whole(value, 1, EMULATOR_MAX_MTU, &next.mtu)) {
        reason = "a whole number of bytes from 1 to 65507";
      }
      break;
    case EMULATOR_SET_ORDER:
      if (strcmp(value, "keep") == 0) {
        next.order_keep = 1;
      } else if (strcmp(value, "any") == 0) {
        next.order_keep = 0;
      } else {
        reason = "any or keep";
      }
      break;
    default:
      break;
  }
  if (reason != nullptr) {
    fprintf(err, "Invalid %s on line %d: '%s' (%s)\n", name, line_no, value, reason);
    return false;
  }
  next.given |= bit;
  *s = next;
  return true;
}

// The checks that need the whole section, made when it ends: false after writing why the
// parse fails. settings: the section's (the endpoint's, or its [reply]'s).
bool finish_section(const emulator_endpoint* ep, const emulator_settings* settings, int queue_line,
                    int nat_line, bool reply_section, FILE* err) {
  if (ep == nullptr) return true;
  char a[EMULATOR_ADDR_TEXT];
  emulator_endpoint_text(&ep->listen_addr, a);
  if ((settings->given & EMULATOR_SET_QUEUE) != 0 && (settings->given & EMULATOR_SET_RATE) == 0) {
    fprintf(err, "Warning: line %d: queue has no effect without rate (endpoint %s%s)\n", queue_line,
            a, reply_section ? " reply" : "");
  }
  if (reply_section) return true;
  if ((settings->given & EMULATOR_SET_NAT_TIMEOUT) != 0 && settings->reply == 0) {
    fprintf(err, "Warning: line %d: nat_timeout has no effect without reply = on (endpoint %s)\n",
            nat_line, a);
  }
  if (settings->reply != 0 && emulator_same_addr(&ep->listen_addr, &ep->forward_addr) != 0) {
    fprintf(err,
            "Endpoint %s forwards to itself: reply = on needs a forward address of another "
            "port (forward = ADDR:PORT)\n",
            a);
    return false;
  }
  return true;
}

// getline's buffer, released on every way out of the parse.
struct LineBuffer {
  char* data = nullptr;
  size_t capacity = 0;
  LineBuffer() = default;
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;
  ~LineBuffer() { free(data); }
};

}  // namespace

extern "C" int emulator_queue_limit(const emulator_settings* s) noexcept {
  return (s->given & EMULATOR_SET_QUEUE) != 0 ? s->queue : EMULATOR_DEFAULT_QUEUE;
}

namespace {

// Where the lines after a section go: the endpoint's own rules and settings, or those of
// its way back after a [reply] line.
struct Target {
  emulator_endpoint* ep = nullptr;
  emulator_rule* rules = nullptr;
  int* rule_count = nullptr;
  int* total_prob = nullptr;
  emulator_settings* settings = nullptr;
  bool reply = false;
  int queue_line = 0;  // where this section's queue was set
  int nat_line = 0;    // where this section's nat_timeout was set
  unsigned seen = 0;   // settings this section has named so far

  void endpoint(emulator_endpoint* e) {
    *this = Target{};
    ep = e;
    rules = e->rules;
    rule_count = &e->rule_count;
    total_prob = &e->total_prob;
    settings = &e->settings;
  }
  void way_back() {
    emulator_endpoint* e = ep;
    *this = Target{};
    ep = e;
    rules = e->back.rules;
    rule_count = &e->back.rule_count;
    total_prob = &e->back.total_prob;
    settings = &e->back.settings;
    reply = true;
    e->back.impaired = 1;
  }
  bool finish(FILE* err) const {
    return settings == nullptr || finish_section(ep, settings, queue_line, nat_line, reply, err);
  }
};

// Cuts the section text out of a line "[...]" into buf: up to the "]" that closes it (for
// "[[ipv6]:port ...]" the one after the address's "]"), at most 127 characters, the label
// dropped, trimmed.
char* section_text(const char* line, char buf[kSectionChars + 1]) {
  const char* close = strchr(line + 1, ']');
  const char* first = line + 1;
  while (is_blank(*first)) ++first;
  if (*first == '[') {
    // An IPv6 endpoint: the address's "]" comes first; the section closes after it.
    const char* after = strchr(close + 1, ']');
    if (after != nullptr) close = after;
  }
  copy_cut(buf, line + 1, static_cast<size_t>(close - (line + 1)), kSectionChars);
  if (char* label = strchr(buf, '(')) *label = '\0';
  return trim(buf);
}

}  // namespace

extern "C" int parse_emulator_config_stream(FILE* in, FILE* out, FILE* err,
                                            emulator_state* emu) noexcept {
  if (in == nullptr || out == nullptr || err == nullptr || emu == nullptr) return -1;
  Target t;
  LineBuffer buf;
  char a[EMULATOR_ADDR_TEXT];
  char b[EMULATOR_ADDR_TEXT];
  int line_no = 0;
  for (;;) {
    // Whole lines, whatever their length, so that each line means one thing. A NUL byte
    // ends the line's text as it does for the string functions below.
    if (getline(&buf.data, &buf.capacity, in) < 0) break;
    ++line_no;
    if (char* nl = strchr(buf.data, '\n')) *nl = '\0';
    char* line = trim(buf.data);
    const size_t len = strlen(line);
    if (len == 0 || line[0] == ';') continue;

    if (line[0] == '[' && line[len - 1] == ']') {
      char section_buf[kSectionChars + 1];
      char* section = section_text(line, section_buf);
      if (!t.finish(err)) return -1;
      if (strcmp(section, "reply") == 0) {
        emu->two_way_form = 1;
        if (t.ep == nullptr) {
          fprintf(err, "[reply] on line %d has no endpoint above it\n", line_no);
          return -1;
        }
        emulator_endpoint_text(&t.ep->listen_addr, a);
        if (t.reply || t.ep->back.impaired != 0) {
          fprintf(err, "[reply] on line %d: endpoint %s has its [reply] already\n", line_no, a);
          return -1;
        }
        if (t.ep->settings.reply == 0) {
          fprintf(err, "[reply] on line %d: endpoint %s is not two-way (no reply = on above it)\n",
                  line_no, a);
          return -1;
        }
        t.way_back();
        continue;
      }
      if (emu->endpoint_count >= EMULATOR_MAX_ENDPOINTS) {
        fprintf(err, "Too many endpoints, maximum is %d\n", EMULATOR_MAX_ENDPOINTS);
        return -1;
      }
      emulator_endpoint* current = &emu->endpoints[emu->endpoint_count];
      memset(current, 0, sizeof *current);
      current->sock = -1;
      t.endpoint(current);
      if (!parse_endpoint(section, current)) {
        fprintf(err, "Invalid endpoint format: %s\n", section);
        return -1;
      }
      if (current->listen_addr.sin_family == AF_INET6) emu->two_way_form = 1;
      const unsigned port = emulator_port(&current->listen_addr);
      emulator_endpoint_text(&current->listen_addr, a);
      emulator_endpoint_text(&current->forward_addr, b);
      fprintf(out, "[CONFIG] Forwarding %s -> %s (%s)\n", a, b,
              port >= EMULATOR_NET_DEBUG_OFFSET ? "net_debug mode" : "direct");
      ++emu->endpoint_count;
      continue;
    }

    if (strstr(line, "prob=") == nullptr) {
      char* name = nullptr;
      char* value = nullptr;
      if (!split_setting(line, &name, &value)) continue;  // any other line: ignored
      if (t.ep == nullptr) {
        fprintf(err, "Warning: line %d: setting '%s' before the first section ignored\n", line_no,
                name);
        continue;
      }
      const SettingName* known = nullptr;
      for (const SettingName& k : kSettings) {
        if (strcmp(k.name, name) == 0) known = &k;
      }
      if (known == nullptr) {
        fprintf(err, "Warning: line %d: unknown setting '%s' ignored\n", line_no, name);
        continue;
      }
      emulator_endpoint_text(&t.ep->listen_addr, a);
      if ((known->bit & kEndpointOnly) != 0) {
        emu->two_way_form = 1;
        if (t.reply) {
          fprintf(err,
                  "Invalid %s on line %d: not a setting of [reply] (it belongs to endpoint %s, "
                  "above the [reply] line)\n",
                  name, line_no, a);
          return -1;
        }
      }
      if (!apply_setting(known->bit, name, value, line_no, t.settings, t.ep, err)) return -1;
      if ((t.seen & known->bit) != 0) {
        fprintf(err, "Warning: line %d: %s set again for endpoint %s%s; the last value stands\n",
                line_no, name, a, t.reply ? " reply" : "");
      }
      t.seen |= known->bit;
      if (known->bit == EMULATOR_SET_QUEUE) t.queue_line = line_no;
      if (known->bit == EMULATOR_SET_NAT_TIMEOUT) t.nat_line = line_no;
      if (known->bit == EMULATOR_SET_FORWARD) {
        fprintf(out, "[CONFIG] Forwarding %s -> %s (forward)\n", a,
                emulator_endpoint_text(&t.ep->forward_addr, b));
      }
      continue;
    }

    if (t.ep == nullptr) continue;
    if (*t.rule_count >= EMULATOR_MAX_RULES) {
      fprintf(err, "Too many rules for endpoint, maximum is %d\n", EMULATOR_MAX_RULES);
      return -1;
    }
    emulator_rule rule{};
    if (!parse_rule(line, &rule)) {
      fprintf(err, "Invalid rule format: %s\n", line);
      continue;
    }
    t.rules[(*t.rule_count)++] = rule;
    *t.total_prob += rule.prob;
    if (*t.total_prob > 100) {
      fprintf(err, "Total probability exceeds 100%% for endpoint %s%s\n",
              emulator_endpoint_text(&t.ep->listen_addr, a), t.reply ? " reply" : "");
      return -1;
    }
  }
  if (!t.finish(err)) return -1;
  for (int i = 0; i < emu->endpoint_count; ++i) {
    const emulator_endpoint& ep = emu->endpoints[i];
    emulator_endpoint_text(&ep.listen_addr, b);
    fprintf(out, "[CONFIG] Endpoint %s has %d rules (total prob=%d%%)\n", b, ep.rule_count,
            ep.total_prob);
    if (ep.settings.reply == 0) continue;
    if (ep.back.impaired != 0) {
      fprintf(out, "[CONFIG] Endpoint %s reply has %d rules (total prob=%d%%)\n", b,
              ep.back.rule_count, ep.back.total_prob);
    } else {
      fprintf(out, "[CONFIG] Endpoint %s reply passes every datagram (no [reply] section)\n", b);
    }
  }
  return 0;
}

namespace {

// A rate in the largest unit that keeps it at 1 or more: "1.5mbit", "64kbit".
void print_rate(FILE* out, double bps) {
  static const struct {
    const char* name;
    double scale;
  } kUnits[] = {{"gbit", 1e9}, {"mbit", 1e6}, {"kbit", 1e3}, {"bit", 1}};
  for (const auto& u : kUnits) {
    if (bps >= u.scale || u.scale == 1) {
      fprintf(out, "%.10g%s", bps / u.scale, u.name);
      return;
    }
  }
}

}  // namespace

namespace {

// The [CHECK] lines of one direction: its rules, then its settings on one line. who is
// "Endpoint ADDR:PORT" or "Endpoint ADDR:PORT reply"; ep gives the forward address.
void print_way(FILE* out, const char* who, const emulator_rule* rules, int rule_count,
               const emulator_settings& s, const emulator_endpoint& ep) {
  for (int r = 0; r < rule_count; ++r) {
    const emulator_rule& rule = rules[r];
    fprintf(out, "[CHECK] %s rule %d: prob=%d%%, delay=%d-%d ms\n", who, r + 1, rule.prob,
            rule.min_delay_ms, rule.max_delay_ms);
  }
  if (s.given == 0) {
    fprintf(out, "[CHECK] %s settings: none\n", who);
    return;
  }
  fprintf(out, "[CHECK] %s settings:", who);
  const char* sep = " ";  // "; " between settings
  auto next = [&]() {
    fputs(sep, out);
    sep = "; ";
  };
  if ((s.given & EMULATOR_SET_RATE) != 0) {
    next();
    fprintf(out, "rate = ");
    print_rate(out, s.rate_bps);
    fprintf(out, ", queue = %d%s", emulator_queue_limit(&s),
            (s.given & EMULATOR_SET_QUEUE) != 0 ? "" : " (default)");
  } else if ((s.given & EMULATOR_SET_QUEUE) != 0) {
    next();
    fprintf(out, "queue = %d (no effect without rate)", s.queue);
  }
  if ((s.given & EMULATOR_SET_LOSS_BURST) != 0) {
    next();
    fprintf(out, "loss_burst = %.10g%%, %.10g%%", s.loss_enter_pct, s.loss_leave_pct);
  }
  if ((s.given & EMULATOR_SET_DUPLICATE) != 0) {
    next();
    fprintf(out, "duplicate = %.10g%%", s.duplicate_pct);
  }
  if ((s.given & EMULATOR_SET_CORRUPT) != 0) {
    next();
    fprintf(out, "corrupt = %.10g%%", s.corrupt_pct);
  }
  if ((s.given & EMULATOR_SET_MTU) != 0) {
    next();
    fprintf(out, "mtu = %d", s.mtu);
  }
  if ((s.given & EMULATOR_SET_ORDER) != 0) {
    next();
    fprintf(out, "order = %s", s.order_keep != 0 ? "keep" : "any");
  }
  if ((s.given & EMULATOR_SET_FORWARD) != 0) {
    char b[EMULATOR_ADDR_TEXT];
    next();
    fprintf(out, "forward = %s", emulator_endpoint_text(&ep.forward_addr, b));
  }
  if ((s.given & EMULATOR_SET_REPLY) != 0) {
    next();
    fprintf(out, "reply = %s", s.reply != 0 ? "on" : "off");
  }
  if (s.reply != 0 || (s.given & EMULATOR_SET_NAT_TIMEOUT) != 0) {
    next();
    const int ms = emulator_nat_timeout_ms(&s);
    if (ms % 1000 == 0) {
      fprintf(out, "nat_timeout = %ds", ms / 1000);
    } else {
      fprintf(out, "nat_timeout = %dms", ms);
    }
    if ((s.given & EMULATOR_SET_NAT_TIMEOUT) == 0) fprintf(out, " (default)");
    if (s.reply == 0) fprintf(out, " (no effect without reply = on)");
  }
  fprintf(out, "\n");
}

}  // namespace

extern "C" int emulator_nat_timeout_ms(const emulator_settings* s) noexcept {
  return (s->given & EMULATOR_SET_NAT_TIMEOUT) != 0 ? s->nat_timeout_ms
                                                    : EMULATOR_DEFAULT_NAT_TIMEOUT_MS;
}

extern "C" void emulator_print_check(const emulator_state* emu, FILE* out) noexcept {
  char a[EMULATOR_ADDR_TEXT];
  char who[EMULATOR_ADDR_TEXT + 32];
  for (int i = 0; i < emu->endpoint_count; ++i) {
    const emulator_endpoint& ep = emu->endpoints[i];
    emulator_endpoint_text(&ep.listen_addr, a);
    snprintf(who, sizeof who, "Endpoint %s", a);
    print_way(out, who, ep.rules, ep.rule_count, ep.settings, ep);
    if (ep.settings.reply == 0) continue;
    snprintf(who, sizeof who, "Endpoint %s reply", a);
    if (ep.back.impaired == 0) {
      fprintf(out, "[CHECK] %s: every datagram passes (no [reply] section)\n", who);
    } else {
      print_way(out, who, ep.back.rules, ep.back.rule_count, ep.back.settings, ep);
    }
  }
  fprintf(out, "[CHECK] Configuration OK\n");
}

extern "C" int parse_emulator_config_to(const char* path, FILE* out, FILE* err,
                                        emulator_state* emu) noexcept {
  if (path == nullptr || emu == nullptr || out == nullptr || err == nullptr) return -1;
  FILE* in = fopen(path, "re");  // close-on-exec: nothing of lagbox's leaks into a child
  if (in == nullptr) {
    fprintf(err, "Failed to open config file: %s\n", path);
    return -1;
  }
  const int result = parse_emulator_config_stream(in, out, err, emu);
  fclose(in);
  return result;
}

extern "C" int parse_emulator_config(const char* path, emulator_state* emu) noexcept {
  return parse_emulator_config_to(path, stdout, stderr, emu);
}
