/* lagbox_control: what the options --stats and --reload add to a running lagbox.
 *
 * Signals reach the loop through a pipe (close-on-exec, non-blocking) that the handlers
 * write one byte to and the loop reads: SIGHUP (with --reload) reads the configuration file
 * again; SIGINT and SIGTERM (with --stats) print the statistics once more and end the
 * process with status 0. Without these options nothing here is installed, so a plain run
 * keeps the signals' default actions. Threads: none. */
#ifndef LAGBOX_CONTROL_H
#define LAGBOX_CONTROL_H

#include "emulator_config.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Sets up the controls on emu's loop (after lagbox_init): a "[STATS]" round every
 * stats_seconds on standard error when stats_seconds > 0, and SIGHUP reloading path when
 * reload is 1. 0, or -1 after printing why. */
int lagbox_controls_start(emulator_state* emu, const char* path, double stats_seconds,
                          int reload) LB_NOEXCEPT;

/* Reads path again: when it parses and names the same listen addresses in the same order,
 * its rules and settings replace emu's (datagrams already held keep their schedule, the
 * loss state and the link's queue carry on) and "[CONFIG] Reloaded ..." goes to standard
 * output; otherwise emu stays as it is and standard error says why. 0 when reloaded. */
int lagbox_reload(emulator_state* emu, const char* path) LB_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LAGBOX_CONTROL_H */
