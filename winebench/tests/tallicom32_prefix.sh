# A ready 32-bit Wine prefix with the shipped tallicom.sys on the bench bus's handset: source this
# file, then
#
#   tallicom32_stage <repository root> <x86 Windows tree> <stage directory> [<tallicom.sys>]
#       copies what the prefix needs into the stage directory: from the x86 tree the bench's bus
#       driver (benchusb.sys), our framework stand-in as the framework loader (wdfldr.sys), the
#       installer and the station program, and tallicom.sys (the tree's, or the one given, such as
#       dist/tallicom.sys); from the repository the bus INF and tallicom32-bench.inf.
#       Returns 1 with a message when a file is missing.
#   tallicom32_prefix <stage directory> <log directory> [<host path>]
#       makes a fresh 32-bit prefix (WINEARCH=win32) in a new folder under TMPDIR, exports
#       WINEPREFIX and WINEARCH for it, installs the bus device and tallicom on its handset
#       (USB\VID_3D5A&PID_0101, port COM7), and with a host path (a host file such as a pty) sends
#       the handset's bytes there instead of looping them back. The prefix's server is stopped at
#       the end: the next Wine program started in the prefix is a cold start, in which the drivers
#       load. Returns 77 when Wine cannot start, 1 when the installation fails; logs go to the log
#       directory (wineboot32.log, install32.out, install32.err).
#
# The caller sets TMPDIR to a folder it removes (Wine leaves its server sockets there) and stops
# the server with `wineserver -k` when done.

tallicom32_child_id='USB\VID_3D5A&PID_0101'
tallicom32_port=COM7

tallicom32_stage() {
    local root=$1 tree=$2 stage=$3 image=${4:-}
    mkdir -p "$stage" || return 1
    local built
    for built in winebench/benchusb.sys kmdf/wdfldr.sys winebench/bench_install.exe winebench/bench_station.exe; do
        cp "$tree/$built" "$stage/" || { echo "tallicom32: $built is missing from $tree"; return 1; }
    done
    [ -n "$image" ] || image=$tree/usbcomm/tallicom.sys
    cp "$image" "$stage/tallicom.sys" || { echo "tallicom32: no image $image"; return 1; }
    cp "$root/winebench/inf/benchusb.inf" "$root/winebench/inf/tallicom32-bench.inf" "$stage/" || return 1
}

tallicom32_prefix() {
    local stage=$1 logs=$2 host_path=${3:-}
    WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/tallicom32.XXXXXX") || return 1
    export WINEPREFIX WINEARCH=win32
    if ! timeout 120 wine wineboot -u >"$logs/wineboot32.log" 2>&1 ||
        [ ! -f "$WINEPREFIX/drive_c/windows/system32/ntoskrnl.exe" ] ||
        [ -d "$WINEPREFIX/drive_c/windows/syswow64" ]; then
        tail -5 "$logs/wineboot32.log"
        echo "tallicom32: no 32-bit Wine prefix (Debian package wine32:i386; log in $logs/wineboot32.log)"
        return 77
    fi
    wineserver -w
    cp -r "$stage" "$WINEPREFIX/drive_c/bench"
    (cd "$WINEPREFIX/drive_c/bench" &&
        timeout 120 wine bench_install.exe benchusb.inf tallicom32-bench.inf "$tallicom32_child_id") \
        >"$logs/install32.out" 2>"$logs/install32.err"
    local rc=$?
    sed -i 's/\r$//' "$logs/install32.out"
    if [ $rc -ne 0 ]; then
        echo "tallicom32: installation failed (exit $rc; $logs/install32.out)"
        return 1
    fi
    if [ -n "$host_path" ]; then
        wine reg add 'HKLM\System\CurrentControlSet\Services\benchusb' /v HostPath /t REG_SZ \
            /d "Z:${host_path//\//\\}" /f >/dev/null 2>&1
    fi
    wineserver -w
    # Wine starts a driver installed on a present device only at its next start.
    wineserver -k
    wineserver -w
}
