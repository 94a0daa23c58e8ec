// The device side of the bus: standard requests, endpoint halt, the CDC
// class requests of communications interfaces, and routing of packets to the
// functions bound to the endpoints.
//
// Choices the USB standard leaves to the device, made as common
// devices make them:
//   - a string asked for in a language the device does not list comes in
//     its first language; an unknown string index stalls;
//   - GET_DESCRIPTOR(DEVICE_QUALIFIER) is answered by a high-speed device
//     and stalled by a full-speed one; OTHER_SPEED_CONFIGURATION stalls;
//   - a packet for an endpoint that the current configuration and
//     alternate settings do not hold is stalled;
//   - an endpoint with no function bound takes every OUT packet and has
//     nothing to send (Nak);
//   - a stall fault on the default pipe stalls one control request.
#include "usbhost/device_model.hpp"

#include <algorithm>
#include <cstring>

#include "wdm/wide.hpp"

namespace vorn::usb {

const char *SpeedName(Speed speed) { return speed == Speed::High ? "high" : "full"; }

std::optional<std::u16string> StringTable::Find(UCHAR index, USHORT language) const
{
    auto it = strings.find(index);
    if (it == strings.end() || it->second.empty()) return std::nullopt;
    if (auto exact = it->second.find(language); exact != it->second.end()) return exact->second;
    if (!languages.empty())
        if (auto first = it->second.find(languages.front()); first != it->second.end()) return first->second;
    return it->second.begin()->second;
}

// ------------------------------------------------------------------ wake line

void WakeLine::Listen(std::function<void()> listener)
{
    std::lock_guard g(lock_);
    listener_ = std::move(listener);
}

void WakeLine::Ring() const
{
    std::function<void()> listener;
    {
        std::lock_guard g(lock_);
        listener = listener_;
    }
    if (listener) listener();
}

// ------------------------------------------------------------------- function

void Function::Bind(const std::vector<EndpointLayout> &endpoints)
{
    // The first bulk endpoint of each direction; an interrupt endpoint only
    // when the direction has no bulk one.
    auto pick = [&](bool in) {
        EndpointLayout chosen{};
        for (const EndpointLayout &e : endpoints) {
            if (e.in() != in) continue;
            if (e.type() == USB_ENDPOINT_TYPE_BULK) return e;
            if (e.type() == USB_ENDPOINT_TYPE_INTERRUPT && chosen.address == 0) chosen = e;
        }
        return chosen;
    };
    in_ = pick(true);
    out_ = pick(false);
}

void Function::Wake() const
{
    if (wake_) wake_->Ring();
}

// --------------------------------------------------------------------- model

DeviceModel::DeviceModel(DeviceLayout layout) : layout_(std::move(layout))
{
    std::memcpy(&device_, layout_.deviceDescriptor.data(),
                std::min(layout_.deviceDescriptor.size(), sizeof(USB_DEVICE_DESCRIPTOR)));
}

const ConfigurationLayout *DeviceModel::FindConfiguration(UCHAR value) const
{
    for (const ConfigurationLayout &c : layout_.configurations)
        if (c.value == value) return &c;
    return nullptr;
}

std::optional<std::string> DeviceModel::StringUtf8(UCHAR index) const
{
    if (index == 0) return std::nullopt;
    USHORT language = layout_.strings.languages.empty() ? 0 : layout_.strings.languages.front();
    std::optional<std::u16string> text = layout_.strings.Find(index, language);
    if (!text) return std::nullopt;
    return ToUtf8(*text);
}

void DeviceModel::Bind(UCHAR interfaceNumber, std::shared_ptr<Function> function)
{
    std::vector<EndpointLayout> endpoints;
    for (const ConfigurationLayout &c : layout_.configurations)
        for (const InterfaceLayout &i : c.interfaces)
            if (i.number == interfaceNumber)
                for (const EndpointLayout &e : i.endpoints)
                    if (std::none_of(endpoints.begin(), endpoints.end(),
                                     [&](const EndpointLayout &x) { return x.address == e.address; }))
                        endpoints.push_back(e);
    function->Bind(endpoints);
    function->wake_ = wake_;
    for (const EndpointLayout &e : endpoints) endpointFunctions_[e.address] = function.get();
    functions_[interfaceNumber] = std::move(function);
}

Function *DeviceModel::FunctionFor(UCHAR interfaceNumber) const
{
    auto it = functions_.find(interfaceNumber);
    return it == functions_.end() ? nullptr : it->second.get();
}

void DeviceModel::SetControlHandler(ControlHandler handler)
{
    std::lock_guard g(lock_);
    controlHandler_ = std::move(handler);
}

USB_CDC_LINE_CODING DeviceModel::LineCoding(UCHAR interfaceNumber) const
{
    std::lock_guard g(lock_);
    auto it = lineCoding_.find(interfaceNumber);
    if (it != lineCoding_.end()) return it->second;
    USB_CDC_LINE_CODING coding{};
    coding.dwDTERate = 9600;
    coding.bCharFormat = USB_CDC_STOP_BITS_1;
    coding.bParityType = USB_CDC_PARITY_NONE;
    coding.bDataBits = 8;
    return coding;
}

USHORT DeviceModel::ControlLineState(UCHAR interfaceNumber) const
{
    std::lock_guard g(lock_);
    auto it = lineState_.find(interfaceNumber);
    return it == lineState_.end() ? 0 : it->second;
}

// ---------------------------------------------------------------------- faults

void DeviceModel::SetFaults(UCHAR endpointAddress, const EndpointFaults &faults)
{
    std::lock_guard g(lock_);
    faults_[endpointAddress] = FaultState{faults, 0, 0};
    anyFaults_.store(true, std::memory_order_release);
}

EndpointFaults DeviceModel::Faults(UCHAR endpointAddress) const
{
    std::lock_guard g(lock_);
    auto it = faults_.find(endpointAddress);
    return it == faults_.end() ? EndpointFaults{} : it->second.faults;
}

FaultDecision DeviceModel::BeginTransfer(UCHAR endpointAddress)
{
    FaultDecision decision;
    if (!anyFaults_.load(std::memory_order_acquire)) return decision;
    bool stallNow = false;
    {
        std::lock_guard g(lock_);
        auto it = faults_.find(endpointAddress);
        if (it == faults_.end()) return decision;
        FaultState &f = it->second;
        if (f.faults.stallAfterTransfers && f.transfers >= *f.faults.stallAfterTransfers) {
            stallNow = true;
            f.faults.stallAfterTransfers.reset();
        }
        ++f.transfers;
        if (f.faults.failNext > 0) {
            --f.faults.failNext;
            decision.fail = f.faults.failStatus;
        }
        decision.neverComplete = f.faults.neverComplete;
        decision.delayMs = f.faults.delayMs;
    }
    if (stallNow) halted_.insert(endpointAddress);
    return decision;
}

bool DeviceModel::MoveBytes(UCHAR endpointAddress, uint64_t bytes)
{
    if (!anyFaults_.load(std::memory_order_acquire)) return false;
    std::lock_guard g(lock_);
    auto it = faults_.find(endpointAddress);
    if (it == faults_.end()) return false;
    FaultState &f = it->second;
    f.bytes += bytes;
    if (f.faults.disconnectAfterBytes && f.bytes >= *f.faults.disconnectAfterBytes) {
        f.faults.disconnectAfterBytes.reset();
        return true;
    }
    return false;
}

// ------------------------------------------------------------------ the wire

void DeviceModel::BusReset()
{
    configuration_ = 0;
    alternates_.clear();
    halted_.clear();
    remoteWake_ = false;
    for (auto &[number, f] : functions_) f->Reset();
}

const InterfaceLayout *DeviceModel::ActiveInterface(UCHAR number) const
{
    const ConfigurationLayout *c = Current();
    if (c == nullptr) return nullptr;
    auto alt = alternates_.find(number);
    UCHAR setting = alt == alternates_.end() ? 0 : alt->second;
    for (const InterfaceLayout &i : c->interfaces)
        if (i.number == number && i.alternate == setting) return &i;
    return nullptr;
}

bool DeviceModel::EndpointActive(UCHAR ep) const
{
    const ConfigurationLayout *c = Current();
    if (c == nullptr) return false;
    for (const InterfaceLayout &i : c->interfaces) {
        if (ActiveInterface(i.number) != &i) continue;
        for (const EndpointLayout &e : i.endpoints)
            if (e.address == ep) return true;
    }
    return false;
}

void DeviceModel::ResetFunctionsOf(UCHAR interfaceNumber)
{
    if (Function *f = FunctionFor(interfaceNumber)) f->Reset();
}

bool DeviceModel::Halted(UCHAR ep) const { return halted_.count(ep) != 0; }

void DeviceModel::SetHalted(UCHAR ep, bool halted)
{
    if (halted) halted_.insert(ep);
    else halted_.erase(ep);
}

// The direction bit is part of the endpoint's address: an OUT packet for an
// IN endpoint (or the reverse) finds no endpoint and never reaches the
// function bound to the address, nor halts it.
Handshake DeviceModel::Out(UCHAR ep, std::span<const UCHAR> packet)
{
    if ((ep & USB_ENDPOINT_DIRECTION_MASK) != 0) return Handshake::Stall;
    if (!EndpointActive(ep) || Halted(ep)) return Handshake::Stall;
    auto it = endpointFunctions_.find(ep);
    if (it == endpointFunctions_.end()) return Handshake::Ack;
    Handshake h = it->second->Out(ep, packet);
    if (h == Handshake::Stall) halted_.insert(ep);
    return h;
}

Handshake DeviceModel::In(UCHAR ep, std::span<UCHAR> packet, size_t *length)
{
    *length = 0;
    if ((ep & USB_ENDPOINT_DIRECTION_MASK) == 0) return Handshake::Stall;
    if (!EndpointActive(ep) || Halted(ep)) return Handshake::Stall;
    auto it = endpointFunctions_.find(ep);
    if (it == endpointFunctions_.end()) return Handshake::Nak;
    Handshake h = it->second->In(ep, packet, length);
    if (h == Handshake::Stall) halted_.insert(ep);
    if (h != Handshake::Ack) *length = 0;
    return h;
}

// ------------------------------------------------------------ control requests

namespace {

DeviceModel::ControlOutcome Stall() { return {true, 0}; }

DeviceModel::ControlOutcome Reply(UCHAR *data, USHORT wLength, const void *bytes, size_t size)
{
    size_t n = std::min<size_t>(size, wLength);
    if (n) std::memcpy(data, bytes, n);
    return {false, n};
}

std::vector<UCHAR> StringDescriptor(const std::u16string &text)
{
    size_t chars = std::min<size_t>(text.size(), 126);
    std::vector<UCHAR> d(2 + 2 * chars);
    d[0] = static_cast<UCHAR>(d.size());
    d[1] = USB_STRING_DESCRIPTOR_TYPE;
    for (size_t i = 0; i < chars; ++i) {
        d[2 + 2 * i] = static_cast<UCHAR>(text[i] & 0xFF);
        d[3 + 2 * i] = static_cast<UCHAR>(text[i] >> 8);
    }
    return d;
}

} // namespace

DeviceModel::ControlOutcome DeviceModel::Control(const USB_DEFAULT_PIPE_SETUP_PACKET &setup, UCHAR *data)
{
    // The default pipe never stays halted: a stall fault on endpoint 0
    // (BeginTransfer) is a protocol stall that answers this request, and
    // the next SETUP finds the pipe working again.
    if (halted_.erase(0) != 0) return Stall();
    if (setup.bmRequestType.s.Type == BMREQUEST_STANDARD) return Standard(setup, data);
    ControlHandler handler;
    {
        std::lock_guard g(lock_);
        handler = controlHandler_;
    }
    if (handler)
        if (std::optional<ControlOutcome> answer = handler(setup, data)) return *answer;
    return ClassOrVendor(setup, data);
}

DeviceModel::ControlOutcome DeviceModel::Standard(const USB_DEFAULT_PIPE_SETUP_PACKET &s, UCHAR *data)
{
    const UCHAR recipient = s.bmRequestType.s.Recipient;
    const bool in = s.bmRequestType.s.Dir == BMREQUEST_DEVICE_TO_HOST;
    switch (s.bRequest) {
    case USB_REQUEST_GET_DESCRIPTOR: {
        if (!in || recipient != BMREQUEST_TO_DEVICE) return Stall();
        UCHAR type = s.wValue.HiByte, index = s.wValue.LowByte;
        switch (type) {
        case USB_DEVICE_DESCRIPTOR_TYPE:
            return Reply(data, s.wLength, layout_.deviceDescriptor.data(), layout_.deviceDescriptor.size());
        case USB_CONFIGURATION_DESCRIPTOR_TYPE:
            if (index >= layout_.configurations.size()) return Stall();
            return Reply(data, s.wLength, layout_.configurations[index].bytes.data(),
                         layout_.configurations[index].bytes.size());
        case USB_STRING_DESCRIPTOR_TYPE: {
            if (index == 0) {
                std::vector<UCHAR> table(2 + 2 * layout_.strings.languages.size());
                table[0] = static_cast<UCHAR>(table.size());
                table[1] = USB_STRING_DESCRIPTOR_TYPE;
                for (size_t i = 0; i < layout_.strings.languages.size(); ++i) {
                    table[2 + 2 * i] = static_cast<UCHAR>(layout_.strings.languages[i] & 0xFF);
                    table[3 + 2 * i] = static_cast<UCHAR>(layout_.strings.languages[i] >> 8);
                }
                if (layout_.strings.languages.empty() && !layout_.strings.answerEmptyLanguageTable) return Stall();
                return Reply(data, s.wLength, table.data(), table.size());
            }
            std::optional<std::u16string> text = layout_.strings.Find(index, s.wIndex.W);
            if (!text) return Stall();
            std::vector<UCHAR> d = StringDescriptor(*text);
            return Reply(data, s.wLength, d.data(), d.size());
        }
        case USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE: {
            if (layout_.speed != Speed::High) return Stall();
            USB_DEVICE_QUALIFIER_DESCRIPTOR q{};
            q.bLength = sizeof q;
            q.bDescriptorType = USB_DEVICE_QUALIFIER_DESCRIPTOR_TYPE;
            q.bcdUSB = device_.bcdUSB;
            q.bDeviceClass = device_.bDeviceClass;
            q.bDeviceSubClass = device_.bDeviceSubClass;
            q.bDeviceProtocol = device_.bDeviceProtocol;
            q.bMaxPacketSize0 = 64;
            q.bNumConfigurations = device_.bNumConfigurations;
            return Reply(data, s.wLength, &q, sizeof q);
        }
        default: return Stall();
        }
    }
    case USB_REQUEST_SET_ADDRESS: return {false, 0};
    case USB_REQUEST_GET_CONFIGURATION:
        if (!in || s.wLength < 1) return Stall();
        data[0] = configuration_;
        return {false, 1};
    case USB_REQUEST_SET_CONFIGURATION: {
        UCHAR value = s.wValue.LowByte;
        if (value != 0 && FindConfiguration(value) == nullptr) return Stall();
        configuration_ = value;
        alternates_.clear();
        halted_.clear();
        for (auto &[number, f] : functions_) f->Reset();
        return {false, 0};
    }
    case USB_REQUEST_GET_INTERFACE: {
        if (!in || recipient != BMREQUEST_TO_INTERFACE || s.wLength < 1) return Stall();
        const InterfaceLayout *i = ActiveInterface(s.wIndex.LowByte);
        if (i == nullptr) return Stall();
        data[0] = i->alternate;
        return {false, 1};
    }
    case USB_REQUEST_SET_INTERFACE: {
        const ConfigurationLayout *c = Current();
        if (c == nullptr || recipient != BMREQUEST_TO_INTERFACE) return Stall();
        UCHAR number = s.wIndex.LowByte, alternate = s.wValue.LowByte;
        bool exists = std::any_of(c->interfaces.begin(), c->interfaces.end(), [&](const InterfaceLayout &i) {
            return i.number == number && i.alternate == alternate;
        });
        if (!exists) return Stall();
        alternates_[number] = alternate;
        for (const InterfaceLayout &i : c->interfaces)
            if (i.number == number)
                for (const EndpointLayout &e : i.endpoints) halted_.erase(e.address);
        ResetFunctionsOf(number);
        return {false, 0};
    }
    case USB_REQUEST_GET_STATUS: {
        if (!in || s.wLength < 2) return Stall();
        USHORT status = 0;
        if (recipient == BMREQUEST_TO_DEVICE) {
            const ConfigurationLayout *c = Current() ? Current() : (layout_.configurations.empty() ? nullptr
                                                                                                : &layout_.configurations[0]);
            if (c && (c->attributes & USB_CONFIG_SELF_POWERED)) status |= USB_GETSTATUS_SELF_POWERED;
            if (remoteWake_) status |= USB_GETSTATUS_REMOTE_WAKEUP_ENABLED;
        } else if (recipient == BMREQUEST_TO_INTERFACE) {
            if (ActiveInterface(s.wIndex.LowByte) == nullptr) return Stall();
        } else if (recipient == BMREQUEST_TO_ENDPOINT) {
            UCHAR ep = s.wIndex.LowByte;
            if ((ep & USB_ENDPOINT_ADDRESS_MASK) != 0 && !EndpointActive(ep)) return Stall();
            if (Halted(ep)) status |= 1;
        } else {
            return Stall();
        }
        data[0] = static_cast<UCHAR>(status & 0xFF);
        data[1] = static_cast<UCHAR>(status >> 8);
        return {false, 2};
    }
    case USB_REQUEST_CLEAR_FEATURE:
    case USB_REQUEST_SET_FEATURE: {
        bool set = s.bRequest == USB_REQUEST_SET_FEATURE;
        if (recipient == BMREQUEST_TO_ENDPOINT && s.wValue.W == USB_FEATURE_ENDPOINT_STALL) {
            UCHAR ep = s.wIndex.LowByte;
            if ((ep & USB_ENDPOINT_ADDRESS_MASK) == 0) return {false, 0};
            if (!EndpointActive(ep)) return Stall();
            SetHalted(ep, set);
            return {false, 0};
        }
        if (recipient == BMREQUEST_TO_DEVICE && s.wValue.W == USB_FEATURE_REMOTE_WAKEUP) {
            remoteWake_ = set;
            return {false, 0};
        }
        return Stall();
    }
    default: return Stall();
    }
}

DeviceModel::ControlOutcome DeviceModel::ClassOrVendor(const USB_DEFAULT_PIPE_SETUP_PACKET &s, UCHAR *data)
{
    if (s.bmRequestType.s.Type != BMREQUEST_CLASS || s.bmRequestType.s.Recipient != BMREQUEST_TO_INTERFACE)
        return Stall();
    UCHAR number = s.wIndex.LowByte;
    const InterfaceLayout *i = ActiveInterface(number);
    if (i == nullptr || i->cls != USB_DEVICE_CLASS_COMMUNICATIONS) return Stall();
    const bool in = s.bmRequestType.s.Dir == BMREQUEST_DEVICE_TO_HOST;
    switch (s.bRequest) {
    case USB_CDC_SET_LINE_CODING: {
        if (in || s.wLength < sizeof(USB_CDC_LINE_CODING)) return Stall();
        USB_CDC_LINE_CODING coding;
        std::memcpy(&coding, data, sizeof coding);
        std::lock_guard g(lock_);
        lineCoding_[number] = coding;
        return {false, 0};
    }
    case USB_CDC_GET_LINE_CODING: {
        if (!in) return Stall();
        USB_CDC_LINE_CODING coding = LineCoding(number);
        return Reply(data, s.wLength, &coding, sizeof coding);
    }
    case USB_CDC_SET_CONTROL_LINE_STATE: {
        if (in) return Stall();
        std::lock_guard g(lock_);
        lineState_[number] = s.wValue.W;
        return {false, 0};
    }
    case USB_CDC_SEND_BREAK:
    case USB_CDC_SEND_ENCAPSULATED_COMMAND: return in ? Stall() : ControlOutcome{false, 0};
    case USB_CDC_GET_ENCAPSULATED_RESPONSE: return in ? ControlOutcome{false, 0} : Stall();
    default: return Stall();
    }
}

} // namespace vorn::usb
