# Serial control requests through tallicom: a short buffer fails with STATUS_BUFFER_TOO_SMALL,
# settings are kept and reported back (nothing reaches the device), an all-MAXULONG read time-out
# triple and a mask bit above 0x7FF are refused, unsupported codes answer STATUS_NOT_SUPPORTED,
# the properties report the 128 KiB ring; a second wait completes the first with 0, received
# data satisfy the new one, and a purge mask of 0 is refused.
load tallicom
plug a vendor port=COM9
open COM9
ioctl GET_BAUD_RATE out=3
ioctl SET_BAUD_RATE in=000e0d00
ioctl GET_BAUD_RATE out=4
ioctl SET_TIMEOUTS in=ffffffffffffffffffffffff0000000000000000
ioctl SET_TIMEOUTS in=ffffffffffffffffe80300000000000000000000
ioctl GET_TIMEOUTS out=20
ioctl SET_WAIT_MASK in=00080000
ioctl GET_PROPERTIES out=64
ioctl GET_MODEMSTATUS out=4
ioctl GET_DTRRTS out=4
ioctl SET_BREAK_ON
ioctl PURGE in=00000000
ioctl SET_WAIT_MASK in=01000000
ioctl WAIT_ON_MASK out=4 &
ioctl WAIT_ON_MASK out=4 &
wait
device a send 7a
wait
ioctl GET_COMMSTATUS out=20
device a controls class
close
unplug a
unload
