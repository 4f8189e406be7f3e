// Reader of the emulator's configuration file: one pass, line by line, into emulator_state.
#include "emulator_config.h"

#include <arpa/inet.h>

#include <climits>
#include <cstdio>
#include <cstring>

emulator_state g_emulator;

namespace {

constexpr size_t kLineBytes = 1024;    // a longer line is read in pieces of 1023 characters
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

extern "C" int parse_emulator_config_stream(FILE* in, FILE* out, FILE* err,
                                            emulator_state* emu) noexcept {
  if (in == nullptr || out == nullptr || err == nullptr || emu == nullptr) return -1;
  emulator_endpoint* current = nullptr;
  char buf[kLineBytes];
  char a[INET_ADDRSTRLEN];
  char b[INET_ADDRSTRLEN];
  bool line_blank = true;     // every piece of the current line so far was white space
  bool rest_skipped = false;  // the current line is a comment: its further pieces go unread
  for (;;) {
    buf[kLineBytes - 1] = 'x';  // fgets writes a NUL here only when it fills the buffer
    if (fgets(buf, sizeof buf, in) == nullptr) break;
    // A full buffer that does not end in a newline leaves the line unfinished. Looking at the
    // buffer's last byte rather than at strlen also holds for a line with NUL bytes in it.
    const bool line_goes_on = buf[kLineBytes - 1] == '\0' && buf[kLineBytes - 2] != '\n';
    if (rest_skipped) {
      rest_skipped = line_goes_on;
      line_blank = !line_goes_on;
      continue;
    }
    if (char* nl = strchr(buf, '\n')) *nl = '\0';
    char* line = trim(buf);
    const size_t len = strlen(line);
    const bool starts_line = line_blank;  // only white space came before this piece
    line_blank = !line_goes_on || (line_blank && len == 0);
    if (len == 0) continue;
    if (line[0] == ';') {
      // A comment runs to the end of its line, so a rule in a later piece stays commented
      // out. A piece of some other line that happens to begin with ";" hides only itself.
      rest_skipped = starts_line && line_goes_on;
      continue;
    }

    if (line[0] == '[' && line[len - 1] == ']') {
      char section_buf[kSectionChars + 1];
      const char* close = strchr(line + 1, ']');
      copy_cut(section_buf, line + 1, static_cast<size_t>(close - (line + 1)), kSectionChars);
      if (char* label = strchr(section_buf, '(')) *label = '\0';
      char* section = trim(section_buf);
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

    if (current == nullptr || strstr(line, "prob=") == nullptr) continue;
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
  for (int i = 0; i < emu->endpoint_count; ++i) {
    const emulator_endpoint& ep = emu->endpoints[i];
    fprintf(out, "[CONFIG] Endpoint %s:%u has %d rules (total prob=%d%%)\n",
            emulator_addr_text(&ep.listen_addr, b), emulator_port(&ep.listen_addr), ep.rule_count,
            ep.total_prob);
  }
  return 0;
}

extern "C" int parse_emulator_config(const char* path, emulator_state* emu) noexcept {
  if (path == nullptr || emu == nullptr) return -1;
  FILE* in = fopen(path, "r");
  if (in == nullptr) {
    fprintf(stderr, "Failed to open config file: %s\n", path);
    return -1;
  }
  const int result = parse_emulator_config_stream(in, stdout, stderr, emu);
  fclose(in);
  return result;
}
