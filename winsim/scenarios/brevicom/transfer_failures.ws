# A failed bulk-in transfer fails the oldest waiting read at once and the pipe is reset; the next
# transfer goes out once the read thread's recovery pause (2 s) is over. A stalled bulk-out pipe
# fails its write, is reset, and the next write goes out.
load brevicom
plug a cdc
open COM7
read 4 &
device a fault fail-in
sleep 100
device a fault clear
wait
device a send 4142
read 2
device a fault stall-out
write abc
write def
device a received
device a controls
close
unload
