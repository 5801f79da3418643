# The serial-port map entry lives as long as the device: its value is named after the device
# object and holds the port name; removal (also the one after a failed start) deletes it, and a
# device that was never added leaves none (but used up its device number: a is UsbComm4 again).
load tallicom
plug a vendor port=COM12
plug b vendor port=COM13 pid=0999
plug c vendor port=
devmap
unplug a
devmap
plug a vendor port=COM12
devmap
unload
devmap
