// The USBD library's descriptor walks and select-configuration URBs.
//
// Configurations come from devices and are not trusted: each malformed case
// below lives in a heap block of exactly the bytes the routine is told
// about, so a read one byte outside it fails under AddressSanitizer.
#include <usbcdc.h>
#include <usbdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "support/status_matchers.hpp"
#include "wdm/verifier.hpp"

namespace {

using Bytes = std::vector<UCHAR>;

// A configuration descriptor assembled descriptor by descriptor; wTotalLength
// is the sum unless a test overrides it.
class Config {
public:
    Config() { bytes_ = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 0, 1, 0, USB_CONFIG_BUS_POWERED, 50}; }

    // Records where each descriptor starts, so that tests name them by index.
    Config &Add(std::initializer_list<UCHAR> d)
    {
        starts_.push_back(bytes_.size());
        bytes_.insert(bytes_.end(), d);
        return *this;
    }
    Config &Interface(UCHAR number, UCHAR alternate, UCHAR endpoints, UCHAR cls, UCHAR subclass = 0,
                      UCHAR protocol = 0)
    {
        bytes_[4] = static_cast<UCHAR>(bytes_[4] + (alternate == 0));
        return Add({9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, cls, subclass, protocol, 0});
    }
    Config &Endpoint(UCHAR address, UCHAR type, USHORT maxPacket)
    {
        return Add({7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, type, static_cast<UCHAR>(maxPacket & 0xFF),
                    static_cast<UCHAR>(maxPacket >> 8), 0});
    }

    // A heap copy of exactly `length` bytes (default: all of them) whose
    // wTotalLength says `total` (default: the byte count).
    std::unique_ptr<UCHAR[]> Build(std::optional<size_t> total = {}, std::optional<size_t> length = {}) const
    {
        Bytes b = bytes_;
        size_t t = total.value_or(b.size());
        b[2] = static_cast<UCHAR>(t & 0xFF);
        b[3] = static_cast<UCHAR>(t >> 8);
        size_t n = length.value_or(b.size());
        b.resize(n, 0);
        auto copy = std::make_unique<UCHAR[]>(n);
        std::memcpy(copy.get(), b.data(), n);
        return copy;
    }
    size_t Size() const { return bytes_.size(); }
    size_t Start(size_t index) const { return starts_.at(index); }

private:
    Bytes bytes_;
    std::vector<size_t> starts_;
};

// A composite phone: a CDC ACM function (IAD, communications interface with
// its functional descriptors and notification endpoint, data interface with
// two bulk endpoints) and a vendor interface with two alternate settings.
Config Phone()
{
    Config c;
    c.Add({8, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE, 0, 2, USB_DEVICE_CLASS_COMMUNICATIONS, USB_CDC_SUBCLASS_ACM,
           USB_CDC_PROTOCOL_AT_V250, 0}) // 0
        .Interface(0, 0, 1, USB_DEVICE_CLASS_COMMUNICATIONS, USB_CDC_SUBCLASS_ACM, USB_CDC_PROTOCOL_AT_V250) // 1
        .Add({5, USB_CDC_CS_INTERFACE, USB_CDC_SUBTYPE_HEADER, 0x10, 0x01})                                  // 2
        .Add({5, USB_CDC_CS_INTERFACE, USB_CDC_SUBTYPE_CALL_MANAGEMENT, 0x03, 1})                            // 3
        .Add({4, USB_CDC_CS_INTERFACE, USB_CDC_SUBTYPE_ACM, USB_CDC_ACM_LINE})                               // 4
        .Add({5, USB_CDC_CS_INTERFACE, USB_CDC_SUBTYPE_UNION, 0, 1})                                         // 5
        .Endpoint(0x83, USB_ENDPOINT_TYPE_INTERRUPT, 16)                                                     // 6
        .Interface(1, 0, 2, USB_DEVICE_CLASS_CDC_DATA)                                                       // 7
        .Endpoint(0x81, USB_ENDPOINT_TYPE_BULK, 512)                                                         // 8
        .Endpoint(0x02, USB_ENDPOINT_TYPE_BULK, 512)                                                         // 9
        .Interface(2, 0, 0, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0x42, 1)                                       // 10
        .Interface(2, 1, 2, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0x42, 1)                                       // 11
        .Endpoint(0x84, USB_ENDPOINT_TYPE_BULK, 64)                                                          // 12
        .Endpoint(0x05, USB_ENDPOINT_TYPE_BULK, 64);                                                         // 13
    return c;
}

PUSB_CONFIGURATION_DESCRIPTOR AsConfig(const std::unique_ptr<UCHAR[]> &b)
{
    return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(b.get());
}

// Offset of a found descriptor within the buffer, or -1 for NULL.
long OffsetIn(const std::unique_ptr<UCHAR[]> &b, const void *found)
{
    return found == nullptr ? -1 : static_cast<long>(static_cast<const UCHAR *>(found) - b.get());
}

// Every descriptor of a type, found by restarting after each hit.
std::vector<long> AllOfType(const std::unique_ptr<UCHAR[]> &b, ULONG total, LONG type)
{
    std::vector<long> found;
    PVOID start = b.get();
    while (PUSB_COMMON_DESCRIPTOR d = USBD_ParseDescriptors(b.get(), total, start, type)) {
        found.push_back(OffsetIn(b, d));
        start = reinterpret_cast<UCHAR *>(d) + d->bLength;
        if (static_cast<UCHAR *>(start) >= b.get() + total) break;
    }
    return found;
}

std::vector<long> Offsets(const Config &c, std::initializer_list<size_t> indices)
{
    std::vector<long> v;
    for (size_t i : indices) v.push_back(static_cast<long>(c.Start(i)));
    return v;
}

TEST(UsbdParseTest, DescriptorsAreFoundInOrderAtOrAfterTheStart)
{
    Config c = Phone();
    auto b = c.Build();
    auto total = static_cast<ULONG>(c.Size());

    EXPECT_EQ(AllOfType(b, total, USB_ENDPOINT_DESCRIPTOR_TYPE), Offsets(c, {6, 8, 9, 12, 13}));
    EXPECT_EQ(AllOfType(b, total, USB_CDC_CS_INTERFACE), Offsets(c, {2, 3, 4, 5}));
    EXPECT_EQ(AllOfType(b, total, USB_INTERFACE_ASSOCIATION_DESCRIPTOR_TYPE), Offsets(c, {0}));
    EXPECT_EQ(AllOfType(b, total, USB_STRING_DESCRIPTOR_TYPE), std::vector<long>{});

    // The start position itself is a candidate.
    EXPECT_EQ(OffsetIn(b, USBD_ParseDescriptors(b.get(), total, b.get() + c.Start(8), USB_ENDPOINT_DESCRIPTOR_TYPE)),
              static_cast<long>(c.Start(8)));
    // TotalLength bounds the search even when more descriptors follow.
    EXPECT_EQ(USBD_ParseDescriptors(b.get(), static_cast<ULONG>(c.Start(7)), b.get(), USB_ENDPOINT_DESCRIPTOR_TYPE),
              USBD_ParseDescriptors(b.get(), total, b.get(), USB_ENDPOINT_DESCRIPTOR_TYPE));
    EXPECT_EQ(USBD_ParseDescriptors(b.get(), static_cast<ULONG>(c.Start(8)), b.get() + c.Start(7),
                                    USB_ENDPOINT_DESCRIPTOR_TYPE),
              nullptr);
    // A start outside the buffer finds nothing.
    EXPECT_EQ(USBD_ParseDescriptors(b.get(), total, b.get() + total, USB_ENDPOINT_DESCRIPTOR_TYPE), nullptr);
    EXPECT_EQ(USBD_ParseDescriptors(b.get() + 9, total - 9, b.get(), USB_INTERFACE_DESCRIPTOR_TYPE), nullptr);
}

TEST(UsbdParseTest, InterfacesMatchEveryGivenCriterion)
{
    Config c = Phone();
    auto b = c.Build();
    auto *cd = AsConfig(b);
    struct Case {
        LONG number, alternate, cls, subclass, protocol;
        long expected; // descriptor index, or -1
    } cases[] = {
        {-1, -1, -1, -1, -1, 1},
        {1, -1, -1, -1, -1, 7},
        {2, 1, -1, -1, -1, 11},
        {2, -1, -1, -1, -1, 10},
        {-1, -1, USB_DEVICE_CLASS_CDC_DATA, -1, -1, 7},
        {-1, -1, USB_DEVICE_CLASS_COMMUNICATIONS, USB_CDC_SUBCLASS_ACM, USB_CDC_PROTOCOL_AT_V250, 1},
        {-1, 1, USB_DEVICE_CLASS_VENDOR_SPECIFIC, 0x42, 1, 11},
        {-1, -1, USB_DEVICE_CLASS_COMMUNICATIONS, USB_CDC_SUBCLASS_MDLM, -1, -1},
        {3, -1, -1, -1, -1, -1},
        {0, 1, -1, -1, -1, -1},
    };
    for (const auto &k : cases) {
        auto *found =
            USBD_ParseConfigurationDescriptorEx(cd, cd, k.number, k.alternate, k.cls, k.subclass, k.protocol);
        long expected = k.expected < 0 ? -1 : static_cast<long>(c.Start(static_cast<size_t>(k.expected)));
        EXPECT_EQ(OffsetIn(b, found), expected) << k.number << "/" << k.alternate << "/" << k.cls;
    }

    // A search resumes after a hit.
    auto *first = USBD_ParseConfigurationDescriptorEx(cd, cd, 2, -1, -1, -1, -1);
    ASSERT_NE(first, nullptr);
    auto *second = USBD_ParseConfigurationDescriptorEx(cd, reinterpret_cast<UCHAR *>(first) + first->bLength, 2, -1,
                                                       -1, -1, -1);
    EXPECT_EQ(OffsetIn(b, second), static_cast<long>(c.Start(11)));

    // The deprecated form reads 0xFF, the UCHAR image of -1, as "any".
    EXPECT_EQ(OffsetIn(b, USBD_ParseConfigurationDescriptor(cd, 2, 1)), static_cast<long>(c.Start(11)));
    EXPECT_EQ(OffsetIn(b, USBD_ParseConfigurationDescriptor(cd, 0xFF, 0)), static_cast<long>(c.Start(1)));
    EXPECT_EQ(OffsetIn(b, USBD_ParseConfigurationDescriptor(cd, 1, 0xFF)), static_cast<long>(c.Start(7)));
}

// Malformed configurations: what each walk still finds, and where it stops.
TEST(UsbdParseTest, MalformedConfigurationsAreNeverReadPastTheirEnd)
{
    struct Case {
        const char *what;
        Config config;
        std::optional<size_t> total;  // wTotalLength, when not the byte count
        std::optional<size_t> length; // bytes handed over (= wTotalLength unless given)
        std::vector<size_t> endpoints;
        std::vector<size_t> interfaces;
    };
    auto zeroLength = Config().Interface(0, 0, 1, 0xFF).Endpoint(0x81, 2, 64).Add({0, 5, 0x02, 2, 64, 0, 0});
    zeroLength.Endpoint(0x03, 2, 64);
    auto oneLength = Config().Interface(0, 0, 1, 0xFF).Add({1}).Endpoint(0x81, 2, 64);
    auto pastEnd = Config().Interface(0, 0, 2, 0xFF).Endpoint(0x81, 2, 64).Add({40, 5, 0x02, 2, 64, 0, 0});
    auto shortInterface = Config().Add({5, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 1}).Interface(1, 0, 1, 0xFF);
    shortInterface.Endpoint(0x81, 2, 64);
    auto cut = Config().Interface(0, 0, 2, 0xFF).Endpoint(0x81, 2, 64).Endpoint(0x02, 2, 64);

    Case cases[] = {
        {"bLength 0 ends the walk", zeroLength, {}, {}, {1}, {0}},
        {"bLength 1 ends the walk", oneLength, {}, {}, {}, {0}},
        {"a descriptor running past the end is not returned", pastEnd, {}, {}, {1}, {0}},
        {"a short interface descriptor is stepped over", shortInterface, {}, {}, {2}, {1}},
        {"wTotalLength cuts the last endpoint", cut, cut.Size() - 3, cut.Size() - 3, {1}, {0}},
        {"wTotalLength cuts into the interface", cut, 12, 12, {}, {}},
        {"wTotalLength shorter than the configuration header", cut, 4, 9, {}, {}},
        {"wTotalLength beyond the descriptors (zero padding)", cut, cut.Size() + 16, {}, {1, 2}, {0}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        size_t total = k.total.value_or(k.config.Size());
        auto b = k.config.Build(total, k.length.value_or(total));
        auto walk = static_cast<ULONG>(std::min(total, k.length.value_or(total)));
        std::vector<long> endpoints, interfaces;
        for (size_t i : k.endpoints) endpoints.push_back(static_cast<long>(k.config.Start(i)));
        for (size_t i : k.interfaces) interfaces.push_back(static_cast<long>(k.config.Start(i)));

        EXPECT_EQ(AllOfType(b, walk, USB_ENDPOINT_DESCRIPTOR_TYPE), endpoints);
        auto *cd = AsConfig(b);
        std::vector<long> matched;
        PVOID start = cd;
        while (auto *i = USBD_ParseConfigurationDescriptorEx(cd, start, -1, -1, -1, -1, -1)) {
            matched.push_back(OffsetIn(b, i));
            start = reinterpret_cast<UCHAR *>(i) + i->bLength;
        }
        EXPECT_EQ(matched, interfaces);
    }
}

TEST(UsbdParseTest, InterfaceLengthRunsToTheNextInterface)
{
    Config c = Phone();
    auto b = c.Build();
    UCHAR *end = b.get() + c.Size();
    auto at = [&](size_t i) { return reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(b.get() + c.Start(i)); };

    // Functional and endpoint descriptors belong to the interface before them.
    EXPECT_EQ(USBD_GetInterfaceLength(at(1), end), c.Start(7) - c.Start(1));
    EXPECT_EQ(USBD_GetInterfaceLength(at(7), end), c.Start(10) - c.Start(7));
    // An alternate setting is another interface descriptor.
    EXPECT_EQ(USBD_GetInterfaceLength(at(10), end), 9u);
    EXPECT_EQ(USBD_GetInterfaceLength(at(11), end), c.Size() - c.Start(11));
    // BufferEnd bounds the count; a descriptor it cuts is left out.
    EXPECT_EQ(USBD_GetInterfaceLength(at(7), b.get() + c.Start(9) + 3), c.Start(9) - c.Start(7));
    EXPECT_EQ(USBD_GetInterfaceLength(at(7), b.get() + c.Start(7) + 8), 0u);

    // A zero-length descriptor after the interface ends the count.
    auto z = Config().Interface(0, 0, 1, 0xFF).Add({0, 0}).Endpoint(0x81, 2, 64);
    auto zb = z.Build();
    EXPECT_EQ(USBD_GetInterfaceLength(reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(zb.get() + z.Start(0)),
                                      zb.get() + z.Size()),
              9u);
}

// Builds the interface list of the phone's three interfaces (alternate 0).
std::vector<USBD_INTERFACE_LIST_ENTRY> PhoneList(PUSB_CONFIGURATION_DESCRIPTOR cd)
{
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG number = 0; number < 3; ++number)
        list.push_back({USBD_ParseConfigurationDescriptorEx(cd, cd, number, 0, -1, -1, -1), nullptr});
    list.push_back({nullptr, nullptr});
    return list;
}

TEST(UsbdCreateRequestTest, SelectConfigurationUrbHoldsEachInterfaceWithItsPipes)
{
    Config c = Phone();
    auto b = c.Build();
    auto *cd = AsConfig(b);
    auto list = PhoneList(cd);
    ASSERT_NE(list[2].InterfaceDescriptor, nullptr);

    PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 3));
    EXPECT_USBD(USBD_STATUS_SUCCESS, urb->UrbHeader.Status);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, cd);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationHandle, nullptr);

    // Records follow each other, each as long as its pipes need.
    const struct {
        UCHAR number;
        ULONG pipes;
        size_t offset;
    } expected[] = {{0, 1, 40}, {1, 2, 40 + 48}, {2, 0, 40 + 48 + 72}};
    auto *base = reinterpret_cast<UCHAR *>(urb);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        PUSBD_INTERFACE_INFORMATION info = list[i].Interface;
        ASSERT_EQ(reinterpret_cast<UCHAR *>(info), base + expected[i].offset);
        EXPECT_EQ(info->Length, GET_USBD_INTERFACE_SIZE(expected[i].pipes));
        EXPECT_EQ(info->InterfaceNumber, expected[i].number);
        EXPECT_EQ(info->AlternateSetting, 0);
        EXPECT_EQ(info->NumberOfPipes, expected[i].pipes);
        EXPECT_EQ(info->InterfaceHandle, nullptr);
        for (ULONG p = 0; p < info->NumberOfPipes; ++p) {
            EXPECT_EQ(info->Pipes[p].MaximumTransferSize, USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
            EXPECT_EQ(info->Pipes[p].PipeFlags, 0u);
            EXPECT_EQ(info->Pipes[p].PipeHandle, nullptr);
        }
    }
    ExFreePool(urb);

    // The deprecated form builds the same request from the configuration alone.
    USHORT size = 0;
    urb = USBD_CreateConfigurationRequest(cd, &size);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(size, GET_SELECT_CONFIGURATION_REQUEST_SIZE(3, 3));
    EXPECT_EQ(urb->UrbHeader.Length, size);
    auto *second = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR *>(urb) + 40 + 48);
    EXPECT_EQ(second->InterfaceNumber, 1);
    EXPECT_EQ(second->NumberOfPipes, 2u);
    ExFreePool(urb);
}

// Interfaces without pipes make the request shorter than the fixed record;
// the block still covers the record, zeroed past the request.
TEST(UsbdCreateRequestTest, PipelessRequestStillCoversTheFixedRecord)
{
    auto c = Config().Interface(0, 0, 0, 0xFF);
    auto b = c.Build();
    auto *cd = AsConfig(b);
    USBD_INTERFACE_LIST_ENTRY list[] = {{USBD_ParseConfigurationDescriptorEx(cd, cd, 0, 0, -1, -1, -1), nullptr},
                                        {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 0));
    EXPECT_EQ(urb->UrbSelectConfiguration.Interface.Length, GET_USBD_INTERFACE_SIZE(0));
    struct _URB_SELECT_CONFIGURATION copy;
    std::memcpy(&copy, urb, sizeof copy);
    EXPECT_EQ(copy.Interface.Pipes[0].MaximumTransferSize, 0u);
    ExFreePool(urb);
}

TEST(UsbdCreateRequestTest, UnbuildableRequestsYieldNull)
{
    auto b = Phone().Build();
    auto *cd = AsConfig(b);

    USBD_INTERFACE_LIST_ENTRY empty[] = {{nullptr, nullptr}};
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, empty), nullptr);

    // Eleven interfaces of 255 pipes need more than a USHORT can state.
    USB_INTERFACE_DESCRIPTOR wide = {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, 0, 255, 0xFF, 0, 0, 0};
    std::vector<USBD_INTERFACE_LIST_ENTRY> many(11, {&wide, nullptr});
    many.push_back({nullptr, nullptr});
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, many.data()), nullptr);
    many[10] = {nullptr, nullptr};
    PURB urb = USBD_CreateConfigurationRequestEx(cd, many.data());
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(urb->UrbHeader.Length, GET_SELECT_CONFIGURATION_REQUEST_SIZE(10, 2550));
    ExFreePool(urb);

    auto list = PhoneList(cd);
    vorn::verifier::ClearFaultPlans();
    vorn::verifier::AddFaultPlan({"ExAllocatePoolWithTag", vorn::verifier::FaultMode::EveryNth, 1});
    EXPECT_EQ(USBD_CreateConfigurationRequestEx(cd, list.data()), nullptr);
    USHORT size = 7;
    EXPECT_EQ(USBD_CreateConfigurationRequest(cd, &size), nullptr);
    vorn::verifier::ClearFaultPlans();
    EXPECT_EQ(size, 0);
}

} // namespace
