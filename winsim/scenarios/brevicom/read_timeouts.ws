# Reads that cannot be satisfied at once, under each kind of read time-out, timed from the
# request to its completion.
load brevicom
plug a cdc
open COM7
# Interval MAX, totals 0: an empty ring answers at once with nothing.
ioctl SET_TIMEOUTS in=FFFFFFFF00000000000000000000000000000000
read 10
# Interval and multiplier MAX, constant 100: the first bytes complete the read ...
ioctl SET_TIMEOUTS in=FFFFFFFFFFFFFFFF640000000000000000000000
read 10 &
device a send 414243
wait
# ... and without any, the constant ends it.
read 10
# A total of 10 ms per byte plus 100: 20 bytes wait 300 ms and keep the 5 that came.
ioctl SET_TIMEOUTS in=000000000A000000640000000000000000000000
read 20 &
device a send 3132333435
wait
# An interval of 100 ms: every chunk restarts it; 100 ms of silence ends the read.
ioctl SET_TIMEOUTS in=6400000000000000000000000000000000000000
device a send 6162636465
sleep 50
read 20 &
sleep 60
device a send 6667
sleep 60
device a send 6869
wait
# Interval 50 and a total of 2000 ms: from the first byte on only the interval counts.
ioctl SET_TIMEOUTS in=3200000064000000E80300000000000000000000
read 10 &
sleep 80
device a send 7A
wait
# Time-outs never set again: a read waits until it is cancelled, and keeps what it got.
ioctl SET_TIMEOUTS in=0000000000000000000000000000000000000000
read 10 &
device a send 30313233
sleep 50
wait 50
close
unload
