#!/usr/bin/env bash
# Mutation check, run by hand (not part of scripts/test.sh or CI): plants each fault of the list
# below, one at a time, in a scratch copy of the working tree, builds the suite that should
# catch it, runs that suite with a time limit and says what became of the mutant:
#
#   killed       the suite failed (the tests that failed are named)
#   SURVIVED     the suite passed with the fault in place: a finding, a test is missing
#   HUNG         only the time limit stopped the suite: the fault shows as a hang, not a failure
#   NOT APPLIED  the original text is not in the file exactly once (the code moved on): the
#                entry must be brought up to date, it checks nothing as it stands
#   NO BUILD     the mutated tree did not build
#
# Usage: scripts/mutants.sh [PATTERN]
#   PATTERN       only the mutants whose name contains it (default: all)
#   MUTANT_TIME_LIMIT=SECONDS   time limit of one suite run (default 300)
#   MUTANT_JOBS=N               build jobs (default 8)
# Exit status: 0 when every mutant run was killed, 1 otherwise, 2 when a suite already fails
# without any mutant (then nothing can be told).
#
# A surviving mutant is a finding to cover with a test, not a line to delete from the list.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 2
pattern=${1:-}
limit=${MUTANT_TIME_LIMIT:-300}
jobs=${MUTANT_JOBS:-8}

names=() files=() suites=() originals=() replacements=()
# mutant NAME FILE SUITE ORIGINAL REPLACEMENT: replaces ORIGINAL (which must occur exactly once
# in FILE) by REPLACEMENT and runs the GoogleTest executable SUITE.
mutant() {
  names+=("$1")
  files+=("$2")
  suites+=("$3")
  originals+=("$4")
  replacements+=("$5")
}

# ---- The faults ------------------------------------------------------------------------------

mutant epoll_reads_after_the_exception_callback_removed_the_registration \
  lib/u_async/u_async_epoll.cpp u_async_test \
  'if ((ready & EPOLLIN) != 0 && still_current(n, batch_generation)) haldo::call_read(n);' \
  'if ((ready & EPOLLIN) != 0) haldo::call_read(n);'

mutant poll_reads_after_the_exception_callback_removed_the_registration \
  lib/u_async/u_async_poll.cpp u_async_test \
  'if ((entry.revents & POLLIN) != 0 && still_current(n, batch_generation)) haldo::call_read(n);' \
  'if ((entry.revents & POLLIN) != 0) haldo::call_read(n);'

mutant pending_flag_cleared_before_the_wakeup_pipe_is_drained \
  lib/u_async/u_async_posted.cpp u_async_test \
  $'  drain_wakeup_pipe(ua);\n  std::atomic_ref<int>(ua->wakeup_pending).store(0, std::memory_order_seq_cst);' \
  $'  std::atomic_ref<int>(ua->wakeup_pending).store(0, std::memory_order_seq_cst);\n  drain_wakeup_pipe(ua);'

mutant post_writes_no_wakeup_byte \
  lib/u_async/u_async_posted.cpp u_async_test \
  'exchange(1, std::memory_order_seq_cst) == 0)' \
  'exchange(1, std::memory_order_seq_cst) == 2)'

mutant deadline_rounded_up_to_the_next_millisecond \
  lib/u_async/u_async_timers.cpp u_async_test \
  'static_cast<uint64_t>(timeout_tb) * static_cast<uint64_t>(kUsPerTick)) /' \
  'static_cast<uint64_t>(timeout_tb) * static_cast<uint64_t>(kUsPerTick) + 999u) /'

mutant kept_bound_ignores_the_previous_period \
  lib/mem/mem_kept.h mem_test \
  'factor * (period_peak > previous_peak ? period_peak : previous_peak);' \
  'factor * period_peak;'

mutant clock_never_ends_a_release_period \
  lib/mem/mem_core.h mem_test \
  'if (now_ns - period_start_ns >= kPeriodNs) end_period(now_ns);' \
  ''

mutant idle_stretch_keeps_the_peak_from_before_it \
  lib/mem/mem_kept.h mem_test \
  'previous_peak = idle ? live_bytes : period_peak;' \
  'previous_peak = idle ? period_peak : period_peak;'

mutant logger_file_set_by_debug_set_output_file_is_inherited_by_programs \
  lib/debug_config/debug_config.cpp debug_controls_test \
  'FILE* stream = std::fopen(file_path, "ae");  // e: close-on-exec' \
  'FILE* stream = std::fopen(file_path, "a");  // e: close-on-exec'

mutant shutdown_removes_a_socket_file_that_is_no_longer_its_own \
  lib/control_server/control_server_unix.cpp control_server_test \
  '      static_cast<uint64_t>(st.st_ino) == server->unix_file_ino) {' \
  '      true) {'

mutant ticks_read_from_the_wall_clock \
  lib/u_async/u_async.cpp u_async_test \
  $'  timespec ts{};\n  clock_gettime(CLOCK_MONOTONIC, &ts);\n  return static_cast<uint64_t>(ts.tv_sec) * static_cast<uint64_t>(kTicksPerSecond)' \
  $'  timespec ts{};\n  clock_gettime(CLOCK_REALTIME, &ts);\n  return static_cast<uint64_t>(ts.tv_sec) * static_cast<uint64_t>(kTicksPerSecond)'

mutant unfreed_report_lists_blocks_without_checking_their_guards \
  lib/mem/mem.cpp mem_test \
  '    u_check(user_of(base), "unfreed_check", "u_report_unfreed_blocks");' \
  ''

mutant copy_if_live_without_its_size_guard \
  lib/mem/mem.cpp mem_test \
  'if (slot == nullptr || load_u32(slot->base + kSizeOffset) < offset + length) return false;' \
  'if (slot == nullptr) return false;'

mutant dump_shows_a_blank_as_a_dot \
  lib/mem/mem.cpp mem_test \
  'std::putchar(mem[i] >= 32 && mem[i] <= 126 ? mem[i] : '"'.'"');' \
  'std::putchar(mem[i] > 32 && mem[i] <= 126 ? mem[i] : '"'.'"');'

mutant dump_pads_a_short_row_by_two_blanks_a_byte \
  lib/mem/mem.cpp mem_test \
  '        std::printf("   ");' \
  '        std::printf("  ");'

mutant message_begun_in_the_completing_read_keeps_the_old_deadline_start \
  lib/control_server/control_server_dispatch.cpp control_server_test \
  'if (dropped_any && client->recv_len != 0) client->partial_since_tb = get_time_tb();' \
  '(void)dropped_any;'

mutant category_slot_hides_what_the_global_level_passes \
  lib/debug_config/debug_config.cpp debug_config_test \
  'const debug_level_t effective = admits(own, g_debug_config.level) ? own : g_debug_config.level;' \
  'const debug_level_t effective = own != DEBUG_LEVEL_NONE ? own : g_debug_config.level;'

mutant link_table_columns_run_together \
  tools/veltmon/render.cpp render_test \
  "std::string out(text.size() < width ? width - text.size() : 1, ' ');" \
  "std::string out(text.size() < width ? width - text.size() : 0, ' ');"

mutant display_name_lets_del_reach_the_terminal \
  tools/veltmon/render.cpp render_test \
  'cp < 0x20 || cp == 0x7F ||' \
  'cp < 0x20 ||'

mutant show_json_swaps_rtt_avg_10_and_rtt_avg_100 \
  tools/veltmon/render.cpp render_test \
  $'{"rtt_avg_10", m.velt.rtt_avg_10},\n          {"rtt_avg_100", m.velt.rtt_avg_100},' \
  $'{"rtt_avg_10", m.velt.rtt_avg_100},\n          {"rtt_avg_100", m.velt.rtt_avg_10},'

mutant show_json_swaps_rtt_avg_10_and_rtt_avg_100_end_to_end \
  tools/veltmon/render.cpp veltmon_cli_test \
  $'{"rtt_avg_10", m.velt.rtt_avg_10},\n          {"rtt_avg_100", m.velt.rtt_avg_100},' \
  $'{"rtt_avg_10", m.velt.rtt_avg_100},\n          {"rtt_avg_100", m.velt.rtt_avg_10},'

mutant lagbox_walks_its_rules_last_first \
  tools/lagbox/forwarder.cpp lagbox_impair_test \
  'for (int i = 0; i < w.rule_count; ++i) {' \
  'for (int i = w.rule_count - 1; i >= 0; --i) {'

mutant lagbox_delay_never_reaches_the_rule_maximum \
  tools/lagbox/forwarder.cpp lagbox_impair_test \
  'delay_ms += draw_int(&run) % (rule->max_delay_ms - rule->min_delay_ms + 1);' \
  'delay_ms += draw_int(&run) % (rule->max_delay_ms - rule->min_delay_ms);'

mutant lagbox_loop_waits_ten_times_too_long \
  tools/lagbox/lagbox_loop.cpp lagbox_clock_test \
  '  uint64_t ms = entry.expiration - now;' \
  '  uint64_t ms = (entry.expiration - now) * 10;'

mutant lagbox_deadlines_on_the_wall_clock \
  tools/lagbox/lagbox_loop.cpp lagbox_clock_test \
  '  clock_gettime(CLOCK_MONOTONIC, &ts);' \
  '  clock_gettime(CLOCK_REALTIME, &ts);'

mutant lagbox_endpoint_socket_inherited_by_exec \
  tools/lagbox/forwarder.cpp lagbox_clock_test \
  $'socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);\n  if (fd < 0) {\n    perror("socket");' \
  $'socket(family, SOCK_DGRAM, 0);\n  if (fd < 0) {\n    perror("socket");'

# ---- The run ---------------------------------------------------------------------------------

selected=()
for i in "${!names[@]}"; do
  [[ -z $pattern || ${names[$i]} == *"$pattern"* ]] && selected+=("$i")
done
[ ${#selected[@]} -eq 0 ] && { echo "no mutant matches '$pattern'" >&2; exit 1; }

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/src" "$scratch/run"
# The working tree as it is (tracked and new files, not the ignored build trees).
git ls-files -co --exclude-standard -z |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  xargs -0 cp --parents -t "$scratch/src"
echo "scratch copy: $scratch/src"
cmake -S "$scratch/src" -B "$scratch/build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DHALDO_BUILD_BENCHMARKS=OFF >"$scratch/configure.log" 2>&1 ||
  { cat "$scratch/configure.log"; exit 2; }

# run_suite SUITE LOG: builds and runs it; prints the outcome word.
run_suite() {
  local suite=$1 log=$2 binary status
  if ! cmake --build "$scratch/build" --target "$suite" -j "$jobs" >"$log" 2>&1; then
    echo build
    return
  fi
  binary=$(find "$scratch/build/tests" -type f -name "$suite" -perm -u+x | head -n 1)
  (cd "$scratch/run" && GTEST_DEATH_TEST_STYLE=threadsafe timeout -k 10 "$limit" "$binary" \
    --gtest_brief=1 >>"$log" 2>&1)
  status=$?
  if [ $status -eq 0 ]; then
    echo passed
  elif [ $status -eq 124 ] || [ $status -eq 137 ]; then
    echo hung
  else
    echo failed
  fi
}

# Every suite must pass as the tree is, or no mutant can be judged.
declare -A baseline_done=()
for i in "${selected[@]}"; do
  suite=${suites[$i]}
  [ -n "${baseline_done[$suite]:-}" ] && continue
  baseline_done[$suite]=1
  echo "baseline: building and running $suite"
  outcome=$(run_suite "$suite" "$scratch/baseline-$suite.log")
  if [ "$outcome" != passed ]; then
    tail -n 40 "$scratch/baseline-$suite.log"
    echo "baseline: $suite $outcome without any mutant; nothing can be judged" >&2
    exit 2
  fi
done

killed=0 findings=0
for i in "${selected[@]}"; do
  name=${names[$i]} file=${files[$i]} suite=${suites[$i]}
  target="$scratch/src/$file"
  log="$scratch/$name.log"
  cp -p "$target" "$scratch/original"
  if ! python3 - "$target" "${originals[$i]}" "${replacements[$i]}" >"$log" 2>&1 <<'EOF'; then
import sys
path, original, replacement = sys.argv[1:4]
text = open(path, encoding="utf-8").read()
found = text.count(original)
if found != 1:
    print(f"the original text is found {found} times in the file, not once")
    sys.exit(1)
open(path, "w", encoding="utf-8").write(text.replace(original, replacement))
EOF
    printf '%-12s %s (%s: %s)\n' "NOT APPLIED" "$name" "$file" "$(cat "$log")"
    findings=$((findings + 1))
    continue
  fi
  outcome=$(run_suite "$suite" "$log")
  cp "$scratch/original" "$target"  # a newer time stamp: the next build compiles it again
  case $outcome in
    failed)
      failing=$(grep -o '^\[  FAILED  \] [^ ,]*' "$log" | sed 's/^\[  FAILED  \] //' |
        grep -v '^[0-9]*$' | sort -u)
      by=$(head -n 3 <<<"$failing" | paste -sd ' ')
      printf '%-12s %s (%s, %s failed: %s%s)\n' killed "$name" "$suite" \
        "$(grep -c . <<<"$failing")" "$by" "$([ "$(grep -c . <<<"$failing")" -gt 3 ] && echo ' ...')"
      killed=$((killed + 1))
      ;;
    passed)
      printf '%-12s %s (%s passed with it)\n' SURVIVED "$name" "$suite"
      findings=$((findings + 1))
      ;;
    hung)
      printf '%-12s %s (%s stopped by the %s s limit)\n' HUNG "$name" "$suite" "$limit"
      findings=$((findings + 1))
      ;;
    build)
      printf '%-12s %s (%s)\n' "NO BUILD" "$name" "$(grep -m 1 'error' "$log")"
      findings=$((findings + 1))
      ;;
  esac
done
echo "${#selected[@]} mutants: $killed killed, $findings not killed"
[ "$findings" -eq 0 ]
