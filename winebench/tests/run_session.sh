#!/usr/bin/env bash
# The whole system under Wine: the real brevicom.sys on the bench's bus driver, whose handset end is a
# host pty joined to the pty the real testagent serves as its /dev/ttyS1 (on a simulated handset), and
# the bench's Win32 station running a session through COM7: boot frame, answer, enable, three tests.
# Two sessions, each with a fresh start of the agent: the first polls with reads that return at once,
# the second reads under ordinary time-outs, so that the driver's read timers expire all through it.
#
# usage: run_session.sh <repository root> <work directory> <x86-64 Windows tree> <pty_pair tool>
#                       <testagent> <handset-sim>
# Exit 0: in both sessions the boot frame came through brevicom, the station answered it, enabled the
# tests and every test answered; 1: not so; 77: skipped (Wine or the cross-compiler is missing, or Wine cannot start).
set -uo pipefail

root=${1:?repository root}
work=${2:?work directory}
windows_tree=${3:-}
pty_pair=${4:?pty_pair tool}
agent=${5:?testagent}
handset_sim=${6:?handset-sim}

port=COM7
tests=${WINEBENCH_SESSION_TESTS:-00,04,0D}

# shellcheck source=bench_common.sh
. "$(dirname "$0")/bench_common.sh"
bench_need_wine "x86-64 Windows tree" "$windows_tree"

rm -rf "$work"
bench_stage "$windows_tree" "$work/stage" winebench/benchusb.sys vcom64/brevicom.sys winebench/bench_install.exe \
    winebench/bench_station.exe
cp "$root/winebench/inf/benchusb.inf" "$root/winebench/inf/brevicom.inf" "$work/stage/"
bench_temp winebench-session

# ---- the handset: the agent on a simulated handset, its serial device one end of the pty pair ----
bench_handset "$work" "$pty_pair" "$handset_sim"
agent_pid=
start_agent() {
    TESTAGENT_ROOT="$work/handset" "$agent" >>"$work/agent.out" 2>&1 &
    agent_pid=$!
    bench_pids+=("$agent_pid")
}
start_agent

# ---- the station PC: bus driver with the handset, brevicom on it, the handset's end at the pty ----
WINEPREFIX=$(mktemp -d "$TMPDIR/prefix.XXXXXX")
export WINEPREFIX
bench_boot_prefix "$work/wineboot.log" "$work/stage"
bench_install install brevicom.inf
bench_host_path "$work/handset-tty"
# A cold start: the drivers load as Plug and Play finds the bus device and the handset.
wineserver -k
sleep 1

# One session: the station's mode (--session or --session-timed), then the checks of its output.
run_session() {
    local mode=$1 out="$work/station$1.out"
    (cd "$WINEPREFIX/drive_c/bench" && timeout 120 wine bench_station.exe --wait 60000 "$port" "$mode" "$tests") \
        >"$out" 2>"$work/station$mode.err"
    local station_rc=$?
    sed -i 's/\r$//' "$out"
    sed "s/^/station $mode: /" "$out"

    # Frames as the station prints them: "-> " sent, "<- " received, hex; main and sub cmd are bytes 7 and 8.
    local boot answered n=0
    boot=$(grep -cE '^<- 7E.{12}FE01' "$out")
    answered=$(sed -n 's/^session: tests=[0-9]* answered=\([0-9]*\)$/\1/p' "$out")
    [ "$boot" -ge 1 ] || die "$mode: no boot frame reached the station through brevicom (outputs in $work)"
    # Every test frame goes out and every test answers. Reads failing with ERROR_ACCESS_DENIED (5) mean
    # that the driver host ended under the port (see DIFFERENCES.md).
    for sub in ${tests//,/ }; do
        n=$((n + 1))
        grep -qE "^-> 7E.{12}46${sub}7E$" "$out" ||
            die "$mode: the station did not send test 0x$sub (station exit $station_rc; outputs in $work)"
        grep -qE "^<- 7E.{12}46${sub}" "$out" ||
            die "$mode: no reply to test 0x$sub (station exit $station_rc; $(grep -c '^ReadFile: failed' "$out") reads failed; agent log: $(tail -3 "$work/handset/log" 2>/dev/null))"
        echo "PASS: $mode: test 0x$sub answered through brevicom.sys under Wine"
    done
    [ "$station_rc" -eq 0 ] || die "$mode: the station ended with $station_rc (outputs in $work)"
    echo "session $mode: ${answered:-0} of $n tests answered; boot frame, answer and enable through brevicom.sys under Wine"
}

run_session --session
# The agent sends its boot frame when it starts: a fresh one for the second session.
kill -9 "$agent_pid" 2>/dev/null
wait "$agent_pid" 2>/dev/null
start_agent
run_session --session-timed
wineserver -k
exit 0
