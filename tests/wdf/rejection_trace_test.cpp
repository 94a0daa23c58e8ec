// Traced rejections: a framework call that turns down its input or state
// returns its status and says why in one error-level line of the debug-print
// channel, "<call>: <argument and what is wrong>: <status in words>"; an
// ordinary outcome (a lookup that finds nothing) prints nothing.
#include <gtest/gtest.h>
#include <wdf.h>
#include <wdfusb.h>

#include <functional>
#include <string>
#include <vector>

#include "support/fx_fixture.hpp"
#include "wdm/debug_print.hpp"
#include "wdm/wide.hpp"

namespace vorn::test {
namespace {

// The buffered control code for the only request sent to the device's default queue.
constexpr ULONG kWork = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x930, METHOD_BUFFERED, FILE_ANY_ACCESS);

// A counted string that owns its text for the length of a call.
struct Us {
    // text is declared before unicode, so it is built first and MakeUnicodeString points into it.
    // Copying is deleted because a copy's unicode would still point at the source's text.
    explicit Us(std::u16string s) : text(std::move(s)), unicode(MakeUnicodeString(text)) {}
    Us(const Us &) = delete;
    operator PCUNICODE_STRING() const { return &unicode; }
    std::u16string text;
    UNICODE_STRING unicode;
};

// A child created from its parent's cleanup callback, once the parent's
// deletion has begun: what the creation returned.
NTSTATUS g_childOfADyingParent = STATUS_PENDING;

// Runs as the parent's cleanup callback, once its deletion has begun, and keeps the creation's
// status for the row that checks it.
VOID CreateAChildOfTheDyingParent(WDFOBJECT parent)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = parent;
    WDFMEMORY child;
    g_childOfADyingParent = WdfMemoryCreate(&attributes, NonPagedPool, 0, 8, &child, nullptr);
}

class RejectionTraceTest : public FxTest {
protected:
    // A started device whose default queue hands each control request to
    // onRequest_ and completes it.
    void SetUp() override
    {
        FxTest::SetUp();
        ProbeDeviceOptions o;
        o.name = u"\\Device\\VornRejections";
        o.configure = [this](WDFDEVICE d) {
            ProbeQueueHooks hooks;
            hooks.ioctl = [this](WDFQUEUE, WDFREQUEST r, size_t, size_t, ULONG) {
                // The handler's status is saved before the request completes; Control reads it
                // once DeviceIoControl has returned.
                fromRequest_ = onRequest_(r);
                WdfRequestComplete(r, STATUS_SUCCESS);
            };
            return MakeProbeQueue(d, {.dispatch = WdfIoQueueDispatchParallel, .defaultQueue = true}, hooks,
                                  nullptr);
        };
        ASSERT_NT_SUCCESS(AddProbe(o, &device_));
    }

    // Sends one control request with `inputLength` bytes of input; the status
    // onRequest_ returned for it.
    NTSTATUS Control(ULONG inputLength, std::function<NTSTATUS(WDFREQUEST)> onRequest)
    {
        onRequest_ = std::move(onRequest);
        // Reset, so a request that never reaches the handler shows as STATUS_PENDING.
        fromRequest_ = STATUS_PENDING;
        io::Handle h = Open("\\Device\\VornRejections", false);
        std::vector<char> input(inputLength);
        // The request is always completed with STATUS_SUCCESS whatever onRequest_ returned, so the
        // control call itself must succeed; the row's status comes from fromRequest_.
        EXPECT_NT_SUCCESS(h.DeviceIoControl(kWork, input.data(), inputLength, nullptr, 0));
        return fromRequest_;
    }

    WDFDEVICE device_ = nullptr;
    std::function<NTSTATUS(WDFREQUEST)> onRequest_;
    NTSTATUS fromRequest_ = STATUS_PENDING;
};

TEST_F(RejectionTraceTest, ARejectionReturnsItsStatusAndTracesOneErrorLineNamingCallArgumentAndStatus)
{
    // The size the send-options row expects the framework to name as correct.
    const std::string sendOptionsSize = std::to_string(sizeof(WDF_REQUEST_SEND_OPTIONS));
    struct Row {
        const char *what;
        std::function<NTSTATUS()> call;
        NTSTATUS expected;
        std::string line; // empty: nothing traced
    };
    const Row rows[] = {
        {"queue of an unknown dispatch type",
         [&] {
             WDF_IO_QUEUE_CONFIG config;
             WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
             config.DispatchType = static_cast<WDF_IO_QUEUE_DISPATCH_TYPE>(7);
             WDFQUEUE queue;
             return WdfIoQueueCreate(device_, &config, WDF_NO_OBJECT_ATTRIBUTES, &queue);
         },
         STATUS_INVALID_PARAMETER,
         "WdfIoQueueCreate: Config->DispatchType 7 is not a dispatch type: STATUS_INVALID_PARAMETER (0xC000000D)"},
        {"input buffer below the minimum",
         [&] {
             // An 8-byte input against a minimum of 9: one byte short.
             return Control(8, [](WDFREQUEST r) {
                 PVOID buffer;
                 size_t length;
                 return WdfRequestRetrieveInputBuffer(r, 9, &buffer, &length);
             });
         },
         STATUS_BUFFER_TOO_SMALL,
         "WdfRequestRetrieveInputBuffer: MinimumRequiredLength 9 is above the request's 8-byte input buffer: "
         "STATUS_BUFFER_TOO_SMALL (0xC0000023)"},
        {"send options of the wrong size",
         [&] {
             WDFREQUEST r;
             EXPECT_NT_SUCCESS(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfDeviceGetIoTarget(device_), &r));
             WDF_REQUEST_SEND_OPTIONS options;
             WDF_REQUEST_SEND_OPTIONS_INIT(&options, 0);
             // Four bytes over the structure's size.
             options.Size += 4;
             EXPECT_FALSE(WdfRequestSend(r, WdfDeviceGetIoTarget(device_), &options));
             // WdfRequestSend only returns FALSE; the rejection's status is read from the request.
             NTSTATUS status = WdfRequestGetStatus(r);
             WdfObjectDelete(r);
             return status;
         },
         STATUS_INFO_LENGTH_MISMATCH,
         "WdfRequestSend: Options->Size " + std::to_string(sizeof(WDF_REQUEST_SEND_OPTIONS) + 4) + " is not " +
             sendOptionsSize + ": STATUS_INFO_LENGTH_MISMATCH (0xC0000004)"},
        {"copy past the end of a memory object",
         [&] {
             WDFMEMORY memory;
             EXPECT_NT_SUCCESS(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 16, &memory, nullptr));
             char out[16];
             // Offset 4 plus 13 bytes ends at 17, one byte past the 16-byte memory.
             NTSTATUS status = WdfMemoryCopyToBuffer(memory, 4, out, 13);
             WdfObjectDelete(memory);
             return status;
         },
         STATUS_BUFFER_TOO_SMALL,
         "WdfMemoryCopyToBuffer: SourceOffset 4 + NumBytesToCopyTo 13 is past the end of a 16-byte SourceMemory: "
         "STATUS_BUFFER_TOO_SMALL (0xC0000023)"},
        {"collection without a place for its handle",
         [&] { return WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, nullptr); }, STATUS_INVALID_PARAMETER,
         "WdfCollectionCreate: Collection is NULL: STATUS_INVALID_PARAMETER (0xC000000D)"},
        {"USB target given a parent",
         [&] {
             WDF_OBJECT_ATTRIBUTES attributes;
             WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
             attributes.ParentObject = device_;
             WDFUSBDEVICE usb;
             return WdfUsbTargetDeviceCreate(device_, &attributes, &usb);
         },
         STATUS_INVALID_PARAMETER,
         "WdfUsbTargetDeviceCreate: Attributes->ParentObject is set: STATUS_INVALID_PARAMETER (0xC000000D)"},
        {"a parent that is being deleted",
         [&] {
             WDF_OBJECT_ATTRIBUTES attributes;
             WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
             attributes.EvtCleanupCallback = CreateAChildOfTheDyingParent;
             WDFMEMORY parent;
             EXPECT_NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPool, 0, 8, &parent, nullptr));
             // Reset after the parent is created, so the value returned comes only from the
             // cleanup that deletion runs.
             g_childOfADyingParent = STATUS_PENDING;
             WdfObjectDelete(parent);
             return g_childOfADyingParent;
         },
         STATUS_DELETE_PENDING,
         "WdfMemoryCreate: the parent object is being deleted: STATUS_DELETE_PENDING (0xC0000056)"},
        {"a value that is not there is an answer, not a rejection",
         [&] {
             WDFKEY key;
             EXPECT_NT_SUCCESS(
                 WdfDeviceOpenRegistryKey(device_, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES, &key));
             ULONG value;
             NTSTATUS status = WdfRegistryQueryULong(key, Us(u"Missing"), &value);
             WdfRegistryClose(key);
             return status;
         },
         STATUS_OBJECT_NAME_NOT_FOUND, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // A fresh capture of error-level lines per row, so one row's output never counts toward
        // the next.
        dbg::ScopedCapture capture(TRACE_LEVEL_ERROR);
        EXPECT_NT(row.expected, row.call());
        std::vector<std::string> expected;
        // The expected list holds exactly the row's line, or nothing for an empty one: a rejection
        // must trace one line and an ordinary miss none.
        if (!row.line.empty()) expected.push_back(row.line);
        EXPECT_EQ(expected, capture.Lines());
    }
}

} // namespace
} // namespace vorn::test
