// The bus driver's side of a simulated device: the physical device object (PDO) a function driver
// attaches to, and the dispatch routines that serve it (internal device control with URBs, Plug
// and Play and power requests for a child of a USB hub).
//
// Plain code over the platform's kernel interfaces, so that it also builds into a real bus-driver
// image. The PDO does not own its simulated device: whoever created both keeps the device until
// the PDO is gone.
#ifndef USBBUS_SIM_BUS_H
#define USBBUS_SIM_BUS_H

#include "usbbus/sim_device.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SIMBUS_PDO_SIGNATURE 0x4F445055u /* "UPDO" */

typedef struct _SIMBUS_PDO_EXTENSION {
    ULONG Signature;
    PSIMUSB_DEVICE Device;
    ULONG Port; /* hub port number, for the ids and the location text */
    BOOLEAN Started;
    BOOLEAN SurpriseRemoved;
    BOOLEAN Missing; /* unplugged: the next removal deletes the PDO */
    BOOLEAN Deleted;
    BOOLEAN HostDeletes; /* removal leaves the deletion to the hosting layer */
} SIMBUS_PDO_EXTENSION, *PSIMBUS_PDO_EXTENSION;

/* Installs the bus's dispatch and unload routines in a driver object. */
void SimBusInitializeDriver(PDRIVER_OBJECT DriverObject);

/* Creates the PDO of a device on hub port Port. */
NTSTATUS SimBusCreatePdo(PDRIVER_OBJECT DriverObject, PSIMUSB_DEVICE Device, ULONG Port, PDEVICE_OBJECT *Pdo);

/* Removal of a PDO that is gone then only marks it deleted: the hosting layer deletes it once the
   Plug and Play manager is done with it (the kernel stand-in's manager forgets the PDO first). */
void SimBusDeferDeletion(PDEVICE_OBJECT Pdo);

/* True once a removal found the device gone (the PDO is deleted, or due to be). */
BOOLEAN SimBusPdoRemoved(PDEVICE_OBJECT Pdo);

/* The device has been pulled out: transfers fail from now on and the next removal request deletes
   the PDO. The caller then asks the Plug and Play manager to notice (bus relations). */
void SimBusMarkMissing(PDEVICE_OBJECT Pdo);

/* Deletes the device's PDO if it still exists (never handed to the Plug and Play manager, or
   removed by it while still present); a PDO removed after unplugging is already gone
   (Device->Pdo is then NULL). */
void SimBusDeletePdo(PSIMUSB_DEVICE Device);

NTSTATUS NTAPI SimBusDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);

#ifdef __cplusplus
}
#endif

#endif /* USBBUS_SIM_BUS_H */
