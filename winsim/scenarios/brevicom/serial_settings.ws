# The port's emulated settings: line coding defaults and their reset, the buffer checks in order,
# time-outs, flow control and the control lines, properties, status and statistics, and which
# settings survive a close and reopen.
load brevicom
plug a cdc
open COM7
ioctl GET_BAUD_RATE out=4
ioctl GET_LINE_CONTROL out=3
ioctl GET_BAUD_RATE out=3
ioctl SET_BAUD_RATE in=000000
ioctl SET_BAUD_RATE in=00000000
ioctl GET_BAUD_RATE out=4
ioctl GET_LINE_CONTROL out=3
ioctl SET_LINE_CONTROL in=000006
ioctl SET_LINE_CONTROL in=000005
ioctl SET_LINE_CONTROL in=070008
ioctl GET_LINE_CONTROL out=3
ioctl SET_LINE_CONTROL in=020107
ioctl GET_LINE_CONTROL out=3
ioctl RESET_DEVICE
ioctl GET_BAUD_RATE out=4
ioctl GET_LINE_CONTROL out=3
# a set code reports its input's size, but never more than an output buffer the caller gave
ioctl SET_BAUD_RATE in=00c20100 out=2
ioctl SET_TIMEOUTS in=ffffffffffffffff640000000000000000000000
ioctl SET_TIMEOUTS in=ffffffffffffffff64000000000000000000000000000000
ioctl GET_TIMEOUTS out=20
ioctl GET_TIMEOUTS out=19
ioctl SET_QUEUE_SIZE in=0010000000100000
ioctl GET_PROPERTIES out=64
ioctl GET_PROPERTIES out=63
ioctl SET_HANDFLOW in=04000000000000000000000000000000
ioctl SET_HANDFLOW in=020000000000000000000000000000
ioctl SET_HANDFLOW in=02000000000000000a00000014000000
ioctl GET_DTRRTS out=4
ioctl SET_HANDFLOW in=00000000800000000000000000000000
ioctl GET_DTRRTS out=4
ioctl GET_HANDFLOW out=16
ioctl CLR_DTR
ioctl CLR_RTS
ioctl SET_RTS
ioctl GET_DTRRTS out=4
ioctl GET_DTRRTS out=3
ioctl GET_MODEMSTATUS out=4
ioctl GET_MODEMSTATUS out=2
ioctl SET_CHARS in=1a00007e1113
ioctl SET_CHARS in=1a00007e11
ioctl GET_CHARS out=6
ioctl SET_WAIT_MASK in=05000000
ioctl GET_WAIT_MASK out=4
ioctl GET_COMMSTATUS out=20
ioctl GET_COMMSTATUS out=19
ioctl GET_STATS out=24
ioctl CLEAR_STATS
ioctl LSRMST_INSERT in=ff out=1
ioctl XOFF_COUNTER in=0000000000000000 out=0
ioctl SET_BREAK_ON
ioctl SET_BREAK_OFF
ioctl SET_XON
ioctl SET_XOFF
ioctl GET_COMMCONFIG out=64
ioctl SET_FIFO_CONTROL in=00000000
ioctl PURGE in=00000000
ioctl PURGE in=10000000
ioctl PURGE in=0000
ioctl PURGE in=01000000
ioctl PURGE in=0f000000
ioctl IMMEDIATE_CHAR
ioctl SET_BAUD_RATE in=80250000
close
# DTR and RTS go off at close; everything else stays for the next open
open COM7
ioctl GET_DTRRTS out=4
ioctl GET_BAUD_RATE out=4
ioctl GET_LINE_CONTROL out=3
ioctl GET_TIMEOUTS out=20
ioctl GET_CHARS out=6
ioctl GET_WAIT_MASK out=4
ioctl GET_HANDFLOW out=16
close
unload
