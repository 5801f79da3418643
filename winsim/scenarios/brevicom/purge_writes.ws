# PURGE_TXABORT ends the writes outstanding, the one on the bus and the one queued behind it, as
# cancelled; a cancelled write ends as cancelled too, never as a time-out.
load brevicom
plug a cdc
open COM7
device a fault hang-out
write sending &
# In flight by now, and hanging there.
sleep 100
write queued &
ioctl PURGE in=05000000
wait
wait
device a fault clear
write after
device a received
device a fault hang-out
write cancelled &
sleep 100
wait 50
device a fault clear
device a received
close
unload
