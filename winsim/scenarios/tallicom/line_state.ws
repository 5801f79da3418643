# Line-state requests (class request 0x22 to the interface) by the hardware-key settings: the
# vendor layout names the bulk endpoints in wValue (vendor device: OUT 0x01, IN 0x82) and sends
# at prepare (0), open (0x0101) and close (0x0200); the CDC layout sends 1 (DTR on) at open and 0
# at close, with the interface number in wIndex; with both on, the vendor layout is used; a
# string where a 32-bit value is expected, or no setting at all, sends nothing.
load tallicom
plug a vendor port=COM20 NorvaneVendorRequest=1
device a controls class
open COM20
close
device a controls class
plug b vendor port=COM21 CdcControlLineState=1
open COM21
close
device b controls class
plug c vendor port=COM22 NorvaneVendorRequest=1 CdcControlLineState=1
open COM22
close
device c controls class
plug d vendor port=COM23 CdcControlLineState="1"
plug e vendor port=COM24
open COM23
close
open COM24
close
device d controls class
device e controls class
# A device that stalls the vendor request at prepare does not start.
plug f vendor port=COM25 NorvaneVendorRequest=1 fault=control-stall
device f controls class
unload
