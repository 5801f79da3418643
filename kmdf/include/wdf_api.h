/*
 * The Kernel-Mode Driver Framework interface, version 1.9, as drivers include it: objects,
 * driver and device, queues and requests, DPCs and timers, memory, strings, registry and USB
 * targets. Built over the kernel's own interface (kernel_api.h) and the USB client interface
 * (usb_api.h) only, so a driver and this framework build both on our kernel and as real images.
 */
#ifndef KMDF_WDF_API_H
#define KMDF_WDF_API_H

#include "kernel_api.h"
#include "usb_api.h"

#include "kmdf/wdf_object.h"
#include "kmdf/wdf_driver.h"
#include "kmdf/wdf_device.h"
#include "kmdf/wdf_memory.h"
#include "kmdf/wdf_timing.h"
#include "kmdf/wdf_io.h"
#include "kmdf/wdf_usb.h"

#endif /* KMDF_WDF_API_H */
