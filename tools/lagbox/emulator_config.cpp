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

// Fills ep's addresses from the section text "a.b.c.d:port"; false for an invalid endpoint.
bool parse_endpoint(const char* text, emulator_endpoint* ep) {
  const char* colon = strchr(text, ':');
  if (colon == nullptr) return false;
  const size_t addr_len = static_cast<size_t>(colon - text);
  if (addr_len > kAddressChars) return false;
  const int port = read_int(colon + 1);
  if (port < 1 || port > 65535) return false;
  char addr[kAddressChars + 1];
  copy_cut(addr, text, addr_len, kAddressChars);
  in_addr ip{};
  if (inet_pton(AF_INET, addr, &ip) != 1) return false;
  const int forward_port =
      port >= EMULATOR_NET_DEBUG_OFFSET ? port - EMULATOR_NET_DEBUG_OFFSET : port;
  ep->listen_addr.sin_family = AF_INET;
  ep->listen_addr.sin_port = htons(static_cast<uint16_t>(port));
  ep->listen_addr.sin_addr = ip;
  ep->forward_addr = ep->listen_addr;
  ep->forward_addr.sin_port = htons(static_cast<uint16_t>(forward_port));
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
};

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

// Stores one setting of ep; false after writing the error (the parse then fails).
bool apply_setting(unsigned bit, const char* name, const char* value, int line_no,
                   emulator_settings* s, FILE* err) {
  const char* reason = nullptr;
  emulator_settings next = *s;
  switch (bit) {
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

// The checks that need the whole section, made when it ends.
void finish_section(const emulator_endpoint* ep, int queue_line, FILE* err) {
  if (ep == nullptr) return;
  if ((ep->settings.given & EMULATOR_SET_QUEUE) != 0 &&
      (ep->settings.given & EMULATOR_SET_RATE) == 0) {
    char a[INET_ADDRSTRLEN];
    fprintf(err, "Warning: line %d: queue has no effect without rate (endpoint %s:%u)\n",
            queue_line, emulator_addr_text(&ep->listen_addr, a), emulator_port(&ep->listen_addr));
  }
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

extern "C" int parse_emulator_config_stream(FILE* in, FILE* out, FILE* err,
                                            emulator_state* emu) noexcept {
  if (in == nullptr || out == nullptr || err == nullptr || emu == nullptr) return -1;
  emulator_endpoint* current = nullptr;
  LineBuffer buf;
  char a[INET_ADDRSTRLEN];
  char b[INET_ADDRSTRLEN];
  int line_no = 0;
  int queue_line = 0;  // where the current section's queue was set
  unsigned seen = 0;   // settings the current section has named so far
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
      const char* close = strchr(line + 1, ']');
      copy_cut(section_buf, line + 1, static_cast<size_t>(close - (line + 1)), kSectionChars);
      if (char* label = strchr(section_buf, '(')) *label = '\0';
      char* section = trim(section_buf);
      finish_section(current, queue_line, err);
      seen = 0;
      if (emu->endpoint_count >= EMULATOR_MAX_ENDPOINTS) {
        fprintf(err, "Too many endpoints, maximum is %d\n", EMULATOR_MAX_ENDPOINTS);
        return -1;
      }
      current = &emu->endpoints[emu->endpoint_count];
      memset(current, 0, sizeof *current);
      current->sock = -1;
      if (!parse_endpoint(section, current)) {
        fprintf(err, "Invalid endpoint format: %s\n", section);
        return -1;
      }
      const unsigned port = emulator_port(&current->listen_addr);
      emulator_addr_text(&current->listen_addr, a);
      if (port >= EMULATOR_NET_DEBUG_OFFSET) {
        fprintf(out, "[CONFIG] Forwarding %s:%u -> %s:%u (net_debug mode)\n", a, port, a,
                emulator_port(&current->forward_addr));
      } else {
        fprintf(out, "[CONFIG] Forwarding %s:%u -> %s:%u (direct)\n", a, port, a, port);
      }
      ++emu->endpoint_count;
      continue;
    }

    if (strstr(line, "prob=") == nullptr) {
      char* name = nullptr;
      char* value = nullptr;
      if (!split_setting(line, &name, &value)) continue;  // any other line: ignored
      if (current == nullptr) {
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
      if (!apply_setting(known->bit, name, value, line_no, &current->settings, err)) return -1;
      if ((seen & known->bit) != 0) {
        fprintf(err, "Warning: line %d: %s set again for endpoint %s:%u; the last value stands\n",
                line_no, name, emulator_addr_text(&current->listen_addr, a),
                emulator_port(&current->listen_addr));
      }
      seen |= known->bit;
      if (known->bit == EMULATOR_SET_QUEUE) queue_line = line_no;
      continue;
    }

    if (current == nullptr) continue;
    if (current->rule_count >= EMULATOR_MAX_RULES) {
      fprintf(err, "Too many rules for endpoint, maximum is %d\n", EMULATOR_MAX_RULES);
      return -1;
    }
    emulator_rule rule{};
    if (!parse_rule(line, &rule)) {
      fprintf(err, "Invalid rule format: %s\n", line);
      continue;
    }
    current->rules[current->rule_count++] = rule;
    current->total_prob += rule.prob;
    if (current->total_prob > 100) {
      fprintf(err, "Total probability exceeds 100%% for endpoint %s:%u\n",
              emulator_addr_text(&current->listen_addr, a), emulator_port(&current->listen_addr));
      return -1;
    }
  }
  finish_section(current, queue_line, err);
  for (int i = 0; i < emu->endpoint_count; ++i) {
    const emulator_endpoint& ep = emu->endpoints[i];
    fprintf(out, "[CONFIG] Endpoint %s:%u has %d rules (total prob=%d%%)\n",
            emulator_addr_text(&ep.listen_addr, b), emulator_port(&ep.listen_addr), ep.rule_count,
            ep.total_prob);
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

extern "C" void emulator_print_check(const emulator_state* emu, FILE* out) noexcept {
  char a[INET_ADDRSTRLEN];
  for (int i = 0; i < emu->endpoint_count; ++i) {
    const emulator_endpoint& ep = emu->endpoints[i];
    emulator_addr_text(&ep.listen_addr, a);
    const unsigned port = emulator_port(&ep.listen_addr);
    for (int r = 0; r < ep.rule_count; ++r) {
      const emulator_rule& rule = ep.rules[r];
      fprintf(out, "[CHECK] Endpoint %s:%u rule %d: prob=%d%%, delay=%d-%d ms\n", a, port, r + 1,
              rule.prob, rule.min_delay_ms, rule.max_delay_ms);
    }
    const emulator_settings& s = ep.settings;
    if (s.given == 0) {
      fprintf(out, "[CHECK] Endpoint %s:%u settings: none\n", a, port);
      continue;
    }
    fprintf(out, "[CHECK] Endpoint %s:%u settings:", a, port);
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
    fprintf(out, "\n");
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
