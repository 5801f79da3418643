# Purge with reads and a write pending: the reads are cancelled, and so is the write (TXABORT), and
# reception goes on for the next read.
load brevicom
plug a cdc
open COM7
device a fault hang-out
read 4 &
read 4 &
write keep &
ioctl PURGE in=03000000
wait
wait
device a send 313233
read 3
wait 50
close
unload
