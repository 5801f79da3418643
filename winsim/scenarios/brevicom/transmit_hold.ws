# What the port reports is what it does: an immediate character is one byte, SET_XOFF holds
# transmission (the status says why, and that an immediate character waits) until SET_XON, and
# the properties offer only the data bits SET_LINE_CONTROL takes.
load brevicom
plug a cdc
open COM7
ioctl IMMEDIATE_CHAR in=414243
device a received
ioctl SET_XOFF
write held &
ioctl IMMEDIATE_CHAR in=21 &
ioctl GET_COMMSTATUS out=20
device a received
ioctl SET_XON
wait
wait
device a received
ioctl GET_COMMSTATUS out=20
ioctl GET_PROPERTIES out=64
ioctl SET_LINE_CONTROL in=000006
ioctl SET_LINE_CONTROL in=000007
close
unload
