#!/usr/bin/env bash
# The Windows build of the station tool under Wine, the way a line runs it: the real brevicom.sys on the
# bench's bus driver, whose handset end is a host pty joined to the pty the real testagent serves as its
# /dev/ttyS1 on a simulated handset; station.exe runs a plan of several tests on COM7, writes its results,
# and the results are read back here and added to a history by the Linux build.
#
# usage: run_station.sh <repository root> <work directory> <x86-64 Windows tree> <pty_pair tool>
#                       <testagent> <handset-sim> <station (this machine's build)>
# Exit 0: the run passed through brevicom.sys and its JSON document, CSV line and JUnit file say so, test for
# test; 1: not so; 77: skipped (Wine or the cross-compiler is missing, or Wine cannot start).
set -uo pipefail

root=${1:?repository root}
work=${2:?work directory}
windows_tree=${3:-}
pty_pair=${4:?pty_pair tool}
agent=${5:?testagent}
handset_sim=${6:?handset-sim}
station=${7:?station}

port=COM7
child_id='USB\VID_3D5A&PID_0101'
serial=WINEBENCH00000000001

skip() { echo "SKIP: $*"; exit 77; }
die() { echo "FAIL: $*"; exit 1; }

command -v wine >/dev/null 2>&1 || skip "wine is not installed (Debian packages: wine wine64)"
command -v wineserver >/dev/null 2>&1 || skip "wineserver is not installed (Debian packages: wine wine64)"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (it reads the results back)"
[ -n "$windows_tree" ] || skip "no x86-64 Windows tree (mingw-w64 is not installed or the cross trees are off)"
[ -f "$windows_tree/tools/station/station.exe" ] ||
    skip "station.exe was not built (nlohmann-json3-dev missing for the Windows tree?)"

rm -rf "$work"
mkdir -p "$work/stage"
for built in winebench/benchusb.sys vcom64/brevicom.sys winebench/bench_install.exe tools/station/station.exe; do
    cp "$windows_tree/$built" "$work/stage/" || die "$built is missing from $windows_tree"
done
cp "$root/winebench/inf/benchusb.inf" "$root/winebench/inf/brevicom.inf" "$work/stage/"
# A plan of several tests: two queries, two the agent judges, one the operator judges.
cat >"$work/stage/plan.json" <<'PLAN'
{
  "name": "winebench line check",
  "tests": ["version_info", "eeprom_cmd", {"test": "vibrator_cmd", "timeout_ms": 10000}, "lcd_cmd",
            "saved_flag_cmd"]
}
PLAN

export WINEDEBUG=${WINEBENCH_WINEDEBUG:--all} WINEDLLOVERRIDES="mscoree,mshtml="
bench_tmp=$(mktemp -d "${TMPDIR:-/tmp}/winebench-station.XXXXXX") || die "no temporary folder"
export TMPDIR=$bench_tmp
pair_pid=
agent_pid=
cleanup() {
    [ -n "$agent_pid" ] && kill -9 "$agent_pid" 2>/dev/null
    [ -n "$pair_pid" ] && kill "$pair_pid" 2>/dev/null
    [ -n "${WINEPREFIX:-}" ] && wineserver -k >/dev/null 2>&1
    [ -n "${WINEBENCH_KEEP:-}" ] && echo "kept: $bench_tmp" || rm -rf "$bench_tmp"
}
trap cleanup EXIT

# ---- the handset: the agent on a simulated handset with a serial number, on one end of the pty pair ----
"$pty_pair" "$work/handset-tty" "$work/agent-tty" 240 >"$work/pty-pair.out" 2>&1 &
pair_pid=$!
for _ in $(seq 1 50); do [ -L "$work/agent-tty" ] && break; sleep 0.1; done
[ -L "$work/agent-tty" ] || die "the pty pair did not start ($(cat "$work/pty-pair.out"))"
"$handset_sim" all-pass --root "$work/handset" --prepare >"$work/handset.out" 2>&1 ||
    die "the handset root could not be made: $(cat "$work/handset.out")"
printf 'QVSN%s' "$serial" >"$work/handset/dev/block/mmcblk0p8"
ln -sfn "$work/agent-tty" "$work/handset/dev/ttyS1"
TESTAGENT_ROOT="$work/handset" "$agent" >"$work/agent.out" 2>&1 &
agent_pid=$!

# ---- the station PC: bus driver with the handset, brevicom on it, the handset's end at the pty ----
WINEPREFIX=$(mktemp -d "$TMPDIR/prefix.XXXXXX")
export WINEPREFIX
if ! timeout 120 wine wineboot -u >"$work/wineboot.log" 2>&1 || [ ! -d "$WINEPREFIX/drive_c/windows/system32" ]; then
    tail -5 "$work/wineboot.log"
    skip "Wine cannot start on this machine (wineboot failed; log in $work/wineboot.log)"
fi
wineserver -w
cp -r "$work/stage" "$WINEPREFIX/drive_c/bench"
(cd "$WINEPREFIX/drive_c/bench" && timeout 120 wine bench_install.exe benchusb.inf brevicom.inf "$child_id") \
    >"$work/install.out" 2>"$work/install.err" || die "installation failed (logs in $work)"
wine reg add 'HKLM\System\CurrentControlSet\Services\benchusb' /v HostPath /t REG_SZ \
    /d "Z:${work//\//\\}\\handset-tty" /f >/dev/null 2>&1
wineserver -w
wineserver -k
sleep 1

# The station's own ordinary read and write time-outs, as on a line. The port appears once Plug and Play
# has started the drivers: --open-wait.
(cd "$WINEPREFIX/drive_c/bench" && timeout 150 wine station.exe run --port "$port" --plan plan.json --assume pass \
    --station winebench --results 'C:\bench\results' --open-wait 60000 --boot-timeout 20000) \
    >"$work/station.out" 2>"$work/station.err"
station_rc=$?
sed -i 's/\r$//' "$work/station.out"
sed 's/^/station: /' "$work/station.out"
wineserver -k
results="$WINEPREFIX/drive_c/bench/results"
cp -r "$results" "$work/results" 2>/dev/null
[ "$station_rc" -eq 0 ] || die "station.exe ended with $station_rc (outputs in $work; $(tail -2 "$work/station.err"))"

# ---- the results, read back ----
checksum=$(sha256sum "$work/stage/plan.json" | cut -d' ' -f1)
python3 - "$work/results" "$port" "$serial" "$checksum" <<'CHECK' || die "the results do not hold the run (in $work/results)"
import csv, glob, json, sys
folder, port, serial, checksum = sys.argv[1:]
docs = glob.glob(folder + "/*.json")
assert len(docs) == 1, docs
d = json.load(open(docs[0]))
assert d["port"] == port and d["serial"] == serial and d["version"] == "K1.02.17", (d["port"], d["serial"], d["version"])
assert d["station"] == "winebench" and d["plan"]["sha256"] == checksum, d["plan"]
assert d["overall"] == "PASS", d["overall"]
expected = {"version_info": [0], "eeprom_cmd": [0], "vibrator_cmd": [6, 7, 2], "lcd_cmd": [0], "saved_flag_cmd": [0]}
assert [t["name"] for t in d["tests"]] == list(expected), [t["name"] for t in d["tests"]]
for t in d["tests"]:
    assert t["verdict"] == "PASS" and t["codes"] == expected[t["name"]], t
    assert all(f["sub"] == "0x%02X" % int(t["sub_cmd"], 16) or f["sub"] == "0x1E" for f in t["attempts"][0]["frames"]), t
assert d["tests"][2]["operator_answer"]["answer"] == "yes" and d["tests"][2]["operator_answer"]["source"] == "assumed"
rows = list(csv.DictReader(open(folder + "/summary.csv")))
assert len(rows) == 1 and rows[0]["serial"] == serial and rows[0]["overall"] == "PASS" and rows[0]["passed"] == "5", rows
junit = open(glob.glob(folder + "/junit-*.xml")[0]).read()
assert '<testsuite name="%s" tests="5" failures="0"' % serial in junit, junit
print("PASS: station.exe's JSON document, CSV line and JUnit file hold the run, test for test")
CHECK

# The Windows build keeps no history: the Linux build adds its results to one.
"$station" import "$work"/results/*.json --db "$work/history.db" >"$work/import.out" 2>&1 ||
    die "the Linux station could not import the results: $(cat "$work/import.out")"
history=$("$station" history --serial "$serial" --db "$work/history.db")
echo "$history" | grep -q "^handset $serial: 1 run$" && echo "$history" | grep -q "  PASS  station winebench  port $port  " ||
    die "the history does not show the run: $history"
echo "PASS: the run imported into the history: $(echo "$history" | tail -1)"
exit 0
