// Registry keys as framework objects: opening and creating keys, and every
// outcome of the value routines.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "peripheral_fixture.hpp"
#include "support/unicode_strings.hpp"
#include "wdf/fx_object.hpp"
#include "wdf/fx_registry.hpp"
#include "wdm/irql.hpp"
#include "wdm/registry.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::test {
namespace {

// The key every test works in, as the narrow path the platform registry takes; kKey16 must spell
// the same path in UTF-16 for the framework calls.
constexpr char kKey[] = "\\Registry\\Machine\\Software\\VornPeriph";
constexpr char16_t kKey16[] = u"\\Registry\\Machine\\Software\\VornPeriph";

// A counted string that owns its text, for the length of a call.
class RegistryTest : public PeripheralTest {
protected:
    // Seeds one value per outcome the tests check: a DWORD of 7, a REG_SZ "COM7", five REG_BINARY
    // bytes, a REG_SZ with no data and a REG_DWORD only two bytes long. Each ASSERT ends SetUp at
    // the first failure, so no test runs against a half-built key.
    void SetUp() override
    {
        PeripheralTest::SetUp();
        Registry &r = platform().registry();
        ASSERT_NT_SUCCESS(r.CreateKey(kKey));
        ASSERT_NT_SUCCESS(r.SetDword(kKey, "Count", 7));
        ASSERT_NT_SUCCESS(r.SetString(kKey, "Port", "COM7"));
        const uint8_t blob[] = {1, 2, 3, 4, 5};
        ASSERT_NT_SUCCESS(r.SetValue(kKey, "Blob", REG_BINARY, blob, sizeof blob));
        // Zero bytes of string data, which QueryString reports as STATUS_RESOURCE_DATA_NOT_FOUND
        // instead of as an empty string.
        ASSERT_NT_SUCCESS(r.SetValue(kKey, "Nothing", REG_SZ, nullptr, 0));
        const uint8_t shortDword[] = {1, 0};
        // Two bytes under a DWORD's four: the type matches, so a ULONG query must reject it by
        // size alone.
        ASSERT_NT_SUCCESS(r.SetValue(kKey, "Short", REG_DWORD, shortDword, sizeof shortDword));
    }

    // Opens the absolute key with no parent. EXPECT rather than ASSERT because gtest's ASSERT
    // macros only work in void functions; on failure the error is recorded and a null handle comes
    // back. The caller owns the handle and closes it with WdfRegistryClose.
    WDFKEY Open(ACCESS_MASK access)
    {
        WDFKEY key = nullptr;
        EXPECT_NT_SUCCESS(WdfRegistryOpenKey(nullptr, Us(kKey16), access, WDF_NO_OBJECT_ATTRIBUTES, &key));
        return key;
    }

    // Arms the verifier to fail the named routine; the write test expects the armed call to return
    // STATUS_INSUFFICIENT_RESOURCES.
    static void FailNext(const char *point)
    {
        verifier::FaultPlan plan;
        plan.point = point;
        // n is how many calls the plan fails; one, so each case arms exactly the fault it checks.
        plan.n = 1;
        verifier::AddFaultPlan(plan);
    }
};
using RegistryDeathTest = RegistryTest;

TEST_F(RegistryTest, QueryULong)
{
    struct Case {
        std::u16string value;
        ACCESS_MASK access;
        NTSTATUS expected;
    };
    // "Port" has the wrong type and "Short" the wrong size, and both give the same status.
    const Case cases[] = {
        {u"Count", KEY_READ, STATUS_SUCCESS},
        {u"count", GENERIC_READ, STATUS_SUCCESS}, // names ignore case; generic rights map
        {u"Missing", KEY_READ, STATUS_OBJECT_NAME_NOT_FOUND},
        {u"Port", KEY_READ, STATUS_OBJECT_TYPE_MISMATCH},
        {u"Short", KEY_READ, STATUS_OBJECT_TYPE_MISMATCH},
        // A kernel handle: the rights it was opened with are not checked.
        {u"Count", STANDARD_RIGHTS_ALL, STATUS_SUCCESS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(ToUtf8(c.value));
        // A fresh handle per case, so the access mask under test is the one this key was opened
        // with.
        WDFKEY key = Open(c.access);
        // Sentinel: after success the output must read 7, after any failure it must still read
        // 0xDEAD, so a failing query never writes to it.
        ULONG value = 0xDEAD;
        EXPECT_NT(c.expected, WdfRegistryQueryULong(key, Us(c.value), &value));
        EXPECT_EQ(value, NT_SUCCESS(c.expected) ? 7u : 0xDEADu);
        WdfRegistryClose(key);
    }
}

TEST_F(RegistryTest, QueryUnicodeString)
{
    struct Case {
        std::u16string value;
        USHORT maximumLength;
        NTSTATUS expected;
        USHORT byteLength;  // reported in ValueByteLength
        std::u16string text; // in Value afterwards
    };
    const Case cases[] = {
        {u"Port", 10, STATUS_SUCCESS, 10, u"COM7"}, // "COM7" and its NUL
        {u"Port", 64, STATUS_SUCCESS, 10, u"COM7"},
        {u"Port", 8, STATUS_BUFFER_OVERFLOW, 10, u"old"}, // nothing copied
        {u"Count", 64, STATUS_OBJECT_TYPE_MISMATCH, 0xFFFF, u"old"},
        {u"Missing", 64, STATUS_OBJECT_NAME_NOT_FOUND, 0xFFFF, u"old"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << ToUtf8(c.value) << " into " << c.maximumLength << " bytes");
        WDFKEY key = Open(KEY_READ);
        // 32 UTF-16 units (64 bytes) of real room, starting with "old" (6 bytes, the Length);
        // MaximumLength comes from the case, so the routine is told only that much. "COM7" and its
        // NUL take 5 units, 10 bytes: 10 fits exactly, while 8 overflows, leaves "old" and still
        // reports 10 so the caller can size a buffer.
        std::vector<char16_t> storage(32, u'\0');
        std::memcpy(storage.data(), u"old", 6);
        UNICODE_STRING value{6, c.maximumLength, reinterpret_cast<PWCH>(storage.data())};
        // 0xFFFF marks ValueByteLength as unwritten; only the type-mismatch and missing cases
        // expect it to stay so.
        USHORT byteLength = 0xFFFF;
        EXPECT_NT(c.expected, WdfRegistryQueryUnicodeString(key, Us(c.value), &byteLength, &value));
        EXPECT_EQ(byteLength, c.byteLength);
        EXPECT_EQ(View(value), c.text);
        WdfRegistryClose(key);
    }

    WDFKEY key = Open(KEY_READ);
    USHORT byteLength = 0;
    EXPECT_NT_SUCCESS(WdfRegistryQueryUnicodeString(key, Us(u"Port"), &byteLength, nullptr)); // length only
    EXPECT_EQ(byteLength, 10);
    // With both outputs null there is nothing to return, so the call is rejected.
    EXPECT_NT(STATUS_INVALID_PARAMETER, WdfRegistryQueryUnicodeString(key, Us(u"Port"), nullptr, nullptr));
}

TEST_F(RegistryTest, QueryString)
{
    struct Case {
        std::u16string value;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {u"Port", STATUS_SUCCESS},
        {u"Nothing", STATUS_RESOURCE_DATA_NOT_FOUND},
        {u"Count", STATUS_OBJECT_TYPE_MISMATCH},
        {u"Missing", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    // One handle with only KEY_QUERY_VALUE serves every case; reading needs no more.
    WDFKEY key = Open(KEY_QUERY_VALUE);
    for (const Case &c : cases) {
        SCOPED_TRACE(ToUtf8(c.value));
        WDFSTRING string;
        // A new, empty WDFSTRING per case, so the text checked afterwards shows whether this query
        // assigned it; every failure must leave it empty.
        ASSERT_NT_SUCCESS(WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &string));
        EXPECT_NT(c.expected, WdfRegistryQueryString(key, Us(c.value), string));
        UNICODE_STRING text;
        WdfStringGetUnicodeString(string, &text);
        EXPECT_EQ(View(text), NT_SUCCESS(c.expected) ? u"COM7" : u"");
    }
}

TEST_F(RegistryTest, QueryValue)
{
    struct Case {
        std::u16string value;
        ULONG bufferLength;
        bool withBuffer;
        NTSTATUS expected;
        ULONG queried;
        ULONG type;
    };
    const Case cases[] = {
        {u"Blob", 5, true, STATUS_SUCCESS, 5, REG_BINARY},
        {u"Blob", 4, true, STATUS_BUFFER_OVERFLOW, 5, REG_BINARY},
        {u"Blob", 0, false, STATUS_SUCCESS, 5, REG_BINARY}, // length and type only
        {u"Count", 8, true, STATUS_SUCCESS, 4, REG_DWORD},
        {u"Missing", 8, true, STATUS_OBJECT_NAME_NOT_FOUND, 0xEEEE, 0xEEEE},
    };
    WDFKEY key = Open(KEY_READ);
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << ToUtf8(c.value) << " into " << c.bufferLength << " bytes");
        uint8_t buffer[8];
        // 0xEE fill and 0xEEEE sentinels show which outputs the call wrote. Blob into 4 bytes
        // overflows yet reports length 5 and the type; without a buffer only length and type come
        // back; Count reports its 4 bytes in an 8-byte buffer; a missing value writes neither
        // output.
        std::memset(buffer, 0xEE, sizeof buffer);
        ULONG queried = 0xEEEE, type = 0xEEEE;
        EXPECT_NT(c.expected, WdfRegistryQueryValue(key, Us(c.value), c.bufferLength,
                                                    c.withBuffer ? buffer : nullptr, &queried, &type));
        EXPECT_EQ(queried, c.queried);
        EXPECT_EQ(type, c.type);
        // The first byte still at the fill value shows an overflow copies nothing, not a partial
        // prefix.
        if (c.expected == STATUS_BUFFER_OVERFLOW) { // nothing copied
            EXPECT_EQ(buffer[0], 0xEE);
        }
        // After a full binary copy the fifth byte is the blob's last, 5.
        if (c.expected == STATUS_SUCCESS && c.withBuffer && c.type == REG_BINARY) {
            EXPECT_EQ(buffer[4], 5);
        }
    }
}

TEST_F(RegistryTest, AssignmentsWriteWhatTheQueriesRead)
{
    WDFKEY key = Open(KEY_READ | KEY_WRITE);
    ASSERT_NT_SUCCESS(WdfRegistryAssignULong(key, Us(u"Speed"), 115200));
    ASSERT_NT_SUCCESS(WdfRegistryAssignUnicodeString(key, Us(u"Port"), Us(u"COM12")));
    uint8_t raw[] = {9, 8, 7};
    ASSERT_NT_SUCCESS(WdfRegistryAssignValue(key, Us(u"Blob"), REG_BINARY, sizeof raw, raw));

    // Reads back through the platform registry, not the framework, so each write is checked where
    // it landed.
    Registry &r = platform().registry();
    ULONG speed = 0;
    EXPECT_NT_SUCCESS(r.QueryDword(kKey, "Speed", &speed));
    EXPECT_EQ(speed, 115200u);
    RegValue port;
    ASSERT_NT_SUCCESS(r.QueryValue(kKey, "Port", &port));
    EXPECT_EQ(port.type, ULONG(REG_SZ));
    EXPECT_EQ(port.data, EncodeString("COM12")); // NUL-terminated
    RegValue blob;
    ASSERT_NT_SUCCESS(r.QueryValue(kKey, "Blob", &blob));
    EXPECT_EQ(blob.data, std::vector<uint8_t>(raw, raw + 3));

    ASSERT_NT_SUCCESS(WdfRegistryRemoveValue(key, Us(u"Speed")));
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, WdfRegistryQueryULong(key, Us(u"Speed"), &speed));
    // Removing a value that is already gone is an error, not a quiet success.
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, WdfRegistryRemoveValue(key, Us(u"Speed")));
}

TEST_F(RegistryTest, WritesCanBeFailedAndChangeNothing)
{
    struct Case {
        const char *point;
        // A function pointer, so every lambda below must be captureless to convert to it.
        NTSTATUS (*write)(WDFKEY);
    };
    const Case cases[] = {
        {"WdfRegistryAssignULong", [](WDFKEY k) { return WdfRegistryAssignULong(k, Us(u"Count"), 1); }},
        {"WdfRegistryAssignUnicodeString",
         [](WDFKEY k) { return WdfRegistryAssignUnicodeString(k, Us(u"Count"), Us(u"x")); }},
        {"WdfRegistryAssignValue",
         [](WDFKEY k) {
             ULONG one = 1;
             return WdfRegistryAssignValue(k, Us(u"Count"), REG_DWORD, sizeof one, &one);
         }},
        {"WdfRegistryRemoveValue", [](WDFKEY k) { return WdfRegistryRemoveValue(k, Us(u"Count")); }},
    };
    // One handle with every right, reused across cases, so only the armed fault can make a write
    // fail.
    WDFKEY writable = Open(KEY_ALL_ACCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.point);
        FailNext(c.point);
        EXPECT_NT(STATUS_INSUFFICIENT_RESOURCES, c.write(writable));
        ULONG count = 0;
        EXPECT_NT_SUCCESS(platform().registry().QueryDword(kKey, "Count", &count));
        // "Count" held 7 from SetUp; still 7 means the failed write, including removal, left the
        // value as it was.
        EXPECT_EQ(count, 7u); // untouched
    }
}

TEST_F(RegistryTest, OpenAndCreateKeys)
{
    WDFKEY parent = Open(KEY_READ | KEY_CREATE_SUB_KEY);
    WDFKEY key = nullptr;
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, WdfRegistryOpenKey(parent, Us(u"Sub"), KEY_READ, nullptr, &key));
    // A failed open leaves the output handle null.
    EXPECT_EQ(key, nullptr);

    ULONG disposition = 0;
    ASSERT_NT_SUCCESS(WdfRegistryCreateKey(parent, Us(u"Sub"), KEY_ALL_ACCESS, REG_OPTION_NON_VOLATILE,
                                           &disposition, nullptr, &key));
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(platform().registry().KeyExists(std::string(kKey) + "\\Sub"));
    // The new key object's parent is the driver object, not the parent key it was created under.
    EXPECT_EQ(Fx(key)->parent()->handle(), WDFOBJECT(driver()));
    WdfRegistryClose(key);
    // The same name again, with other rights, opens the existing key and says so in the
    // disposition.
    ASSERT_NT_SUCCESS(WdfRegistryCreateKey(parent, Us(u"Sub"), KEY_READ, REG_OPTION_NON_VOLATILE,
                                           &disposition, nullptr, &key));
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    ASSERT_NT_SUCCESS(WdfRegistryOpenKey(parent, Us(u"Sub"), KEY_READ, nullptr, &key));

    // Only the last component may be new; a kernel handle's rights are not
    // checked, so a parent opened for reading will do.
    EXPECT_NT(STATUS_OBJECT_NAME_NOT_FOUND, WdfRegistryCreateKey(parent, Us(u"Gone\\Sub"), KEY_READ, 0,
                                                                 nullptr, nullptr, &key));
    EXPECT_NT_SUCCESS(WdfRegistryCreateKey(Open(KEY_READ), Us(u"Other"), KEY_READ, 0, nullptr, nullptr, &key));
    // With no parent the name must be a full path starting with a backslash, so a relative path is
    // an invalid name.
    EXPECT_NT(STATUS_OBJECT_NAME_INVALID,
              WdfRegistryOpenKey(nullptr, Us(u"Machine\\Software"), KEY_READ, nullptr, &key));
    // Two backslashes in a row make an empty component, which is rejected as invalid.
    EXPECT_NT(STATUS_OBJECT_NAME_INVALID, WdfRegistryOpenKey(parent, Us(u"a\\\\b"), KEY_READ, nullptr, &key));
}

TEST_F(RegistryTest, KeyDeletedUnderAnOpenHandle)
{
    WDFKEY key = Open(KEY_ALL_ACCESS);
    // The key goes away under a handle that is still open.
    ASSERT_NT_SUCCESS(platform().registry().DeleteKey(kKey, true));
    ULONG value;
    // Reads and writes through that handle then report STATUS_KEY_DELETED, not a missing value.
    EXPECT_NT(STATUS_KEY_DELETED, WdfRegistryQueryULong(key, Us(u"Count"), &value));
    EXPECT_NT(STATUS_KEY_DELETED, WdfRegistryAssignULong(key, Us(u"Count"), 1));
}

// Global across tests, so each test that reads it resets it first.
std::atomic<int> g_keysDestroyed{0};
VOID CountKeyDestroy(WDFOBJECT) { ++g_keysDestroyed; }

TEST_F(RegistryTest, CloseDeletesTheKeyObject)
{
    g_keysDestroyed = 0;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtDestroyCallback = CountKeyDestroy;
    WDFKEY key;
    ASSERT_NT_SUCCESS(WdfRegistryOpenKey(nullptr, Us(kKey16), KEY_READ, &attributes, &key));
    WdfRegistryClose(key);
    // Checked right after Close: closing alone destroys the object, and the destroy callback runs
    // once before Close returns.
    EXPECT_EQ(g_keysDestroyed.load(), 1);
}

TEST_F(RegistryDeathTest, RegistryRoutinesArePassiveOnly)
{
    // The whole body runs inside the death statement, so the key is opened at passive level in the
    // same process before the IRQL is raised to DISPATCH_LEVEL, which the message reports as 2.
    EXPECT_DEATH(
        {
            WDFKEY key = Open(KEY_READ);
            IrqlScope dispatch(DISPATCH_LEVEL);
            ULONG value;
            (void)WdfRegistryQueryULong(key, Us(u"Count"), &value);
        },
        "DRIVER_VERIFIER_DETECTED_VIOLATION.*\n.*WdfRegistryQueryULong called at IRQL 2");
}

} // namespace
} // namespace vorn::test
