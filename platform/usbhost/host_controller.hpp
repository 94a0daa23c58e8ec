// The USB host stack: a host controller with its root hub, the device
// objects of the devices plugged into it, and the wire between them.
//
// Plug and Play. The controller is a root device, ROOT\VORNUSB\<nnnn>
// (0000 for the first controller alive), bound to the platform's built-in
// hub driver (service "VornUsbHub", registered with the loader). The hub's
// FDO reports one PDO per attached device in its bus relations. Each PDO
// answers Plug and Play like the platform hub's PDOs:
//   DeviceID      USB\VID_vvvv&PID_pppp
//   HardwareIDs   USB\VID_vvvv&PID_pppp&REV_rrrr, USB\VID_vvvv&PID_pppp
//   CompatibleIDs USB\Class_cc&SubClass_ss&Prot_pp, USB\Class_cc&SubClass_ss,
//                 USB\Class_cc (from the device descriptor, or from the first
//                 interface when the device class is 0), then USB\COMPOSITE
//                 for a composite device (class 0, or 0xEF/0x02/0x01 with
//                 interface associations, with more than one interface and
//                 one configuration). Hexadecimal digits: upper case for
//                 VID, PID and REV, lower case for the class codes, as the
//                 platform writes them.
//   InstanceID    the serial number string when the device has one that is
//                 usable (printable ASCII, no comma, at most 126 characters)
//                 and no other device on this controller with the same VID
//                 and PID reports it; else the port number, decimal
//   Capabilities  UniqueID for a serial-number instance ID, Removable,
//                 SurpriseRemovalOK clear (as the hub reports it; a function
//                 driver sets it), Address and UINumber the port, D2 in
//                 S1-S3 and D3 in S4-S5, wake from D2 when the configuration
//                 allows remote wake-up
//   DeviceText    description: the product string (in the locale's language
//                 when the device has it), else "USB Composite Device" or
//                 "USB Device"; location: "Port_#000n.Hub_#0001"
//   BusInformation GUID_BUS_TYPE_USB, PNPBus, bus number 0
//   QueryInterface USB_BUS_INTERFACE_USBDI_GUID versions 0 to 2 (Size at
//                 least the version's record); the interface holds a
//                 reference on the device until dereferenced
// START, STOP and the query/cancel requests succeed. SURPRISE_REMOVAL and
// REMOVE_DEVICE fail every pending transfer; a detached device's PDO is
// deleted at its REMOVE_DEVICE, a device still plugged in keeps its PDO,
// unconfigured, and takes requests again after the next START.
//
// Requests on a PDO: IOCTL_INTERNAL_USB_SUBMIT_URB (URB in
// Parameters.Others.Argument1) and the other internal and hub codes, as
// urb_requests.cpp and hub_requests.cpp describe. Every URB gets its Hdr.Status; the IRP's
// status follows usbd_status.hpp. Requests that move data (control, bulk and
// interrupt transfers, abort pipe) return STATUS_PENDING and complete at
// DISPATCH_LEVEL on a thread of the wire (see Threads); the others complete
// on the caller's thread before the dispatch routine returns.
//
// The wire. Each pipe has a queue; transfers move packet by packet between
// the PDO and the device model (device_model.hpp). Unpaced, the wire moves
// packets as fast as the host runs. Paced, it runs in microframes of 125 us
// of real time (steady clock): high-speed devices share 13 bulk packets of
// 512 bytes per microframe, full-speed devices 19 packets of 64 bytes per
// 1 ms frame; a transfer submitted during a microframe starts in the next
// one and its completion is delivered once the microframe it ends in has
// been worked out (the wire works each microframe out at its start), so a
// transfer resubmitted from a completion routine starts in the following
// microframe. Delays and control time-outs run on the platform clock in
// both modes.
//
// Threads. A controller runs a scheduler thread (the wire) and completion
// threads: one by default, so completions are delivered one at a time in the
// order the wire finished them; with HostOptions::completionThreads = 2 two
// may run at once and in either order, as DPCs on two processors may on a
// real host. Completions are queued in the order their transfers finished,
// whichever thread finished them (the wire, a cancel, an abort). With one
// completion thread the unpaced wire's scheduler delivers from that queue
// itself once it has let go of the device, while the completion thread is
// not delivering: a hand-over saved on every transfer. The wire moves no
// packets meanwhile (a completion routine runs at DISPATCH_LEVEL and must
// not wait for the wire). Attach, Detach and the destructor wait for Plug and Play and must
// not be called on the PnP thread or from a driver routine. The controller
// must be destroyed before the PnpManager it was given.
#pragma once

#include <wdm.h>

#include <memory>
#include <string>

#include "usbhost/device_model.hpp"

namespace vorn::pnp {
class PnpManager;
class DriverLoader;
} // namespace vorn::pnp

namespace vorn::usb {

namespace detail {
struct Core;
}

enum class WireMode { Unpaced, Paced };

struct HostOptions {
    WireMode wire = WireMode::Unpaced;
    std::string captureFile; // pcap file of every URB (capture.hpp); "" = none
    ULONG ports = 8;         // root hub ports
    // What a transfer to a device that has gone completes with (the URB
    // says USBD_STATUS_DEVICE_GONE). STATUS_DEVICE_NOT_CONNECTED gives the
    // older stack's behaviour.
    NTSTATUS deviceGoneStatus = STATUS_NO_SUCH_DEVICE;
    // Threads delivering completions (at least 1). More than one lets two
    // completions of one pipe run concurrently, in either order.
    unsigned completionThreads = 1;
};

// Bytes and packets moved since the last reset. Utilisation compares the
// payload of each speed with its bulk limit over the time elapsed (paced:
// microframes run; unpaced: real time, so it may pass 100 %).
struct WireStats {
    uint64_t bytesIn = 0, bytesOut = 0; // data payload, control data stages included
    uint64_t packets = 0;               // data, setup and status packets
    uint64_t zeroLengthPackets = 0;     // of bulk and interrupt pipes
    uint64_t transfers = 0, controlTransfers = 0;
    uint64_t highSpeedBytes = 0, fullSpeedBytes = 0;
    uint64_t microframes = 0;     // paced: microframes run while transfers were pending
    uint64_t busyMicroframes = 0; // paced: microframes that moved at least one packet
    double seconds = 0;           // elapsed since the reset
    double highSpeedUtilisation = 0; // highSpeedBytes / (seconds x 6656 bytes per 125 us)
    double fullSpeedUtilisation = 0; // fullSpeedBytes / (seconds x 1216 bytes per ms)
};

class HostController {
public:
    HostController(pnp::PnpManager &pnp, pnp::DriverLoader &loader, HostOptions options = {});
    ~HostController(); // unplugs the controller's root device with every attached device
    HostController(const HostController &) = delete;
    HostController &operator=(const HostController &) = delete;

    // How construction went: STATUS_SUCCESS, the capture file's or the root
    // device's failure status (`error()` says more).
    NTSTATUS status() const { return status_; }
    const std::string &error() const { return error_; }
    const std::string &rootInstancePath() const;

    // Plugs a device into the lowest free port, enumerates it (the hub's
    // GET_DESCRIPTOR requests on its default pipe, answered by the model,
    // counted in the statistics and written to the capture) and returns once
    // Plug and Play is idle. STATUS_INSUFFICIENT_RESOURCES: every port is taken;
    // STATUS_INVALID_PARAMETER: no device, or one already attached;
    // STATUS_DEVICE_NOT_READY: the hub is not running.
    NTSTATUS Attach(std::shared_ptr<DeviceModel> device, ULONG *port = nullptr);
    // Unplugs the device of `port`: its transfers fail at once, then Plug
    // and Play surprise-removes its subtree; returns once Plug and Play is
    // idle. STATUS_NO_SUCH_DEVICE: nothing is plugged in there.
    NTSTATUS Detach(ULONG port);

    PDEVICE_OBJECT DevicePdo(ULONG port) const;  // null when the port is free
    std::shared_ptr<DeviceModel> Device(ULONG port) const;
    std::string InstancePath(ULONG port) const; // the PDO's instance path, "" before PnP gave one

    WireStats Stats() const;
    void ResetStats();
    ULONG FrameNumber() const;

private:
    pnp::PnpManager &pnp_;
    std::shared_ptr<detail::Core> core_;
    NTSTATUS status_ = STATUS_SUCCESS;
    std::string error_;
};

} // namespace vorn::usb
