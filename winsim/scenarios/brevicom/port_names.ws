# Port names: the device object carries at most 15 characters of the name, the link the whole
# name; a second port of the same name gets the next device number; a device without PortName
# is not added at all.
load brevicom
plug a cdc port=COM12345678901234567
link COM12345678901234567
plug b cdc port=COM12345678901234567
devmap
plug c cdc port=
link COM7
unload
devmap
