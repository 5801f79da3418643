# A station's session as the platform's comm API sends it: open, port state 115200 8N1 (query,
# then set), time-outs, event mask; a command frame out, the event wait and the reply in under a
# read time-out (interval 50 ms, total 300 ms): the read longer than the reply ends at the
# interval time-out with the reply, the next one at its total time-out, empty; purge with bytes
# in the ring; close. Then bytes left in the ring at a close come with the first read after the
# next open, where the baud rate is back to 2048 and the queue count follows the kept bytes.
load tallicom
plug a vendor port=COM41
open COM41
ioctl GET_BAUD_RATE out=4
ioctl GET_LINE_CONTROL out=3
ioctl GET_CHARS out=6
ioctl GET_HANDFLOW out=16
ioctl SET_BAUD_RATE in=00C20100
ioctl SET_RTS
ioctl SET_DTR
ioctl SET_LINE_CONTROL in=000008
ioctl SET_CHARS in=000000001113
ioctl SET_HANDFLOW in=01000000400000000008000000020000
ioctl SET_TIMEOUTS in=32000000000000002C01000000000000E8030000
ioctl GET_TIMEOUTS out=20
ioctl GET_BAUD_RATE out=4
ioctl GET_LINE_CONTROL out=3
ioctl SET_WAIT_MASK in=01000000
writehex 7E46010000477E
device a received
ioctl WAIT_ON_MASK out=4 &
device a send 7E4601020000497E
wait
read 64
read 64
device a send 7374616C65
sleep 100
ioctl PURGE in=0F000000
ioctl GET_COMMSTATUS out=20
ioctl GET_STATS out=24
close
open COM41
device a send 6C656674206F766572
sleep 100
close
open COM41
ioctl GET_BAUD_RATE out=4
ioctl GET_COMMSTATUS out=20
ioctl SET_TIMEOUTS in=FFFFFFFF000000000000000000000000E8030000
read 64
ioctl GET_COMMSTATUS out=20
close
device a controls class
unload
