# A write waits under its total time-out from the moment it is queued: still queued behind a
# transfer that hangs, 50 bytes at 10 ms per byte plus 100 time out after 600 ms with nothing
# sent. Cancelling the write being sent cuts its transfer short.
load brevicom
plug a cdc
open COM7
device a fault hang-out
write sending &
ioctl SET_TIMEOUTS in=0000000000000000000000000A00000064000000
write 01234567890123456789012345678901234567890123456789
wait 50
device a fault clear
write after
device a received
close
unload
