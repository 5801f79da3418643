# The setup class decides the device interface: Ports registers the COM port class, Modem the
# modem class, any other name (PortsEx, ports) none. Every one of them is a working port.
load brevicom
plug a cdc class=Ports
interfaces a
plug b cdc port=COM8 class=Modem
interfaces b
plug c cdc port=COM9 class=PortsEx
interfaces c
plug d cdc port=COM10 class=ports
interfaces d
open COM10
close
unplug a
interfaces a
unload
