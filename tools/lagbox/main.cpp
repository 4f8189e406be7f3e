// lagbox: a UDP network emulator for haldo's net_debug mode. Reads a configuration file of
// endpoints, probability rules and settings, then forwards, delays, drops, duplicates or
// corrupts datagrams until killed.
//
// `lagbox FILE` with no option runs exactly as it always has; the options come before the
// file and each adds something (see usage_text and the manual page, lagbox.1).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emulator_config.h"
#include "forwarder.h"
#include "lagbox_control.h"

#ifndef LAGBOX_VERSION
#define LAGBOX_VERSION "unknown"
#endif

namespace {

struct Options {
  bool check = false;
  bool reload = false;
  double stats_seconds = 0;  // 0: no --stats
  const char* path = nullptr;
};

constexpr char kSynopsis[] =
    "[--seed N] [--quiet] [--stats SECONDS] [--reload] [--check] <config_file>";

void print_help(const char* self) {
  printf(
      "Usage: %s %s\n"
      "       %s --help | --version\n"
      "\n"
      "A UDP network emulator: listens on every endpoint of the configuration file and\n"
      "forwards, delays, drops, duplicates or corrupts each datagram it receives there.\n"
      "Without options it prints a trace line per step and runs until killed.\n"
      "\n"
      "Options (before the file):\n"
      "  --seed N         seed every random decision with N (0 to 4294967295); the same\n"
      "                   file, seed and arriving datagrams give the same decisions (a\n"
      "                   file with two-way or IPv6 endpoints: one stream per endpoint\n"
      "                   and direction, whatever their interleaving)\n"
      "  --quiet          no per-datagram lines; take every waiting datagram at once and\n"
      "                   send in batches, with receive and segmentation offload (for\n"
      "                   high rates)\n"
      "  --stats SECONDS  every SECONDS (0.01 to 86400, fractions allowed) one [STATS] line\n"
      "                   per endpoint on standard error, and once more on SIGINT or\n"
      "                   SIGTERM, which then end lagbox with status 0\n"
      "  --reload         SIGHUP reads the file again (same endpoints in the same order)\n"
      "  --check          parse the file, print each endpoint's rules and settings, exit\n"
      "  -h, --help       this text\n"
      "  --version        the version\n"
      "With a two-way endpoint, SIGUSR1 moves every NAT mapping to a new source port.\n"
      "\n"
      "Configuration file:\n"
      "  [ADDR:PORT (label)]       an endpoint; port 10000 or more forwards to PORT - 10000\n"
      "                            at ADDR, a lower port forwards to itself\n"
      "  [[ADDR6]:PORT (label)]    an IPv6 endpoint, e.g. [[::1]:15000]\n"
      "  [reply]                   under a two-way endpoint: the rules and settings after\n"
      "                            it are those of the way back (server to clients)\n"
      "  prob=P, delay=MIN[-MAX]   a rule: P percent of the datagrams, delayed MIN to MAX ms\n"
      "  ; comment                 a comment line\n"
      "Settings under an endpoint, one per line as name = value (no \"prob=\" in the line):\n"
      "  rate = 10mbit             the endpoint is a link of that bandwidth (bit, kbit,\n"
      "                            mbit, gbit; 1000-based); datagrams wait for it in order\n"
      "  queue = 1000              datagrams that may wait behind the one on the link;\n"
      "                            more are dropped (default 1000 with rate)\n"
      "  loss_burst = P%%, R%%       two-state loss: good to bad with P, back with R; all\n"
      "                            datagrams in the bad state are lost\n"
      "  duplicate = 1%%            datagrams sent twice\n"
      "  corrupt = 0.1%%            datagrams with one random bit flipped\n"
      "  mtu = 1400                datagrams with more payload bytes are dropped\n"
      "  order = keep              datagrams leave in arrival order (default: any)\n"
      "  forward = ADDR:PORT       send there instead of by the port rule ([ADDR6]:PORT)\n"
      "  reply = on                two-way: each client gets its own source towards the\n"
      "                            forward address (a NAT), and answers come back to it\n"
      "  nat_timeout = 30s         two-way: forget a mapping idle this long (ms or s;\n"
      "                            default 180s); the client's next datagram gets a new port\n"
      "Stages per datagram: mtu, loss_burst, the rules, corrupt and duplicate, the link\n"
      "(queue and rate), the rule's delay, order, the send. See lagbox(1).\n",
      self, kSynopsis, self);
}

// A usage message naming the problem; the caller exits with status 1.
void usage_error(const char* self, const char* problem, const char* what) {
  fprintf(stderr, "%s: %s%s%s%s\n", self, problem, what != nullptr ? " '" : "",
          what != nullptr ? what : "", what != nullptr ? "'" : "");
  fprintf(stderr, "Usage: %s %s\n", self, kSynopsis);
  fprintf(stderr, "Try '%s --help' for more.\n", self);
}

bool parse_seed(const char* text, unsigned* seed) {
  if (*text == '\0') return false;
  unsigned long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 4294967295ull) return false;
  }
  *seed = static_cast<unsigned>(v);
  return true;
}

bool parse_seconds(const char* text, double* seconds) {
  char* end = nullptr;
  if (*text < '0' || *text > '9') {
    if (!(*text == '.' && text[1] >= '0' && text[1] <= '9')) return false;
  }
  const double v = strtod(text, &end);
  if (*end != '\0' || !std::isfinite(v) || v < 0.01 || v > 86400) return false;
  *seconds = v;
  return true;
}

// Options first, then exactly one file. 0: run; 1: exit 1 (message written); 2: exit 0.
int parse_options(int argc, char** argv, Options* o) {
  const char* self = argv[0];
  int i = 1;
  for (; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--") == 0) {
      ++i;
      break;
    }
    if (arg[0] != '-' || arg[1] == '\0') break;
    // "--name=value" or "--name value"
    const char* eq = strncmp(arg, "--", 2) == 0 ? strchr(arg, '=') : nullptr;
    char name[32];
    const size_t name_len = eq != nullptr ? static_cast<size_t>(eq - arg) : strlen(arg);
    if (name_len >= sizeof name) {
      usage_error(self, "unknown option", arg);
      return 1;
    }
    memcpy(name, arg, name_len);
    name[name_len] = '\0';
    const bool takes_value = strcmp(name, "--seed") == 0 || strcmp(name, "--stats") == 0;
    const char* value = eq != nullptr ? eq + 1 : nullptr;
    if (takes_value && value == nullptr) {
      if (i + 1 >= argc) {
        usage_error(self, "a value is missing after", name);
        return 1;
      }
      value = argv[++i];
    } else if (!takes_value && value != nullptr) {
      usage_error(self, "this option takes no value:", arg);
      return 1;
    }
    if (strcmp(name, "-h") == 0 || strcmp(name, "--help") == 0) {
      print_help(self);
      return 2;
    }
    if (strcmp(name, "--version") == 0) {
      printf("lagbox %s\n", LAGBOX_VERSION);
      return 2;
    }
    if (strcmp(name, "--seed") == 0) {
      if (!parse_seed(value, &g_lagbox_options.seed)) {
        usage_error(self, "--seed takes a whole number from 0 to 4294967295, not", value);
        return 1;
      }
      g_lagbox_options.seeded = 1;
    } else if (strcmp(name, "--stats") == 0) {
      if (!parse_seconds(value, &o->stats_seconds)) {
        usage_error(self, "--stats takes seconds from 0.01 to 86400, not", value);
        return 1;
      }
    } else if (strcmp(name, "--quiet") == 0) {
      g_lagbox_options.quiet = 1;
    } else if (strcmp(name, "--reload") == 0) {
      o->reload = true;
    } else if (strcmp(name, "--check") == 0) {
      o->check = true;
    } else {
      usage_error(self, "unknown option", arg);
      return 1;
    }
  }
  if (i >= argc) {
    usage_error(self, "no configuration file given", nullptr);
    return 1;
  }
  if (i + 1 < argc) {
    usage_error(self, "one configuration file only, options before it; unexpected", argv[i + 1]);
    return 1;
  }
  o->path = argv[i];
  return 0;
}

// Any argument that looks like an option (a lone "-" is a file name).
bool has_option(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);
  const char* self = argc > 0 ? argv[0] : "lagbox";
  Options o;
  if (argc > 0 && has_option(argc, argv)) {
    const int parsed = parse_options(argc, argv, &o);
    if (parsed != 0) return parsed == 2 ? 0 : 1;
  } else if (argc != 2) {
    fprintf(stderr, "Usage: %s <config_file>\n", self);
    fprintf(stderr, "Example: %s lagbox.conf\n", self);
    return 1;
  } else {
    o.path = argv[1];
  }
  printf("Network Emulator for haldo net_debug mode\n");
  printf("=========================================\n");
  if (parse_emulator_config(o.path, &g_emulator) != 0) {
    fprintf(stderr, "Failed to parse configuration\n");
    return 1;
  }
  if (g_emulator.endpoint_count == 0) {
    fprintf(stderr, "No endpoints configured\n");
    return 1;
  }
  if (o.check) {
    emulator_print_check(&g_emulator, stdout);
    return 0;
  }
  if (lagbox_init(&g_emulator) != 0) {
    fprintf(stderr, "Failed to initialize emulator\n");
    lagbox_cleanup(&g_emulator);
    return 1;
  }
  if (lagbox_controls_start(&g_emulator, o.path, o.stats_seconds, o.reload ? 1 : 0) != 0) {
    fprintf(stderr, "Failed to initialize emulator\n");
    return 1;
  }
  lagbox_run(&g_emulator);
  lagbox_cleanup(&g_emulator);
  return 0;
}
