# Zero-length reads and writes never reach the driver: the framework completes them with
# success and no bytes. The port is removable and may be pulled without warning. A ring size
# whose size in bytes wraps to 0 (4194304 KiB) fails the add as 0 does; 1 KiB is enough.
load tallicom
plug a vendor port=COM5
pnp a query-capabilities
open COM5
read 0
writehex
close
plug b vendor port=COM6 RxFifoSize=4194304
plug c vendor port=COM7 RxFifoSize=1
link COM6
link COM7
devmap
unload
