# Surprise removal with a read, two writes and a wait pending: the data threads stop, the write
# being sent is cancelled, the queued read and write fail with STATUS_DELETE_PENDING and the
# wait completes with DSR, each once; the removal follows the close.
load brevicom
plug a cdc
open COM7
device a fault hang-out
ioctl SET_WAIT_MASK in=02000000
read 8 &
write sending &
write queued &
ioctl WAIT_ON_MASK out=4 &
# The first write is in flight by now and hangs there.
sleep 50
pnp a surprise-removal
wait
wait
wait
wait
close
pnp a remove
unload
