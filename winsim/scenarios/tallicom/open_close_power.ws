# Open, close and sleep with the vendor line-state layout (vendor device: bulk OUT 0x01, IN 0x82):
# the open request (0x0101) at open and at wake, the close request (0x0200) at close and at sleep,
# nothing while the port is closed; stop and removal refused while the port is open, also across
# a sleep; a stalled open request fails the open, the port stays closed and removable, and the
# next open tries afresh; a prepare request the device never answers fails the start after
# VendorRequestTimeoutValue seconds and leaves nothing behind.
load tallicom
plug a vendor port=COM30 NorvaneVendorRequest=1 VendorRequestTimeoutValue=1
device a controls class
system S3
system S0
device a controls class
open COM30
pnp a query-remove
pnp a query-stop
system S3
device a controls class
system S0
device a controls class
pnp a query-remove
close
device a controls class
pnp a query-remove
pnp a cancel-remove
device a fault control-stall
open COM30
device a fault clear
pnp a query-stop
pnp a cancel-stop
open COM30
close
device a controls class
unplug a
plug b vendor port=COM31 NorvaneVendorRequest=1 VendorRequestTimeoutValue=1 fault=control-hang
link COM31
devmap
unload
