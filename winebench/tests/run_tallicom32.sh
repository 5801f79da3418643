#!/usr/bin/env bash
# tallicom's shipped 32-bit image under 32-bit Wine: tallicom.sys from the x86 Windows tree (or the image
# given in WINEBENCH_TALLICOM_IMAGE, such as dist/tallicom.sys) on the bench bus's handset in a 32-bit
# prefix, bound to our framework stand-in's x86 image as the framework loader (wdfldr.sys). Two runs of
# the x86 station program, each after a cold start of the prefix:
#   1. the handset's end of the bus is a host pty that sends back what it gets: load, bind, device add,
#      USB configuration, the port's name and map entry, the opens, the comm calls and data both ways
#      (bench_station.exe COM7 1000 --split, under Wine's server trace);
#   2. the handset's end is joined back to back (pty_pair) with the pty the real testagent serves as its
#      /dev/ttyS1 on a simulated handset: a station session (boot frame, answer, enable, three tests).
#
# usage: run_tallicom32.sh <repository root> <work directory> <x86 Windows tree> <required checks>
#                          <pty_echo tool> <pty_pair tool> <testagent> <handset-sim>
#   required checks: a ;-separated subset of load, bind, add, usb, port, open, serial, data, session.
# Prints one PASS/FAIL/GAP line per check; only the required ones decide. Exit 0: no required check
# failed; 1: one did (or the bench could not be set up); 77: skipped (no 32-bit Wine, no x86 tree, or
# Wine cannot start).
set -uo pipefail

root=${1:?repository root}
work=${2:?work directory}
tree=${3:-}
required=${4:-load;bind;add;usb;port;open;serial;data;session}
pty_echo=${5:?pty_echo tool}
pty_pair=${6:?pty_pair tool}
agent=${7:?testagent}
handset_sim=${8:?handset-sim}
tests=${WINEBENCH_SESSION_TESTS:-00,04,0D}
bytes=1000

# shellcheck source=bench_common.sh
. "$(dirname "$0")/bench_common.sh"
# shellcheck source=tallicom32_prefix.sh
. "$(dirname "$0")/tallicom32_prefix.sh"
command -v wine >/dev/null 2>&1 || skip "wine is not installed (Debian packages: wine wine64 wine32:i386)"
[ -x /usr/lib/wine/wine ] || skip "32-bit Wine is not installed (Debian package wine32:i386)"
[ -n "$tree" ] || skip "no x86 Windows tree (mingw-w64 is not installed or the cross trees are off)"
port=$tallicom32_port

rm -rf "$work"
mkdir -p "$work"
tallicom32_stage "$root" "$tree" "$work/stage" "${WINEBENCH_TALLICOM_IMAGE:-}" || die "staging failed"
bench_temp winebench32

# ---- run 1: the port against a host pty that echoes ----
"$pty_echo" "$work/port-pty" 200 >"$work/port-pty.out" 2>&1 &
bench_pids+=($!)
bench_wait_link "$work/port-pty" "the echoing pty" "$work/port-pty.out"
tallicom32_prefix "$work/stage" "$work" "$work/port-pty"
rc=$?
[ $rc -eq 77 ] && skip "32-bit Wine cannot make a prefix here (log in $work/wineboot32.log)"
[ $rc -eq 0 ] || die "the 32-bit prefix could not be made (logs in $work)"
sed 's/^/install: /' "$work/install32.out"

# The cold start happens inside this run, so the traces cover the drivers' loading too.
(cd "$WINEPREFIX/drive_c/bench" &&
    WINEDEBUG=+server,+ntoskrnl,+plugplay,+debugstr timeout 120 wine bench_station.exe --wait 60000 "$port" "$bytes" --split) \
    >"$work/station.out" 2>"$work/station.trace"
station_rc=$?
sed -i 's/\r$//' "$work/station.out"
sed 's/^/station: /' "$work/station.out"
wineserver -k
wineserver -w
sed 's/^/port pty: /' "$work/port-pty.out"
buslog=$work/benchusb.log
cp "$WINEPREFIX/drive_c/windows/benchusb.log" "$buslog" 2>/dev/null
[ -f "$buslog" ] && sed 's/^/bus: /' "$buslog"
grep -a 'WDF VERIFIER' "$work/station.trace" | sed 's/^.*WDF VERIFIER/framework: WDF VERIFIER/'

# ---- run 2: the port against the real agent on a simulated handset ----
bench_handset "$work" "$pty_pair" "$handset_sim"
TESTAGENT_ROOT="$work/handset" "$agent" >"$work/agent.out" 2>&1 &
bench_pids+=($!)
bench_host_path "$work/handset-tty"
wineserver -k
wineserver -w
(cd "$WINEPREFIX/drive_c/bench" && timeout 120 wine bench_station.exe --wait 60000 "$port" --session "$tests") \
    >"$work/session.out" 2>"$work/session.err"
session_rc=$?
sed -i 's/\r$//' "$work/session.out"
sed 's/^/session: /' "$work/session.out"
wineserver -k

# ---- the checks ----
trace=$work/station.trace
seen() { grep -aqE "$1" "$trace"; }

if seen 'ldr_notify_callback loading L"wdfldr.sys"' && seen 'ldr_notify_callback loading L"tallicom.sys"'; then
    result load PASS "the 32-bit driver host loaded tallicom.sys with its import wdfldr.sys (our framework image)"
else
    result load FAIL "the driver host did not load tallicom.sys and wdfldr.sys ($(grep -a -m1 'unimplemented function\|load_driver failed' "$trace"))"
fi
# After DriverEntry the driver host lists the driver object: WdfDriverCreate puts the framework's
# dispatch routines there (for create, close, Plug and Play, power and the rest: several routines,
# where a driver that installed none has the host's one default in every slot) and the binding's
# unload routine.
host_thread=$(grep -a -m1 'init_driver init done for L"tallicom"' "$trace" | cut -d: -f1)
driver_object=$(grep -a -A60 'init_driver init done for L"tallicom"' "$trace" | grep -a "^${host_thread:-none}:trace:ntoskrnl:init_driver - ")
routines=$(sed -n 's/.*MajorFunction\[[0-9]*\] = //p' <<<"$driver_object" | sort -u | wc -l)
unload_routine=$(sed -n 's/.*DriverUnload = //p' <<<"$driver_object" | head -1)
if [ -z "$driver_object" ]; then
    result bind FAIL "DriverEntry of tallicom did not succeed ($(grep -a -m1 'init_driver.*tallicom' "$trace"))"
elif [ "$routines" -lt 2 ] || [ -z "$unload_routine" ] || [ "$unload_routine" = 00000000 ]; then
    result bind FAIL "DriverEntry returned success, but the framework's routines are not in the driver object ($routines distinct dispatch routine(s), unload $unload_routine)"
else
    result bind PASS "the bind through WdfVersionBind and DriverEntry (WdfDriverCreate) succeeded: $routines distinct framework dispatch routines and the binding's unload ($unload_routine) in the driver object"
fi
if seen 'IoCreateDevice \([0-9A-F]+, [0-9]+, L"\\\\Device\\\\UsbComm1", 27, 0, 1,' &&
    seen 'IoCreateSymbolicLink L"\\\\DosDevices\\\\'"$port"'" -> L"\\\\Device\\\\UsbComm1"'; then
    result add PASS "device add: \\Device\\UsbComm1 created as an exclusive serial port device, \\DosDevices\\$port linked to it"
else
    result add FAIL "device add did not create \\Device\\UsbComm1 and its link \\DosDevices\\$port"
fi

# USB configuration: the framework read both descriptors through the bus and selected configuration 1
# (the bus sees SET_CONFIGURATION), and with the default settings no class request was sent.
if grep -q '^control type=80 request=06 value=0100 ' "$buslog" 2>/dev/null &&
    grep -q '^control type=80 request=06 value=0200 ' "$buslog" &&
    grep -q '^control type=00 request=09 value=0001 ' "$buslog" && ! grep -q '^control type=21' "$buslog"; then
    result usb PASS "the device and configuration descriptors were read and configuration 1 selected through the bench's bus; no class request sent"
else
    result usb FAIL "USB configuration: $(grep -c '^control' "$buslog" 2>/dev/null) control requests seen by the bus (log in $buslog)"
fi

if grep -q "^SERIALCOMM: \\\\Device\\\\UsbComm1=${port}$" "$work/station.out"; then
    result port PASS "the port's map entry SERIALCOMM \\Device\\UsbComm1=$port, read from the running system"
else
    result port FAIL "no SERIALCOMM entry \\Device\\UsbComm1=$port"
fi

# The driver's own answer to each open, from the server trace (under Wine the caller gets a handle
# before the driver answers): settings handle, data handle, and a second open while the data handle
# is open.
driver_creates=$(awk '
    /get_next_device_request\(\) = 0 \{ params=\{CREATE,access=c0100080/ {
        if (match($0, /next=[0-9a-f]+/)) { h = substr($0, RSTART + 5, RLENGTH - 5); n++; open_of[h] = n }
        next
    }
    /get_next_device_request\( .*prev=[0-9a-f]+, status=/ || /set_irp_result\( handle=[0-9a-f]+, status=/ {
        if (!match($0, /(prev|handle)=[0-9a-f]+/)) next
        h = substr($0, RSTART, RLENGTH); sub(/^[a-z]+=/, "", h)
        if (!(h in open_of)) next
        st = ""
        if (match($0, /iosb_status=[0-9a-f]+/)) st = substr($0, RSTART + 12, RLENGTH - 12)
        if ((st == "" || st == "00000103") && match($0, / status=[0-9a-f]+/)) st = substr($0, RSTART + 8, RLENGTH - 8)
        if (st == "00000103") next
        result[open_of[h]] = st; delete open_of[h]
    }
    END { for (i = 1; i <= n && i <= 3; i++) printf "%s ", (i in result ? result[i] : "none") }' "$trace")
if ! grep -q '^CreateFile: ok synchronous' "$work/station.out"; then
    result open FAIL "CreateFile on \\\\.\\$port: $(grep '^CreateFile' "$work/station.out" | head -1) (station exit $station_rc)"
elif [ "$(grep -c '^CloseHandle: ok' "$work/station.out")" -lt 2 ]; then
    result open FAIL "the handles did not close: $(grep '^CloseHandle' "$work/station.out" | tr '\n' ' ')"
elif [ "$driver_creates" != "00000000 00000000 80000011 " ]; then
    result open FAIL "tallicom answered the opens with '$driver_creates', expected success, success, then STATUS_DEVICE_BUSY (80000011)"
else
    result open PASS "tallicom answered the three opens with $driver_creates(the second open while one is open refused as busy), and the handles closed"
fi
bench_judge_second_open "$work/station.out"

# The comm calls on the handle opened without overlapped I/O, against tallicom's answers: the port
# reports 2048 baud and zeroed line control after an open until an application sets them, and
# properties of a 131072-byte ring with total time-outs and a settable baud rate only.
expected_comm=$(cat <<'EOF'
GetCommState: ok baud=2048 bits=0 parity=0 stop=0
SetCommState: ok baud=57600 bits=7 parity=2 stop=2
GetCommState(after): ok baud=57600 bits=7 parity=2 stop=2
SetCommTimeouts: ok interval=100 read-total=2000 write-total=2000
GetCommTimeouts: ok 100 0 2000 0 2000
GetCommProperties: ok packet=64/2 service=1 max-tx=0 max-rx=131072 max-baud=10000000 provider-type=1 capabilities=00000040 settable=00000002 bauds=1007fffb data=0000 stop-parity=0000 tx-queue=0 rx-queue=131072
GetCommModemStatus: ok status=00000030
SetCommMask(settings): ok mask=EV_RXCHAR|EV_DSR
GetCommMask: ok mask=00000011
PurgeComm: ok
ClearCommError: ok errors=00000000 in-queue=0 out-queue=0
EOF
)
comm_differs=
while IFS= read -r want; do
    call=${want%%: *}
    got=$(awk -v c="$call: " 'index($0, c) == 1 { print; exit }' "$work/station.out")
    [ "$got" = "$want" ] || comm_differs="${comm_differs}${call}: '${got#*: }', expected '${want#*: }'; "
done <<<"$expected_comm"
if [ -z "$comm_differs" ]; then
    result serial PASS "$(wc -l <<<"$expected_comm") comm calls on the synchronous handle (state, time-outs, properties, modem status, mask, purge, errors) answered as tallicom specifies"
else
    result serial FAIL "comm calls: $comm_differs"
fi

frame_line=$(grep '^frame:' "$work/station.out" | head -1)
if [[ "$frame_line" =~ ^frame:\ sent=$bytes\ received=$bytes\ sum=([0-9a-f]{8})\ back=([0-9a-f]{8})$ ]] &&
    [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] && grep -q "^sum $bytes ${BASH_REMATCH[1]}$" "$work/port-pty.out"; then
    result data PASS "a $bytes-byte frame written on the synchronous handle reached the host pty intact (checksum ${BASH_REMATCH[1]}) and the bytes sent back were read intact"
else
    result data FAIL "frame exchange on the synchronous handle: '${frame_line:-no frame line}', host pty: $(grep '^sum' "$work/port-pty.out" | head -1)"
fi
if grep -q "^data: sent=$bytes received=$bytes intact=yes" "$work/station.out"; then
    result data PASS "$bytes bytes written and read back intact on an overlapped handle"
else
    result data FAIL "overlapped handle: $(grep '^data:\|^ReadFile\|^WriteFile' "$work/station.out" | tr '\n' ' ')"
fi

# The session: the agent's boot frame through tallicom, the station's answer and enable frame, then
# every test frame out and its reply back.
session_text="boot frame"
session_ok=yes
if ! grep -qE '^<- 7E.{12}FE01' "$work/session.out"; then
    session_ok=no
    session_text="no boot frame reached the station (agent log: $(tail -2 "$work/handset/log" 2>/dev/null | tr '\n' ' '))"
else
    for sub in ${tests//,/ }; do
        if ! grep -qE "^-> 7E.{12}46${sub}7E$" "$work/session.out" || ! grep -qE "^<- 7E.{12}46${sub}" "$work/session.out"; then
            session_ok=no
            session_text="test 0x$sub was not sent or not answered ($(grep -c '^ReadFile: failed' "$work/session.out") reads failed)"
            break
        fi
        session_text="$session_text, test 0x$sub"
    done
fi
if [ $session_ok = yes ] && [ $session_rc -eq 0 ]; then
    result session PASS "a station session with the real agent through tallicom.sys: $session_text answered"
else
    result session FAIL "session (station exit $session_rc): $session_text"
fi

bench_verdict
