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
serial=WINEBENCH00000000001

# shellcheck source=bench_common.sh
. "$(dirname "$0")/bench_common.sh"
bench_need_wine "x86-64 Windows tree" "$windows_tree"
command -v python3 >/dev/null 2>&1 || skip "python3 is not installed (it reads the results back)"
[ -f "$windows_tree/tools/station/station.exe" ] ||
    skip "station.exe was not built (nlohmann-json3-dev missing for the Windows tree?)"

rm -rf "$work"
bench_stage "$windows_tree" "$work/stage" winebench/benchusb.sys vcom64/brevicom.sys winebench/bench_install.exe \
    tools/station/station.exe
cp "$root/winebench/inf/benchusb.inf" "$root/winebench/inf/brevicom.inf" "$work/stage/"
# A plan of several tests: two queries, two the agent judges, one the operator judges.
cat >"$work/stage/plan.json" <<'PLAN'
{
  "name": "winebench line check",
  "tests": ["version_info", "eeprom_cmd", {"test": "vibrator_cmd", "timeout_ms": 10000}, "lcd_cmd",
            "saved_flag_cmd"]
}
PLAN

bench_temp winebench-station

# ---- the handset: the agent on a simulated handset with a serial number, on one end of the pty pair ----
bench_handset "$work" "$pty_pair" "$handset_sim"
printf 'QVSN%s' "$serial" >"$work/handset/dev/block/mmcblk0p8"
TESTAGENT_ROOT="$work/handset" "$agent" >"$work/agent.out" 2>&1 &
bench_pids+=($!)

# ---- the station PC: bus driver with the handset, brevicom on it, the handset's end at the pty ----
WINEPREFIX=$(mktemp -d "$TMPDIR/prefix.XXXXXX")
export WINEPREFIX
bench_boot_prefix "$work/wineboot.log" "$work/stage"
bench_install install brevicom.inf
bench_host_path "$work/handset-tty"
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
