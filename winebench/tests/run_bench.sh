#!/usr/bin/env bash
# The Wine bench: takes the real images and the Win32 programs from the x86-64 Windows tree,
# creates a fresh prefix in a temporary folder, installs the bus and port drivers, runs the station
# program and judges what the drivers and the station reported.
#
# usage: run_bench.sh <repository root> <work directory> <x86-64 Windows tree> <required checks>
#                     <pty_echo tool> [<standin_run tool>]
#   x86-64 Windows tree: the build tree configured with cmake/x86_64-w64-mingw32.cmake (the host
#   build makes it as kernel-x86_64); empty when there is none, which skips the bench.
#   required checks: a ;-separated subset of bus, load, open, usb, serial, pnp, data (see CMakeLists.txt). Every
#   check runs and prints PASS, FAIL or GAP (the check cannot be made on this Wine; why is
#   printed); only the required ones decide the result.
#   standin_run tool: runs the station's scenario on our kernel stand-in; the driver's answers to
#   the opens and the channel-switch requests are compared with it (without it, with the values
#   the stand-in gave when this was written).
# The station's run is traced with Wine's server channel: it shows the driver's own answer to
# every request, which Wine does not always pass on to the caller.
# Exit 0: every required check passed; 1: one failed (or the bench could not be built or
# installed); 77: skipped, Wine or the cross-compiler is not there or Wine cannot start.
set -uo pipefail

root=${1:?repository root}
work=${2:?work directory}
windows_tree=${3:-}
required=${4:-bus;load;open;usb;serial;pnp}
pty_echo=${5:?pty_echo tool}
standin_tool=${6:-}

port=COM7
bytes=1000

# shellcheck source=bench_common.sh
. "$(dirname "$0")/bench_common.sh"
bench_need_wine "x86-64 Windows tree" "$windows_tree"

# ---- the images and programs, as the Windows tree built them ----
rm -rf "$work"
bench_stage "$windows_tree" "$work/stage" winebench/benchusb.sys winebench/usbprobe.sys vcom64/brevicom.sys \
    winebench/bench_install.exe winebench/bench_station.exe
cp "$root/winebench/inf/benchusb.inf" "$root/winebench/inf/brevicom.inf" "$root/winebench/inf/usbprobe.inf" \
    "$work/stage/"

# ---- fresh prefixes, all in the bench's one temporary folder ----
bench_temp winebench

# new_prefix <name>: a booted prefix with the bench's files in C:\bench; sets WINEPREFIX.
new_prefix() {
    WINEPREFIX=$(mktemp -d "$TMPDIR/winebench-$1.XXXXXX")
    export WINEPREFIX
    bench_prefixes+=("$WINEPREFIX")
    bench_boot_prefix "$work/wineboot-$1.log" "$work/stage"
}

# install <port INF> <name>: the bus with the handset, and the given driver on the handset.
install() {
    bench_install "install-$2" "$1"
    sed "s/^/install ($2): /" "$work/install-$2.out"
}

# The echoing pty of a run: started before the run, stopped (and its totals written) after it.
echo_pid=
start_echo() {
    "$pty_echo" "$1" "$2" >"$3" 2>&1 &
    echo_pid=$!
    bench_pids=("$echo_pid")
    bench_wait_link "$1" "the echoing pty" "$3"
}
stop_echo() {
    kill "$echo_pid" 2>/dev/null
    wait "$echo_pid" 2>/dev/null
    bench_pids=()
}

# ---- the bus driver alone, judged by the probe ----
# probe_finishes: the probe runs its requests when its device starts; wait for its last line, then stop.
probe_finishes() {
    for _ in $(seq 1 100); do
        grep -q '^probe: done' "$WINEPREFIX/drive_c/windows/usbprobe.log" 2>/dev/null && break
        sleep 0.2
    done
    sleep 1
    wineserver -k
}
new_prefix probe
install usbprobe.inf probe
# Wine starts a driver installed on a present device only at the next start (DIFFERENCES.md).
wineserver -k
sleep 1
wine cmd /c exit >/dev/null 2>&1
probe_finishes
probelog="$work/usbprobe.log"
probebus="$work/benchusb-probe.log"
cp "$WINEPREFIX/drive_c/windows/usbprobe.log" "$probelog" 2>/dev/null
cp "$WINEPREFIX/drive_c/windows/benchusb.log" "$probebus" 2>/dev/null
[ -f "$probelog" ] && sed 's/^/probe: /' "$probelog"
[ -f "$probebus" ] && sed 's/^/probe bus: /' "$probebus"

# Again with the handset's bytes going to a host pty that sends them back: the bus driver's
# HostPath, read at its load, names the pty through Wine's Z: drive.
link="$work/handset-pty"
start_echo "$link" 120 "$work/pty-echo.out"
bench_host_path "$link"
rm -f "$WINEPREFIX/drive_c/windows/usbprobe.log" "$WINEPREFIX/drive_c/windows/benchusb.log"
wine cmd /c exit >/dev/null 2>&1 # a cold start: the bus driver loads with the bridge, the probe runs again
probe_finishes
stop_echo
bridgelog="$work/usbprobe-bridged.log"
bridgebus="$work/benchusb-bridged.log"
cp "$WINEPREFIX/drive_c/windows/usbprobe.log" "$bridgelog" 2>/dev/null
cp "$WINEPREFIX/drive_c/windows/benchusb.log" "$bridgebus" 2>/dev/null
[ -f "$bridgelog" ] && sed 's/^/probe through the pty: /' "$bridgelog"
[ -f "$bridgebus" ] && sed 's/^/probe bus through the pty: /' "$bridgebus"
sed 's/^/host pty: /' "$work/pty-echo.out"

# ---- brevicom ----
new_prefix port
prefix=$WINEPREFIX
install brevicom.inf port
# The handset's end of the link is a host pty that sends back what it gets, as the handset's
# agent answers on its serial device: the station's bytes leave Wine, and what comes back was
# sent into the pty by a host program.
port_link="$work/port-pty"
start_echo "$port_link" 200 "$work/port-pty.out"
bench_host_path "$port_link"
# A cold start, as a station PC boots: the drivers load as Plug and Play finds the root device
# and the handset at start-up (Wine starts a driver installed on a present device only then),
# and the station's run below sees the drivers' loading too.
wineserver -k
sleep 1

# ---- the station ----
# The cold start happens inside this run, so the trace also covers the drivers' loading.
# Wine starts the drivers in the background of the station's own start: it waits for the port's map entry first.
(cd "$prefix/drive_c/bench" && WINEDEBUG=+server timeout 120 wine bench_station.exe --wait 60000 "$port" "$bytes" --split) \
    >"$work/station.out" 2>"$work/station.trace"
station_rc=$?
# Console output of Windows programs ends its lines with CR LF.
sed -i 's/\r$//' "$work/station.out"
sed 's/^/station: /' "$work/station.out"
# Let the drivers finish the close.
sleep 1
# Let the bus log what it saw before Wine stops.
sleep 1
wineserver -k
sleep 1
stop_echo
sed 's/^/port pty: /' "$work/port-pty.out"

# ---- removal, in a prefix of its own ----
# Under Wine a refused open still gets a close (see DIFFERENCES.md), which unbalances the
# driver's accounting of handles; removal is therefore judged after a clean open and close.
buslog_port="$prefix/drive_c/windows/benchusb.log"
new_prefix removal
install brevicom.inf removal
wineserver -k
sleep 1
# This run starts the driver hosts, so its Plug and Play trace covers the removal below.
(cd "$WINEPREFIX/drive_c/bench" && WINEDEBUG=+plugplay timeout 90 wine bench_station.exe --wait 60000 "$port" --open-only) \
    >"$work/before-removal.out" 2>"$work/removal.trace"
# Removal, as uninstalling the bus device does it: the handset's stack goes, brevicom's removal
# takes the port's names away, the bus stops.
(cd "$WINEPREFIX/drive_c/bench" && timeout 60 wine bench_install.exe --remove) >"$work/remove.out" 2>&1
remove_rc=$?
for _ in $(seq 1 50); do
    grep -q '^bus: stop' "$WINEPREFIX/drive_c/windows/benchusb.log" 2>/dev/null && break
    sleep 0.2
done
# The port driver finishes its removal on its own threads: give it up to 10 s to let the port go.
for _ in $(seq 1 20); do
    (cd "$WINEPREFIX/drive_c/bench" && timeout 60 wine bench_station.exe "$port" --open-only) \
        >"$work/after-removal.out" 2>&1 || break
    sleep 0.5
done
sleep 1
wineserver -k
sed -i 's/\r$//' "$work/before-removal.out" "$work/remove.out" "$work/after-removal.out"
sed 's/^/before removal: /' "$work/before-removal.out"
sed 's/^/remove: /' "$work/remove.out"
sed 's/^/after removal: /' "$work/after-removal.out"
removal_bus="$work/benchusb-removal.log"
cp "$WINEPREFIX/drive_c/windows/benchusb.log" "$removal_bus" 2>/dev/null
[ -f "$removal_bus" ] && sed 's/^/removal bus: /' "$removal_bus"

# The driver's answer to each open of the port, in order: the server sees the create request
# handed to the driver ("params={CREATE,access=c0100080..." for a read-write open) under a
# handle, and later its status, either directly or, for a request the driver kept pending,
# through set_irp_result. The station opens three times; the driver host keeps tracing after the
# station has ended, so later opens (of other steps) are left out.
driver_creates=$(awk '
    /get_next_device_request\(\) = 0 \{ params=\{CREATE,access=c0100080/ {
        if (match($0, /next=[0-9a-f]+/)) { h = substr($0, RSTART + 5, RLENGTH - 5); n++; open_of[h] = n }
        next
    }
    /get_next_device_request\( .*prev=[0-9a-f]+, status=/ || /set_irp_result\( handle=[0-9a-f]+, status=/ {
        if (!match($0, /(prev|handle)=[0-9a-f]+/)) next
        h = substr($0, RSTART, RLENGTH); sub(/^[a-z]+=/, "", h)
        if (!(h in open_of)) next
        if (!match($0, /status=[0-9a-f]+/)) next
        st = substr($0, RSTART + 7, RLENGTH - 7)
        if (st == "00000103") next
        result[open_of[h]] = st; delete open_of[h]
    }
    END { for (i = 1; i <= n && i <= 3; i++) printf "%s ", (i in result ? result[i] : "none") }' "$work/station.trace")
echo "driver's answers to the opens on Wine: $driver_creates"
trace_open=$(grep -A1 'open_file_object( .*filename=L"\\\\SystemRoot\\\\system32\\\\drivers\\\\kxdiagtrace.log"' \
    "$work/station.trace" | grep -o 'open_file_object() = [A-Z_]*' | head -1)

if [ -n "$standin_tool" ]; then
    "$standin_tool" >"$work/standin.out" 2>&1 || die "the stand-in run failed: $(cat "$work/standin.out")"
    sed 's/^/stand-in: /' "$work/standin.out"
    standin_creates=$(grep '^create ' "$work/standin.out" | awk '{printf "%s ", $2}')
    standin_switches=$(grep -o 'control type=21 request=22 value=[0-9a-f]* index=[0-9a-f]*' "$work/standin.out" |
                       sed 's/.*value=\([0-9a-f]*\) index=\([0-9a-f]*\)/\1\/\2/' | tr '\n' ' ')
else
    standin_creates="00000000 00000000 80000011 "
    standin_switches="0000/0000 0201/0000 0100/0000 0201/0000 0100/0000 "
fi

buslog="$buslog_port"
trace="$prefix/drive_c/windows/system32/drivers/kxdiagtrace.log"
[ -f "$buslog" ] && sed 's/^/bus: /' "$buslog"
[ -f "$trace" ] && sed 's/^/trace: /' "$trace"

# ---- the checks ----

# The bus driver, as an independent driver on Wine sees it: every kind of request the port
# driver relies on, and the class requests recorded with the values sent.
probe_steps="device descriptor|configuration descriptor|select configuration|channel on|bulk out|bulk in|reset bulk in|channel off"
probe_ok=yes
IFS='|' read -ra steps <<<"$probe_steps"
for step in "${steps[@]}"; do
    grep -q "^probe: $step: ok" "$probelog" 2>/dev/null || { probe_ok=no; missing_step=$step; break; }
done
if [ $probe_ok = yes ] && grep -q '^probe: device descriptor: ok ids=3d5a:0101' "$probelog" &&
    grep -q '^probe: select configuration: ok bulk-pair' "$probelog" && grep -q '^probe: loop: intact' "$probelog" &&
    [ "$(grep -o 'control type=21 request=22 value=[0-9a-f]*' "$probebus" | sed 's/.*value=//' | tr '\n' ' ')" = "0201 0100 " ]; then
    result bus PASS "the bus served descriptors, configuration, class requests, a bulk loop and a pipe reset to the probe"
else
    result bus FAIL "the probe's requests were not all served (first missing or failed: ${missing_step:-see the probe log})"
fi

if grep -q '^bus: host bridge: status 00000000' "$bridgebus" 2>/dev/null &&
    grep -q '^probe: bulk out: ok' "$bridgelog" && grep -q '^probe: bulk in: ok' "$bridgelog" &&
    grep -q '^probe: loop: intact' "$bridgelog" && grep -q '^echoed 100$' "$work/pty-echo.out"; then
    result bus PASS "the handset's bytes went to the host pty and came back intact"
else
    result bus FAIL "the probe's block did not make the trip through the host pty (logs in $work)"
fi

# The port's map entry is written by the driver itself once its device has started; the map is
# volatile, so the station lists it while the drivers run.
if grep -Eq "^SERIALCOMM: \\\\Device\\\\KXVCOM_${port}_[0-9]+=${port}$" "$work/station.out"; then
    result load PASS "brevicom created its device and wrote the SERIALCOMM entry for $port"
else
    result load FAIL "no SERIALCOMM entry of brevicom for $port: the driver did not load or start"
fi
banner='[Velmora] USB Diag driver ---> built on Aug 21 2012 at 12:49:04'
if [ -f "$trace" ]; then
    if grep -Eq "^\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\] \[Velmora\] USB Diag driver ---> built on Aug 21 2012 at 12:49:04$" "$trace"; then
        result load PASS "trace banner written with its time stamp"
    else
        result load FAIL "trace file without the banner \"$banner\""
    fi
elif [[ "$trace_open" == *NOT_FOUND ]]; then
    result load GAP "brevicom opened its trace file as \\SystemRoot\\system32\\drivers\\kxdiagtrace.log and this Wine answered ${trace_open#*= }: it does not resolve \\SystemRoot in file names (see DIFFERENCES.md)"
else
    result load FAIL "no trace file, and brevicom was not seen opening it (${trace_open:-no open seen}): tracing is off or the driver did not load"
fi

if grep -q '^CreateFile: ok' "$work/station.out"; then
    result open PASS "CreateFile on \\\\.\\$port succeeded"
else
    result open FAIL "CreateFile on \\\\.\\$port: $(grep '^CreateFile' "$work/station.out" | head -1) (station exit $station_rc)"
fi
# The station's opens: settings handle, data handle, and a second one while the data handle is open.
if [ "$driver_creates" != "00000000 00000000 80000011 " ]; then
    result open FAIL "the driver answered the opens with '$driver_creates', expected success, success, then STATUS_DEVICE_BUSY (80000011)"
elif [ "$driver_creates" != "$standin_creates" ]; then
    result open FAIL "the driver answered the opens with '$driver_creates', on the stand-in with '$standin_creates'"
else
    result open PASS "the driver answered the opens with $driver_creates(as on the stand-in): the second open was refused as busy"
fi
bench_judge_second_open "$work/station.out"

# The channel switch: off at configuration, on at each open (bulk OUT 0x02 -> 0x0201), off at
# each close (bulk IN 0x81 -> 0x0100), compared with what the stand-in's bus recorded.
switches=$(grep -o 'control type=21 request=22 value=[0-9a-f]* index=[0-9a-f]*' "$buslog" 2>/dev/null |
           sed 's/.*value=\([0-9a-f]*\) index=\([0-9a-f]*\)/\1\/\2/' | tr '\n' ' ')
if [ "$switches" != "0000/0000 0201/0000 0100/0000 0201/0000 0100/0000 " ]; then
    result usb FAIL "channel-switch requests (value/index) '${switches}', expected off at configuration and on/off around each of the two handles: 0000 0201 0100 0201 0100, index 0"
elif [ "$switches" = "$standin_switches" ]; then
    result usb PASS "channel-switch requests (value/index) $switches(as on the stand-in)"
else
    result usb FAIL "channel-switch requests (value/index) '${switches}', on the stand-in '$standin_switches'"
fi

# The comm calls of the settings handle (opened without overlapped I/O): each answer as the
# station saw it under Wine, against the stand-in's answer to the same control requests.
comm_calls="GetCommState|SetCommState|GetCommState(after)|SetCommTimeouts|GetCommTimeouts|GetCommProperties|GetCommModemStatus|SetCommMask(settings)|GetCommMask|PurgeComm|ClearCommError"
if [ -n "$standin_tool" ]; then
    comm_differs=
    comm_failed=
    IFS='|' read -ra calls <<<"$comm_calls"
    for call in "${calls[@]}"; do
        on_wine=$(awk -v c="$call: " 'index($0, c) == 1 { print; exit }' "$work/station.out")
        on_standin=$(awk -v c="comm $call: " 'index($0, c) == 1 { print substr($0, 6); exit }' "$work/standin.out")
        if [[ "$on_wine" != "$call: ok"* ]]; then
            comm_failed="${comm_failed}${on_wine:-$call: no line}; "
        elif [ "$on_wine" != "$on_standin" ]; then
            comm_differs="${comm_differs}${call}: Wine '${on_wine#*: }', stand-in '${on_standin#*: }'; "
        fi
    done
    if [ -n "$comm_failed" ]; then
        result serial FAIL "comm calls on the synchronous handle failed under Wine: $comm_failed"
    elif [ -n "$comm_differs" ]; then
        result serial FAIL "comm calls answered otherwise than on the stand-in: $comm_differs"
    else
        result serial PASS "${#calls[@]} comm calls on the synchronous handle answered as on the stand-in (${comm_calls//|/, })"
    fi
else
    result serial GAP "no stand-in run to compare the comm calls with"
fi

# Removal: brevicom's names are gone with its device, and the bus stopped after its child.
# Removal requests the Plug and Play manager sent, one line per device.
removals=$(grep -c 'send_remove_device_irp Removing device .*, code 2\.' "$work/removal.trace")
if [ $remove_rc -ne 0 ] || ! grep -q '^bus: stop' "$removal_bus" 2>/dev/null ||
    ! grep -q '^CreateFile: ok' "$work/before-removal.out"; then
    result pnp FAIL "removal of the bus device (exit $remove_rc) or the bus's stop did not happen (logs in $work)"
elif [ "$removals" -lt 2 ]; then
    result pnp GAP "Wine removed only the bus device's own stack ($removals removal request(s)); brevicom's stack on the handset was never sent a removal (see DIFFERENCES.md)"
elif ! grep -q "^SERIALCOMM: .*=${port}$" "$work/after-removal.out" &&
    grep -q '^CreateFile: failed error=2$' "$work/after-removal.out"; then
    result pnp PASS "after removal the SERIALCOMM entry and \\\\.\\$port are gone and the bus stopped"
else
    result pnp FAIL "after removal: $(grep -c "=${port}$" "$work/after-removal.out") SERIALCOMM entries for $port left, open: $(grep '^CreateFile' "$work/after-removal.out")"
fi

# Data: on the handle opened without overlapped I/O a frame went out to the host pty, which
# received it whole (its checksum), and what the pty sent back arrived whole (the same checksum).
frame_line=$(grep '^frame:' "$work/station.out" | head -1)
frame_sum=$(sed -n 's/^frame: sent=[0-9]* received=[0-9]* sum=\([0-9a-f]*\) back=.*/\1/p' <<<"$frame_line")
if [[ "$frame_line" =~ ^frame:\ sent=$bytes\ received=$bytes\ sum=([0-9a-f]{8})\ back=([0-9a-f]{8})$ ]] &&
    [ "${BASH_REMATCH[1]}" = "${BASH_REMATCH[2]}" ] && grep -q "^sum $bytes $frame_sum$" "$work/port-pty.out"; then
    result data PASS "a $bytes-byte frame written on a synchronous handle reached the host pty intact (checksum $frame_sum) and the bytes the pty sent back were read intact"
elif [ -z "$frame_line" ]; then
    result data FAIL "no frame line from the station"
else
    result data FAIL "frame exchange: '$frame_line', host pty: $(grep '^sum' "$work/port-pty.out" | head -1 || echo 'nothing received')"
fi
if grep -q "^data: sent=$bytes received=$bytes intact=yes" "$work/station.out"; then
    result data PASS "$bytes bytes written and read back intact on the overlapped handle"
elif grep -qE '^ReadFile: (failed error=5|aborted)$' "$work/station.out" && grep -q '^CreateFile(data): ok' "$work/station.out"; then
    result data GAP "the overlapped handle's read was refused or aborted (ERROR_ACCESS_DENIED or ERROR_OPERATION_ABORTED: brevicom ended it with STATUS_DELETE_PENDING or STATUS_CANCELLED as it closed the settings handle): this Wine returns CreateFile before the driver has handled the previous handle's close and the new create (see DIFFERENCES.md)"
else
    result data FAIL "$(grep '^data:' "$work/station.out" || echo 'no data line from the station')"
fi

bench_verdict
