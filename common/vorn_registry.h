/* Registry values and instance numbers, built into both drivers.
 *
 * Every key is opened with STANDARD_RIGHTS_ALL and closed before the routine
 * returns. A 32-bit value that is absent or not a number reads as 0. The
 * routines run at passive level, inside device addition (which Plug and Play
 * performs one device at a time), so the read-increment-write of
 * NextInstanceNumber needs no lock.
 *
 * The serial port driver builds this with VORN_REGISTRY_SERIAL defined: its
 * hardware-key read routine is SerialGetFdoRegistryKeyValue and its failure
 * text names SerialPutFdoRegistryKeyValue; the bus driver's are
 * GetFdoRegistryKeyValue and BusPutFdoRegistryKeyValue. */
#pragma once

#include "vorn_driver.h"

#ifdef VORN_REGISTRY_SERIAL
#define VORN_GET_FDO_REGISTRY_KEY_VALUE SerialGetFdoRegistryKeyValue
#else
#define VORN_GET_FDO_REGISTRY_KEY_VALUE GetFdoRegistryKeyValue
#endif

/* Reads a 32-bit value of the device's hardware key; TRUE when read. */
BOOLEAN VORN_GET_FDO_REGISTRY_KEY_VALUE(PWDFDEVICE_INIT DeviceInit, PCWSTR Name, PULONG Value);
/* Writes a 32-bit value to the device's hardware key; TRUE when written. */
BOOLEAN PutFdoRegistryKeyValue(PWDFDEVICE_INIT DeviceInit, PCWSTR Name, ULONG Value);
/* Reads a 32-bit value of the device's software key; TRUE when read. */
BOOLEAN GetRegistrySoftwareKeyValue(WDFDEVICE Device, PCWSTR Name, PULONG Value);
/* Hands out the driver's next instance number and advances the counter. */
NTSTATUS GetThenUpdateNextInstanceNumber(WDFDRIVER Driver, PULONG Number);
/* The device's stored instance number, or a new one stored for it. */
NTSTATUS GetInstanceNumber(PWDFDEVICE_INIT DeviceInit, WDFDRIVER Driver, PULONG Number);
