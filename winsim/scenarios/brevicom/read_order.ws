# Reads are served in order from one stream of received bytes, and bytes already buffered
# satisfy a read at once.
load brevicom
plug a cdc
open COM7
device a send 0102030405060708090A
sleep 50
ioctl GET_COMMSTATUS out=20
read 10
ioctl GET_COMMSTATUS out=20
read 4 &
read 3 &
device a send 4142
sleep 50
device a send 4344454647
wait
wait
close
unload
