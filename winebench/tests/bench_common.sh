# shellcheck shell=bash
# What every script of the Wine bench does the same way: source this file, then
#
#   bench_need_wine <what the tree is> <tree>
#       skips the run (exit 77) without wine and wineserver, or when the tree is empty.
#   bench_stage <tree> <stage directory> <built file>...
#       copies each built file of the tree into the stage directory (which it makes); a missing one fails.
#   bench_temp <name>
#       quiets Wine, makes a temporary folder for the run and exports it as TMPDIR (Wine keeps each
#       server's socket in a folder of its own under TMPDIR and leaves it there when the server ends),
#       and sets the exit trap: every process in bench_pids is killed, the server of every prefix in
#       bench_prefixes and of WINEPREFIX is stopped, and the folder is removed (kept with WINEBENCH_KEEP).
#   bench_boot_prefix <log> <stage directory>
#       boots the prefix WINEPREFIX names (skipping the run when Wine cannot start) and copies the
#       stage directory to C:\bench in it.
#   bench_wait_link <link> <what> <its output>
#       waits up to five seconds for a helper's pty link to appear; fails when it does not.
#   bench_handset <work directory> <pty_pair tool> <handset-sim>
#       the handset's side of a session: a pty pair (handset-tty for the bus driver's host path,
#       agent-tty for the agent) and a simulated handset in <work>/handset whose /dev/ttyS1 is the
#       agent's end. The pair's process joins bench_pids.
#   bench_host_path <host file>
#       has the bench's bus driver send the handset's bytes to a host file (a pty) from its next load.
#   result <check group> <PASS|FAIL|GAP> <text>, bench_verdict
#       a check's line, counted as a failure when its group is one of the ;-separated $required ones;
#       bench_verdict ends the run with the count (exit 1 on a failed required check).
#   bench_judge_second_open <station output>
#       the open check of the station's second open while the port is held (ERROR_BUSY expected).
#   bench_install <log name> <port INF>
#       installs the bench's bus device and the port driver on its handset in the booted prefix; its
#       output goes to <work>/<log name>.out and .err (work is the caller's work directory).

bench_child_id='USB\VID_3D5A&PID_0101'
bench_pids=()
bench_prefixes=()

skip() {
    echo "SKIP: $*"
    exit 77
}
die() {
    echo "FAIL: $*"
    exit 1
}

bench_need_wine() {
    command -v wine >/dev/null 2>&1 || skip "wine is not installed (Debian packages: wine wine64)"
    command -v wineserver >/dev/null 2>&1 || skip "wineserver is not installed (Debian packages: wine wine64)"
    [ -n "$2" ] || skip "no $1 (mingw-w64 is not installed or the cross trees are off)"
}

bench_stage() {
    local tree=$1 stage=$2 built
    shift 2
    mkdir -p "$stage"
    for built in "$@"; do
        cp "$tree/$built" "$stage/" || die "$built is missing from $tree"
    done
}

bench_cleanup() {
    local pid prefix
    for pid in "${bench_pids[@]}"; do
        kill -9 "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    for prefix in "${bench_prefixes[@]}"; do WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1; done
    [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1
    if [ -n "${WINEBENCH_KEEP:-}" ]; then echo "kept: $bench_tmp"; else rm -rf "$bench_tmp"; fi
}

bench_temp() {
    export WINEDEBUG=${WINEBENCH_WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
    bench_tmp=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX") || die "no temporary folder"
    export TMPDIR=$bench_tmp
    trap bench_cleanup EXIT
}

bench_boot_prefix() {
    local log=$1 stage=$2
    if ! timeout 120 wine wineboot -u >"$log" 2>&1 || [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
        tail -5 "$log"
        skip "Wine cannot start on this machine (wineboot failed; log in $log)"
    fi
    wineserver -w
    cp -r "$stage" "$WINEPREFIX/drive_c/bench"
}

bench_wait_link() {
    local link=$1 what=$2 output=$3
    for _ in $(seq 1 50); do [ -L "$link" ] && return 0; sleep 0.1; done
    die "$what did not start ($(cat "$output"))"
}

bench_handset() {
    local work=$1 pty_pair=$2 handset_sim=$3
    "$pty_pair" "$work/handset-tty" "$work/agent-tty" 240 >"$work/pty-pair.out" 2>&1 &
    bench_pids+=($!)
    bench_wait_link "$work/agent-tty" "the pty pair" "$work/pty-pair.out"
    "$handset_sim" all-pass --root "$work/handset" --prepare >"$work/handset.out" 2>&1 ||
        die "the handset root could not be made: $(cat "$work/handset.out")"
    ln -sfn "$work/agent-tty" "$work/handset/dev/ttyS1"
}

bench_host_path() {
    wine reg add 'HKLM\System\CurrentControlSet\Services\benchusb' /v HostPath /t REG_SZ \
        /d "Z:${1//\//\\}" /f >/dev/null 2>&1
    wineserver -w
}

bench_install() {
    local name=$1 inf=$2
    (cd "$WINEPREFIX/drive_c/bench" && timeout 120 wine bench_install.exe benchusb.inf "$inf" "$bench_child_id") \
        >"$work/$name.out" 2>"$work/$name.err"
    local rc=$?
    sed -i 's/\r$//' "$work/$name.out"
    [ $rc -eq 0 ] || die "installation of $inf failed (exit $rc; logs in $work/$name.out and .err)"
}

failures=0
result() {
    local group=$1 verdict=$2 text=$3 decides=no
    case ";$required;" in *";$group;"*) decides=yes ;; esac
    echo "$verdict [$group$([ $decides = yes ] || echo ', not required')]: $text"
    if [ "$decides" = yes ] && [ "$verdict" = FAIL ]; then failures=$((failures + 1)); fi
}

bench_verdict() {
    if [ $failures -ne 0 ]; then
        echo "FAIL: $failures required check(s) failed (outputs in $work)"
        exit 1
    fi
    echo "required checks ($required): none failed; GAP lines above were not checkable on this Wine"
    exit 0
}

bench_judge_second_open() {
    if grep -q '^CreateFile(second): failed error=170$' "$1"; then
        result open PASS "the station saw the second open refused with ERROR_BUSY"
    elif grep -q '^CreateFile(second): ok' "$1"; then
        result open GAP "the station got a handle for the refused second open: this Wine completes CreateFile before the driver answers the create request (see DIFFERENCES.md, 1)"
    else
        result open FAIL "second open: $(grep '^CreateFile(second)' "$1")"
    fi
}
