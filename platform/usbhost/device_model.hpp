// The device side of the simulated bus: what a USB device is and answers.
//
// A DeviceModel holds a device's descriptors exactly as its firmware sends
// them (built by the description loader, or raw bytes for malformed
// devices), its string table, the standard requests every device answers
// (descriptors, addresses, configurations, alternate settings, status and
// endpoint halt), the class requests of its communications interfaces, and
// the Functions bound to its bulk and interrupt endpoints: the behaviour of
// the phone behind each port (functions.hpp).
//
// Packets. The host controller (host_controller.hpp) moves bulk and
// interrupt data one packet at a time: Out() offers a packet of at most the
// endpoint's maximum packet size (0 bytes = a zero-length packet) and In()
// asks for one. A device answers each with a handshake: Ack (taken, or data
// given), Nak (not now: the host asks again when the device calls Wake()),
// or Stall (the endpoint is halted until the host clears ENDPOINT_HALT).
// Control requests are answered whole by Control(): the data stage is moved
// on the wire in packets afterwards, but the device decides at the setup
// stage.
//
// Device-side transfer ends are the wire's: a function that reads messages
// sees one end at a short packet (a zero-length packet included) or when its
// receive buffer is full, never at the end of a host transfer whose length
// is a packet multiple; a message a function writes reaches the host as
// packets of the maximum size, ended by a short packet, or by a zero-length
// packet when the function asks for one.
//
// Threads and locks. Everything called "host side" below runs on the host
// controller's threads with that controller's device lock held: it must not
// block or call back into the host controller, and it may run on any thread
// (caller threads for requests answered at once, the scheduler thread for
// the wire). A model's own lock (faults, wake target) and each function's
// lock are leaves below the device lock. Test threads use the "any thread"
// members. A model is attached to at most one port at a time.
#pragma once

#include <usb.h>
#include <usbcdc.h>
#include <usbspec.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace vorn::usb {

enum class Speed { Full, High };
const char *SpeedName(Speed speed); // "full", "high"

enum class Handshake { Ack, Nak, Stall };

struct EndpointLayout {
    UCHAR address = 0;    // bEndpointAddress
    UCHAR attributes = 0; // bmAttributes (USB_ENDPOINT_TYPE_*)
    USHORT maxPacketSize = 0;
    UCHAR interval = 0;
    UCHAR type() const { return attributes & USB_ENDPOINT_TYPE_MASK; }
    bool in() const { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
};

struct InterfaceLayout {
    UCHAR number = 0;
    UCHAR alternate = 0;
    UCHAR cls = 0, subClass = 0, protocol = 0;
    std::vector<EndpointLayout> endpoints;
};

struct ConfigurationLayout {
    UCHAR value = 1;      // bConfigurationValue
    UCHAR attributes = 0; // bmAttributes
    std::vector<InterfaceLayout> interfaces; // every (number, alternate), in descriptor order
    std::vector<UCHAR> bytes;              // what GET_DESCRIPTOR(CONFIGURATION) returns, as it stands
};

// String descriptors: index 0 is the language table; a string requested in
// a language the table does not hold comes in the first language (devices
// commonly ignore the LANGID they do not know).
struct StringTable {
    std::vector<USHORT> languages;
    // With no language: the table is answered as a bare 2-byte header (a
    // faulty device) instead of with a stall.
    bool answerEmptyLanguageTable = false;
    std::map<UCHAR, std::map<USHORT, std::u16string>> strings; // index -> LANGID -> text
    // The text of `index` in `language` (or the first language), or none.
    std::optional<std::u16string> Find(UCHAR index, USHORT language) const;
};

struct DeviceLayout {
    std::string name;                  // for messages ("default-phone")
    Speed speed = Speed::High;
    std::vector<UCHAR> deviceDescriptor; // 18 bytes as sent
    std::vector<ConfigurationLayout> configurations;
    StringTable strings;
};

// Faults a device endpoint shows to the host controller. Counters run from
// the moment the faults are set.
struct EndpointFaults {
    // The endpoint halts (STALL) once this many transfers have started on it;
    // once: after the host clears the halt the endpoint works again. On the
    // default pipe (endpoint 0) the stall answers that one control request.
    std::optional<uint32_t> stallAfterTransfers;
    // The next `failNext` transfers end with `failStatus` and no data.
    uint32_t failNext = 0;
    USBD_STATUS failStatus = USBD_STATUS_XACT_ERROR;
    // Each transfer is answered this long after it was submitted (platform clock).
    uint32_t delayMs = 0;
    // Transfers stay pending until cancelled, aborted or the device leaves.
    bool neverComplete = false;
    // The device leaves the bus once this many bytes have moved on the endpoint.
    std::optional<uint64_t> disconnectAfterBytes;
};

// How a transfer that starts on a faulty endpoint goes (host side).
struct FaultDecision {
    std::optional<USBD_STATUS> fail; // end at once with this status
    bool neverComplete = false;
    uint32_t delayMs = 0;
};

class DeviceModel;

// The line a device's functions ring when an endpoint that answered Nak can
// move again; the attached host controller listens on it. Any thread; the
// listener runs with no lock of the line held.
class WakeLine {
public:
    void Listen(std::function<void()> listener);
    void Ring() const;

private:
    mutable std::mutex lock_; // leaf
    std::function<void()> listener_;
};

// The device side of one function's bulk and interrupt endpoints.
class Function {
public:
    virtual ~Function() = default;
    // "echo", "modem", "source", "sink", "source-sink", "scripted", ...
    virtual const char *Kind() const = 0;
    // The endpoints of the interfaces the function is bound to (all
    // alternate settings), before the device is attached.
    virtual void Bind(const std::vector<EndpointLayout> &endpoints);

    // Host side (see the header comment): a packet on OUT endpoint `ep`;
    // a packet asked for on IN endpoint `ep`, at most packet.size() bytes.
    virtual Handshake Out(UCHAR ep, std::span<const UCHAR> packet) { return Handshake::Stall; }
    virtual Handshake In(UCHAR ep, std::span<UCHAR> packet, size_t *length) { return Handshake::Stall; }
    // Host side: bus reset, or the function's interface was (re)selected.
    virtual void Reset() {}

protected:
    // Any thread, no function lock held: an endpoint that answered Nak can
    // move again.
    void Wake() const;
    UCHAR inEndpoint() const { return in_.address; }
    UCHAR outEndpoint() const { return out_.address; }
    USHORT inPacketSize() const { return in_.maxPacketSize; }
    USHORT outPacketSize() const { return out_.maxPacketSize; }

private:
    friend class DeviceModel;
    EndpointLayout in_{}, out_{}; // first bulk IN and OUT endpoints (address 0: none)
    std::shared_ptr<WakeLine> wake_; // the owning model's
};

class DeviceModel {
public:
    struct ControlOutcome {
        bool stall = false;
        size_t length = 0; // IN: bytes written to the data buffer (<= wLength)
    };
    // Answers a class or vendor request (any recipient) before the model
    // does; none means "not mine".
    using ControlHandler = std::function<std::optional<ControlOutcome>(const USB_DEFAULT_PIPE_SETUP_PACKET &, UCHAR *)>;

    explicit DeviceModel(DeviceLayout layout);
    virtual ~DeviceModel() = default;
    DeviceModel(const DeviceModel &) = delete;
    DeviceModel &operator=(const DeviceModel &) = delete;

    // ---- identity (any thread; fixed at construction)
    const std::string &name() const { return layout_.name; }
    Speed speed() const { return layout_.speed; }
    const DeviceLayout &layout() const { return layout_; }
    // The device descriptor as a record (zero-filled where the bytes are short).
    const USB_DEVICE_DESCRIPTOR &deviceDescriptor() const { return device_; }
    // A configuration by bConfigurationValue, or null.
    const ConfigurationLayout *FindConfiguration(UCHAR value) const;
    // The text of string `index` in the first language, UTF-8; none when the
    // index is 0 or the device has no such string.
    std::optional<std::string> StringUtf8(UCHAR index) const;

    // ---- functions (before attaching; any thread afterwards for lookup)
    // Binds `function` to the endpoints of interface `interfaceNumber`.
    void Bind(UCHAR interfaceNumber, std::shared_ptr<Function> function);
    Function *FunctionFor(UCHAR interfaceNumber) const;
    template <class T> T *FunctionAs(UCHAR interfaceNumber) const { return dynamic_cast<T *>(FunctionFor(interfaceNumber)); }
    void SetControlHandler(ControlHandler handler);

    // ---- faults (any thread)
    void SetFaults(UCHAR endpointAddress, const EndpointFaults &faults);
    EndpointFaults Faults(UCHAR endpointAddress) const;
    // Host side: a transfer starts / bytes moved (true: the device leaves now).
    FaultDecision BeginTransfer(UCHAR endpointAddress);
    bool MoveBytes(UCHAR endpointAddress, uint64_t bytes);

    // ---- host side: the device on the wire
    void SetWake(std::function<void()> wake) { wake_->Listen(std::move(wake)); } // empty when detached
    void BusReset();
    ControlOutcome Control(const USB_DEFAULT_PIPE_SETUP_PACKET &setup, UCHAR *data);
    Handshake Out(UCHAR ep, std::span<const UCHAR> packet);
    Handshake In(UCHAR ep, std::span<UCHAR> packet, size_t *length);
    bool Halted(UCHAR ep) const;
    void SetHalted(UCHAR ep, bool halted);
    UCHAR configurationValue() const { return configuration_; }

    // What the host last set with the CDC class requests the model answers
    // itself on a communications interface (any thread): SET_LINE_CODING
    // (default 9600 8N1) and SET_CONTROL_LINE_STATE (default 0).
    USB_CDC_LINE_CODING LineCoding(UCHAR interfaceNumber) const;
    USHORT ControlLineState(UCHAR interfaceNumber) const;

protected:
    virtual ControlOutcome ClassOrVendor(const USB_DEFAULT_PIPE_SETUP_PACKET &setup, UCHAR *data);

private:
    ControlOutcome Standard(const USB_DEFAULT_PIPE_SETUP_PACKET &setup, UCHAR *data);
    const ConfigurationLayout *Current() const { return FindConfiguration(configuration_); }
    const InterfaceLayout *ActiveInterface(UCHAR number) const;
    bool EndpointActive(UCHAR ep) const;
    void ResetFunctionsOf(UCHAR interfaceNumber);

    DeviceLayout layout_;
    USB_DEVICE_DESCRIPTOR device_{};

    // Host side state (the attaching controller's device lock).
    UCHAR configuration_ = 0;
    std::map<UCHAR, UCHAR> alternates_; // interface -> current alternate setting
    std::set<UCHAR> halted_;            // endpoint addresses halted on the device
    bool remoteWake_ = false;

    // Bound before attaching, read-only afterwards.
    std::map<UCHAR, std::shared_ptr<Function>> functions_;   // interface -> function
    std::map<UCHAR, Function *> endpointFunctions_;         // endpoint address -> function
    std::shared_ptr<WakeLine> wake_ = std::make_shared<WakeLine>(); // shared with the functions

    mutable std::mutex lock_; // leaf: control handler, faults, CDC line state
    ControlHandler controlHandler_;
    std::map<UCHAR, USB_CDC_LINE_CODING> lineCoding_;
    std::map<UCHAR, USHORT> lineState_;
    struct FaultState {
        EndpointFaults faults;
        uint32_t transfers = 0;
        uint64_t bytes = 0;
    };
    std::map<UCHAR, FaultState> faults_;
    // Set once any endpoint has faults, so that a model without them passes
    // its packets without taking lock_ (the wire asks for every packet).
    std::atomic<bool> anyFaults_{false};
};

} // namespace vorn::usb
