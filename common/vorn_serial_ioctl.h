/* The vendor control codes the serial port answers when its EnableExtraIO
 * switch is set, for the phone's diagnostic and connection tools. All are
 * METHOD_BUFFERED. */
#pragma once

#include <ntdef.h>

#define WIN2K_DUN_IOCTL 0x001B3E80UL
#define IOCTL_VORNSER_WAIT_NOTIFY 0x00222004UL          /* held; out 4: 1 = the port is going away, 2 = refused */
#define IOCTL_VORNUSB_SYSTEM_POWER 0x00222050UL         /* in 2: byte 0 asks, byte 1 answers */
#define IOCTL_VORNUSB_DEVICE_POWER 0x00222054UL         /* out 4: DEVICE_POWER_STATE */
#define IOCTL_VORNUSB_VORNDEV_NOTIFY 0x00222058UL       /* held; out 4, as IOCTL_VORNSER_WAIT_NOTIFY */
#define IOCTL_VORNSER_DRIVER_ID 0x00223414UL            /* out 44: the identification text */
#define IOCTL_VORNSER_GET_SERVICE_KEY 0x00223418UL      /* out: the service key as ANSI text with its NUL */
#define IOCTL_VORNUSB_CDC_SEND_ENCAPSULATED 0x0022341CUL /* not served */
#define IOCTL_VORNUSB_CDC_GET_ENCAPSULATED 0x00223420UL  /* not served */

/* IOCTL_VORNUSB_SYSTEM_POWER questions (byte 0). */
#define VORN_SYSTEM_POWER_QUERY_STATE 0       /* byte 1: the SYSTEM_POWER_STATE last gone to */
#define VORN_SYSTEM_POWER_QUERY_OFF_PENDING 1 /* byte 1: the last power-down was for hibernation or shutdown */

/* Values written to a notification's output. */
#define VORN_NOTIFY_PORT_GOING_AWAY 1
#define VORN_NOTIFY_ALREADY_HELD 2

/* The identification text of IOCTL_VORNSER_DRIVER_ID, NUL included. */
#define VORN_SERIAL_DRIVER_ID "{5B1C2E7A-9D34-4F61-8A2B-C3D4E5F60718}:DIAG"
#define VORN_SERIAL_DRIVER_ID_SIZE 44
