# The device is exclusive: the system refuses a second open before the driver sees it, and the
# first handle keeps working.
load tallicom
plug a vendor port=COM12
open COM12
open COM12
close
open COM12
close
unload
