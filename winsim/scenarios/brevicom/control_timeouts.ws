# A handset that leaves requests on its default pipe unanswered: each is given up on after 5 s,
# so the close and the start go on; once it answers again the port works as before, and
# pulling the cable still frees the device.
load brevicom
plug a cdc
open COM7
device a fault control-hang
close
device a fault clear
open COM7
device a controls class
close
plug b cdc port=COM8 fault=control-hang
unplug b
unload
