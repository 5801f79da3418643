# The class request 0x22 switches the handset's serial channel: off at start (value 0), on at
# open (bulk-out endpoint x 256 + 1), off at close (bulk-in endpoint without its direction bit
# x 256); once each. A second open of the exclusive port sends nothing.
trace on
load brevicom
plug a cdc
device a controls class
open COM7
device a controls class
open COM7
device a controls class
close
device a controls class
plug b vendor port=COM8
device b controls class
open COM8
close
device b controls class
plug c nopipes port=COM9
open COM9
close
device c controls class
unload
tracefile
