# Device objects are numbered from 1 at load and numbers are never reused: a device plugged in
# again after its removal gets the next number. The link is \DosDevices\ + the port name and
# the serial-port map entry is named after the device object; the COM port interface is
# registered and enabled.
load tallicom
plug a vendor
plug b vendor port=COM12
link COM7
link \DosDevices\COM12
devmap
interfaces a
unplug a
link COM7
plug a vendor
link COM7
unload
