/*
 * wdf.h - the driver framework: drivers, devices, queues, requests, I/O
 * targets, timers, locks, work items, collections, memory, strings,
 * registry keys, WMI and file objects, and the USB targets (wdfusb.h).
 * Drivers include this header; each kind of object has a header of its own.
 *
 * Record layouts, names and numeric values follow the framework's public
 * documentation; the framework behind them is the platform's own
 * (platform/wdf). Every routine checks its handles and IRQL.
 */
#pragma once

#include <wdftypes.h>

#include <wdfdriver.h>
#include <wdfstring.h>
#include <wdfregistry.h>
#include <wdfmemory.h>
#include <wdfcollection.h>
#include <wdfsync.h>
#include <wdftimer.h>
#include <wdfworkitem.h>
#include <wdfdevice.h>
#include <wdfio.h>
#include <wdfrequest.h>
#include <wdfiotarget.h>
#include <wdffileobject.h>
#include <wdfwmi.h>
#include <wdfchildlist.h>
#include <wdfqueryinterface.h>

#include <wdfusb.h>
