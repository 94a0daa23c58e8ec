// The framework's USB targets: WDFUSBDEVICE, WDFUSBINTERFACE, WDFUSBPIPE.
//
// Contract.
//   - Everything reaches the device as URBs: IRP_MJ_INTERNAL_DEVICE_CONTROL
//     with IOCTL_INTERNAL_USB_SUBMIT_URB and the URB in
//     Parameters.Others.Argument1, sent to the device below the framework
//     device (its default target's device), as a function driver's framework
//     sends them. Nothing here talks to the host stack directly.
//   - WdfUsbTargetDeviceCreate reads the device descriptor and the first
//     configuration descriptor from the device (GET_DESCRIPTOR URBs: 18
//     bytes, then the configuration's 9-byte head, then wTotalLength bytes)
//     and keeps them, creates one WDFUSBINTERFACE per interface number of
//     that configuration (in the order of their first descriptors, each with
//     all its alternate settings), and asks the stack below for the USB bus
//     interface (USB_BUS_INTERFACE_USBDI_GUID, version 1) for the traits and
//     versions that WdfUsbTargetDeviceRetrieveInformation reports later at
//     any IRQL up to DISPATCH_LEVEL.
//   - WdfUsbTargetDeviceSelectConfig sends one SELECT_CONFIGURATION URB
//     (built with USBD_CreateConfigurationRequestEx, or the driver's own
//     URB) and, when it succeeds, replaces every pipe object by those of the
//     interfaces the stack configured, with the handles the stack returned.
//     WdfUsbInterfaceSelectSetting does the same for one interface with a
//     SELECT_INTERFACE URB.
//   - Pipes and the USB device are I/O targets (FxIoTarget): started,
//     stopped, deleted with their parent, WdfRequestSend to them. A request
//     formatted for a pipe carries a URB the framework keeps with the request
//     (FxUsbRequestFormat); the formatting references the memory it
//     transfers until the request is reused, reformatted or deleted.
//   - On completion WDF_REQUEST_COMPLETION_PARAMS has Type WdfRequestTypeUsb
//     and Parameters.Usb.Completion points at the request's
//     WDF_USB_REQUEST_COMPLETION_PARAMS: UsbdStatus from the URB's header,
//     PipeRead.Length / PipeWrite.Length from its TransferBufferLength.
//
// Choices where the documentation is silent (the reasons are given where
// each one is made, in the .cpp files):
//   - The USB device's parent is its framework device, not the driver.
//   - The configuration descriptor is kept as the device returned it: when
//     it sends fewer bytes than its wTotalLength, WdfUsbTargetDeviceRetrieve-
//     ConfigDescriptor reports the bytes received.
//   - A failed selection keeps the earlier pipes and configuration handle.
//   - A request that never reached the device (cancelled or timed out while
//     waiting in a stopped target) reports USBD_STATUS_CANCELED and a
//     transferred length of 0.
//
// Threads and locks. Creation, selection and the synchronous sends run at
// PASSIVE_LEVEL on the caller's thread; formatting and the getters at up to
// DISPATCH_LEVEL from any thread. FxUsbDevice::configLock_ (a leaf host
// mutex) guards the configuration handle and each interface's configured
// setting, interface handle and pipe list; pipe objects themselves are
// immutable after creation except for the packet-size switch (atomic). No
// driver callback runs under configLock_; pipes are deleted outside it.
#pragma once

#include <usbdi.h>
#include <wdf.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "wdf/fx_iotarget.hpp"
#include "wdf/fx_object.hpp"
#include "wdf/fx_request.hpp"

namespace vorn::wdf {

class FxDevice;
class FxMemory;
class FxUsbInterface;
class FxUsbPipe;

// A request's USB format: the URB that goes down (the format's own, or one
// the driver supplied), the memory the transfer references, and the
// completion parameters the driver reads in its completion routine.
class FxUsbRequestFormat final : public FxRequestFormat {
public:
    ~FxUsbRequestFormat() override;

    Kind kind() const override { return Kind::Usb; }
    // The request's USB format, or NULL when it has none (or another kind).
    static FxUsbRequestFormat *Of(FxRequest *r);

    bool active() const override { return active_; }
    bool passesStoppedTarget() const override { return active_ && usb.Type == WdfUsbRequestTypePipeReset; }
    void OnSend(WDF_REQUEST_COMPLETION_PARAMS &params) override;
    void OnDeliver() override { delivered_ = true; }
    void OnComplete(WDF_REQUEST_COMPLETION_PARAMS &params) override;
    void Clear() override;

    // Starts a format of `type`; `memory` (may be null) is referenced until
    // Clear. The URB defaults to the format's own, zeroed.
    void Begin(WDF_USB_REQUEST_TYPE type, FxMemory *memory);
    URB &own() { return own_; }
    PURB urb = nullptr;
    WDF_USB_REQUEST_COMPLETION_PARAMS usb{};

private:
    bool active_ = false;
    bool delivered_ = false;
    FxMemory *memory_ = nullptr;
    URB own_{};
};

// The checks every USB format makes on `r` for `target` (not sent, owned,
// room in its IRP for the target's stack); then the request's USB format,
// cleared of any earlier one. Null with *status set when the request cannot
// be formatted (and the refusal traced for `api`).
FxUsbRequestFormat *PrepareUsbFormat(const char *api, FxIoTarget *target, FxRequest *r, NTSTATUS *status);
// Points the request's next stack location at the format's URB.
void CommitUsbFormat(FxRequest *r, FxUsbRequestFormat *format);
// Would PrepareUsbFormat allocate (the request has no USB format yet)?
bool NeedsUsbFormat(FxRequest *r);

// A synchronous send of one formatted request: the driver's request, or one
// of the framework's own (deleted afterwards). Check status() after
// construction; format request(), then Send().
class FxSyncSend {
public:
    FxSyncSend(FxIoTarget *target, WDFREQUEST request, const WDF_REQUEST_SEND_OPTIONS *options, bool injectFailure,
               const char *api);
    ~FxSyncSend();
    FxSyncSend(const FxSyncSend &) = delete;
    FxSyncSend &operator=(const FxSyncSend &) = delete;

    NTSTATUS status() const { return status_; }
    FxRequest *request() const { return request_; }
    const char *api() const { return api_; }
    // Sends and waits; the request's completion status.
    NTSTATUS Send();

private:
    FxIoTarget *target_;
    const char *api_;
    FxRequest *request_ = nullptr;
    bool own_ = false;
    NTSTATUS status_ = STATUS_SUCCESS;
    WDF_REQUEST_SEND_OPTIONS options_{};
};

class FxUsbDevice final : public FxIoTarget {
public:
    FxUsbDevice(FxDevice *device, PDEVICE_OBJECT targetDevice);
    ~FxUsbDevice() override;
    bool DriverMayDelete() const override { return true; }

    // Creation, before the object is initialised: descriptors and the bus
    // interface's answers.
    NTSTATUS ReadDevice();
    // Creation, after it: the interface objects.
    NTSTATUS CreateInterfaces();

    const USB_DEVICE_DESCRIPTOR &deviceDescriptor() const { return deviceDescriptor_; }
    const WDF_USB_DEVICE_INFORMATION &information() const { return information_; }
    NTSTATUS RetrieveConfigDescriptor(PVOID buffer, PUSHORT length) const;
    // The string descriptor `index` in `langId`, validated; its UTF-16 units
    // in `chars`.
    NTSTATUS ReadString(FxSyncSend &send, UCHAR index, USHORT langId, std::vector<WCHAR> *chars);

    // Parameters that name no valid selection are rejected (traced for
    // `api`).
    NTSTATUS SelectConfig(const char *api, const WDF_OBJECT_ATTRIBUTES *pipeAttributes,
                          WDF_USB_DEVICE_SELECT_CONFIG_PARAMS *params);
    NTSTATUS SelectSetting(const char *api, FxUsbInterface *iface, const WDF_OBJECT_ATTRIBUTES *pipeAttributes,
                           const WDF_USB_INTERFACE_SELECT_SETTING_PARAMS *params);

    UCHAR interfaceCount() const { return static_cast<UCHAR>(interfaces_.size()); }
    FxUsbInterface *interfaceAt(size_t index) const { return index < interfaces_.size() ? interfaces_[index] : nullptr; }
    USBD_CONFIGURATION_HANDLE configurationHandle();
    std::mutex &configLock() { return configLock_; }

    // Sends a URB of the framework's own, synchronously, without options.
    NTSTATUS SendInternalUrb(PURB urb);

private:
    NTSTATUS SendSelection(PURB urb, const WDF_OBJECT_ATTRIBUTES *pipeAttributes, bool wholeConfiguration,
                           FxUsbInterface *only, std::vector<FxUsbInterface *> *configured);
    NTSTATUS BuildPipes(const USBD_INTERFACE_INFORMATION &info, FxUsbInterface *iface,
                        const WDF_OBJECT_ATTRIBUTES *pipeAttributes, std::vector<FxUsbPipe *> *pipes, UCHAR *setting);
    FxUsbInterface *InterfaceByNumber(UCHAR number) const;

    USB_DEVICE_DESCRIPTOR deviceDescriptor_{};
    std::vector<UCHAR> config_; // wTotalLength bytes (zero past what the device sent)
    USHORT configReceived_ = 0; // bytes the device sent
    WDF_USB_DEVICE_INFORMATION information_{};
    std::vector<FxUsbInterface *> interfaces_; // fixed after creation; children of this object
    std::mutex configLock_;
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr; // configLock_
};

class FxUsbInterface final : public FxObject {
public:
    struct Setting {
        const USB_INTERFACE_DESCRIPTOR *descriptor;
        std::vector<const USB_ENDPOINT_DESCRIPTOR *> endpoints;
    };

    FxUsbInterface(FxUsbDevice *device, UCHAR number, std::vector<Setting> settings);
    bool DriverMayDelete() const override { return false; }

    FxUsbDevice *usbDevice() const { return device_; }
    UCHAR number() const { return number_; }
    const std::vector<Setting> &settings() const { return settings_; }
    // The index of the setting with this bAlternateSetting, or -1.
    int SettingIndexOf(UCHAR alternateSetting) const;

    // Configured state; the device's configLock_.
    UCHAR configuredSetting = 0;
    USBD_INTERFACE_HANDLE handle = nullptr;
    std::vector<FxUsbPipe *> pipes; // children of this object

private:
    FxUsbDevice *device_;
    UCHAR number_;
    std::vector<Setting> settings_; // descriptors point into the device's configuration copy
};

class FxUsbPipe final : public FxIoTarget {
public:
    FxUsbPipe(FxUsbInterface *iface, const WDF_USB_PIPE_INFORMATION &info, USBD_PIPE_HANDLE handle);
    bool DriverMayDelete() const override { return false; }

    const WDF_USB_PIPE_INFORMATION &information() const { return info_; }
    USBD_PIPE_HANDLE handle() const { return handle_; }
    bool isIn() const { return (info_.EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0; }
    void DisablePacketSizeCheck() { noPacketSizeCheck_.store(true, std::memory_order_relaxed); }

    // A bulk or interrupt transfer of `length` bytes at `buffer` (or the
    // MDL), checked against the pipe's direction, type and, for reads, its
    // packet size. `memory` is the WDFMEMORY the completion reports. A
    // refused transfer is traced for `api`.
    NTSTATUS FormatTransfer(const char *api, FxRequest *r, bool read, FxMemory *memory, size_t offset, PVOID buffer,
                            PMDL mdl, size_t length);
    // ABORT_PIPE or SYNC_RESET_PIPE_AND_CLEAR_STALL.
    NTSTATUS FormatPipeRequest(const char *api, FxRequest *r, USHORT function);

private:
    WDF_USB_PIPE_INFORMATION info_;
    USBD_PIPE_HANDLE handle_;
    std::atomic<bool> noPacketSizeCheck_{false};
};

WDF_USB_PIPE_TYPE PipeTypeFromUsbd(USBD_PIPE_TYPE type);

} // namespace vorn::wdf
