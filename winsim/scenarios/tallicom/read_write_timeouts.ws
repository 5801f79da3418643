# Reads and writes through tallicom (vendor device: bulk OUT 0x01, IN 0x82) under the port's
# time-outs, detected at the 100 ms poll ticks: interval MAXULONG with multiplier MAXULONG and a
# 500 ms constant times out empty after 500 ms, or returns the first bytes at once; interval 50
# ends a read 50 ms after its last byte; zero time-outs wait for a full read, in arrival order;
# a write the device does not take times out after its 300 ms constant; a receive-abort purge
# cancels the waiting read.
load tallicom
plug a vendor port=COM9
open COM9
ioctl SET_TIMEOUTS in=fffffffffffffffff40100000000000000000000
read 10
read 10 &
device a send 515253
wait
ioctl SET_TIMEOUTS in=3200000000000000000000000000000000000000
read 10 &
device a send 6162
wait
ioctl SET_TIMEOUTS in=0000000000000000000000000000000000000000
read 4 &
read 3 &
device a send 41424344454647
wait
wait
write hello
device a received
ioctl SET_TIMEOUTS in=000000000000000000000000000000002c010000
device a fault hang-out
write stuck
device a fault clear
write again
device a received
read 5 &
ioctl PURGE in=02000000
wait
close
unplug a
unload
