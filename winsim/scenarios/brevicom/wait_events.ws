# A wait reports the events its mask names that came after the mask was set, also when they came
# before the wait: "write, then wait for TXEMPTY" ends at once. A new mask forgets earlier events,
# and bytes in the ring answer one wait per read.
load brevicom
plug a cdc
open COM7
ioctl SET_WAIT_MASK in=04000000
write hello
ioctl WAIT_ON_MASK out=4 ms=2000
write again
ioctl SET_WAIT_MASK in=05000000
ioctl WAIT_ON_MASK out=4 ms=300
write third
ioctl WAIT_ON_MASK out=4 ms=2000
device a send 414243
ioctl WAIT_ON_MASK out=4 ms=2000
ioctl WAIT_ON_MASK out=4 ms=300
read 3
close
unload
