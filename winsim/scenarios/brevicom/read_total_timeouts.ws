# Total read time-outs: multiplier x requested length + constant, counted from the read's start,
# in 64 bits, and never given up for a running interval time-out.
load brevicom
plug a cdc
open COM7
# Interval 400 ms and a total of 10 x 20 + 1000 ms: a trickle that never leaves a 400 ms gap is
# still ended by the total, with the five bytes that came in the first 1200 ms.
ioctl SET_TIMEOUTS in=900100000A000000E80300000000000000000000
read 20 &
device a send 31
sleep 200
device a send 32
sleep 200
device a send 33
sleep 200
device a send 34
sleep 380
device a send 35
sleep 380
device a send 36
sleep 380
device a send 37
wait
ioctl SET_TIMEOUTS in=0000000000000000000000000000000000000000
read 10 50
# 10 x 100 + 100 ms for a read of 100 bytes, 90 of which wait in the ring already.
device a send 414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141414141
sleep 100
ioctl SET_TIMEOUTS in=000000000A000000640000000000000000000000
read 100
# 0x10000000 x 16 + 1000 ms is about 50 days, not the 1000 ms it is in 32 bits: cancelled first.
ioctl SET_TIMEOUTS in=0000000000000010E80300000000000000000000
read 16 1500
close
unload
