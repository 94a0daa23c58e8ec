// The object core (contexts, the object tree, references), strings, memory
// objects and collections.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "peripheral_fixture.hpp"
#include "wdf/fx_driver.hpp"
#include "wdf/fx_memory.hpp"
#include "wdm/driver_objects.hpp"
#include "wdm/irql.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::test {
namespace {

struct Tagged {
    int id;
    unsigned char bytes[60];
};
WDF_DECLARE_CONTEXT_TYPE(Tagged);
struct Extra {
    int value;
};
WDF_DECLARE_CONTEXT_TYPE(Extra);
struct Unused {
    int value;
};
WDF_DECLARE_CONTEXT_TYPE(Unused);

// Cleanup and destroy callbacks in the order they ran, by the id in the
// object's Tagged context.
std::vector<std::string> g_events;
VOID LogCleanup(WDFOBJECT o) { g_events.push_back("cleanup " + std::to_string(WdfObjectGet_Tagged(o)->id)); }
VOID LogDestroy(WDFOBJECT o) { g_events.push_back("destroy " + std::to_string(WdfObjectGet_Tagged(o)->id)); }
VOID LogExtraCleanup(WDFOBJECT) { g_events.push_back("cleanup extra"); }
VOID LogExtraDestroy(WDFOBJECT) { g_events.push_back("destroy extra"); }

bool AllZero(const void *p, size_t n)
{
    auto *b = static_cast<const unsigned char *>(p);
    return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

std::atomic<int> g_destroyed{0};
std::atomic<int> g_cleanedUp{0};
VOID CountDestroy(WDFOBJECT) { ++g_destroyed; }
VOID CountCleanup(WDFOBJECT) { ++g_cleanedUp; }

class ObjectsTest : public PeripheralTest {
protected:
    void SetUp() override
    {
        g_destroyed = 0;
        g_cleanedUp = 0;
        g_events.clear();
        PeripheralTest::SetUp();
    }

    // A memory object with a Tagged context carrying `id`, whose callbacks
    // log to g_events.
    static WDFMEMORY TaggedMemory(int id, WDFOBJECT parent = nullptr)
    {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, Tagged);
        attributes.ParentObject = parent;
        attributes.EvtCleanupCallback = LogCleanup;
        attributes.EvtDestroyCallback = LogDestroy;
        WDFMEMORY memory = nullptr;
        EXPECT_NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 8, &memory, nullptr));
        if (memory != nullptr) WdfObjectGet_Tagged(memory)->id = id;
        return memory;
    }

    // A small memory object that counts its cleanup and destruction.
    WDFMEMORY CountedMemory()
    {
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.EvtCleanupCallback = CountCleanup;
        attributes.EvtDestroyCallback = CountDestroy;
        WDFMEMORY memory = nullptr;
        EXPECT_NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, 'tseT', 8, &memory, nullptr));
        return memory;
    }

    static WDFOBJECT ParentOf(WDFOBJECT object) { return Fx(object)->parent()->handle(); }

    static void FailNext(const char *point)
    {
        verifier::FaultPlan plan;
        plan.point = point;
        plan.mode = verifier::FaultMode::NthCall;
        plan.n = 1;
        verifier::AddFaultPlan(plan);
    }
};
using ObjectsDeathTest = ObjectsTest;

// -------------------------------------------------------------- object core

TEST_F(ObjectsTest, TypedContextIsZeroFilledAndFoundOnlyByItsType)
{
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, Tagged);
    WDFMEMORY memory;
    ASSERT_NT_SUCCESS(WdfMemoryCreate(&attributes, NonPagedPoolNx, 0, 8, &memory, nullptr));
    Tagged *tagged = WdfObjectGet_Tagged(memory);
    ASSERT_NE(tagged, nullptr);
    EXPECT_TRUE(AllZero(tagged, sizeof *tagged));
    EXPECT_EQ(WdfObjectContextGetObject(tagged), WDFOBJECT(memory));
    EXPECT_EQ(WdfObjectGet_Unused(memory), nullptr);

    WDFMEMORY plain;
    ASSERT_NT_SUCCESS(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 8, &plain, nullptr));
    EXPECT_EQ(WdfObjectGet_Tagged(plain), nullptr);
}

TEST_F(ObjectsTest, DeletingAParentDeletesItsChildrenFirstNewestFirst)
{
    WDFMEMORY parent = TaggedMemory(1);
    WDFMEMORY older = TaggedMemory(2, parent);
    TaggedMemory(3, parent);
    TaggedMemory(4, older);
    WdfObjectDelete(parent);
    EXPECT_EQ(g_events, (std::vector<std::string>{"cleanup 3", "destroy 3", "cleanup 4", "destroy 4", "cleanup 2",
                                                  "destroy 2", "cleanup 1", "destroy 1"}));
}

TEST_F(ObjectsTest, ReferenceKeepsADeletedObjectUntilTheLastDereference)
{
    WDFMEMORY memory = TaggedMemory(7);
    WdfObjectReference(memory);
    WdfObjectReference(memory);
    WdfObjectDelete(memory);
    EXPECT_EQ(g_events, std::vector<std::string>{"cleanup 7"});
    EXPECT_EQ(WdfObjectGet_Tagged(memory)->id, 7); // the context lives on with the object
    WdfObjectDereference(memory);
    EXPECT_EQ(g_events.size(), 1u);
    WdfObjectDereference(memory);
    EXPECT_EQ(g_events, (std::vector<std::string>{"cleanup 7", "destroy 7"}));
}

TEST_F(ObjectsTest, AllocateContextAddsOneContextPerType)
{
    WDF_OBJECT_ATTRIBUTES extra;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&extra, Extra);
    extra.EvtCleanupCallback = LogExtraCleanup;
    extra.EvtDestroyCallback = LogExtraDestroy;

    // An object created without a context gets one.
    WDFMEMORY plain;
    ASSERT_NT_SUCCESS(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 0, 8, &plain, nullptr));
    PVOID added = nullptr;
    ASSERT_NT_SUCCESS(WdfObjectAllocateContext(plain, &extra, &added));
    ASSERT_NE(added, nullptr);
    EXPECT_TRUE(AllZero(added, sizeof(Extra)));
    EXPECT_EQ(WdfObjectGet_Extra(plain), added);
    EXPECT_EQ(WdfObjectContextGetObject(added), WDFOBJECT(plain));
    PVOID again = nullptr;
    EXPECT_NT(STATUS_OBJECT_NAME_EXISTS, WdfObjectAllocateContext(plain, &extra, &again));
    EXPECT_EQ(again, added);

    // Next to the creation context; each context's callbacks run, the
    // object's own first.
    WDFMEMORY tagged = TaggedMemory(5);
    WDF_OBJECT_ATTRIBUTES sameType;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&sameType, Tagged);
    EXPECT_NT(STATUS_OBJECT_NAME_EXISTS, WdfObjectAllocateContext(tagged, &sameType, &again));
    EXPECT_EQ(again, WdfObjectGet_Tagged(tagged));
    ASSERT_NT_SUCCESS(WdfObjectAllocateContext(tagged, &extra, &added));
    EXPECT_EQ(WdfObjectGet_Extra(tagged), added);
    EXPECT_EQ(WdfObjectGet_Tagged(tagged)->id, 5);
    WdfObjectDelete(tagged);
    EXPECT_EQ(g_events, (std::vector<std::string>{"cleanup 5", "cleanup extra", "destroy 5", "destroy extra"}));
}

// ------------------------------------------------------------------ strings

TEST_F(ObjectsTest, StringKeepsItsOwnCopyOfTheText)
{
    std::u16string text = u"COM7";
    UNICODE_STRING source = MakeUnicodeString(text);
    WDFSTRING string;
    ASSERT_NT_SUCCESS(WdfStringCreate(&source, WDF_NO_OBJECT_ATTRIBUTES, &string));
    text[3] = u'9';

    UNICODE_STRING out;
    WdfStringGetUnicodeString(string, &out);
    EXPECT_EQ(View(out), u"COM7");
    EXPECT_NE(out.Buffer, source.Buffer);
}

TEST_F(ObjectsTest, StringFromNoTextIsEmpty)
{
    WDFSTRING string;
    ASSERT_NT_SUCCESS(WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &string));
    UNICODE_STRING out{};
    out.Length = 99;
    WdfStringGetUnicodeString(string, &out);
    EXPECT_EQ(out.Length, 0);
}

TEST_F(ObjectsTest, ObjectsWithoutAParentBelongToTheDriver)
{
    WDFSTRING string;
    ASSERT_NT_SUCCESS(WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &string));
    WDFMEMORY memory;
    ASSERT_NT_SUCCESS(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, PagedPool, 0, 4, &memory, nullptr));
    char block[4];
    WDFMEMORY preallocated;
    ASSERT_NT_SUCCESS(WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, block, sizeof block, &preallocated));
    WDFCOLLECTION collection;
    ASSERT_NT_SUCCESS(WdfCollectionCreate(WDF_NO_OBJECT_ATTRIBUTES, &collection));

    for (WDFOBJECT object : {WDFOBJECT(string), WDFOBJECT(memory), WDFOBJECT(preallocated), WDFOBJECT(collection)})
        EXPECT_EQ(ParentOf(object), WDFOBJECT(driver()));
}

NTSTATUS SecondDriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, WDF_NO_HANDLE);
}

WDFDRIVER g_driverInCallback;
VOID RecordDriver(WDFOBJECT) { g_driverInCallback = WdfGetDriver(); }

// With two framework drivers loaded, a cleanup or destroy callback still
// runs as its own driver, whichever thread deletes the object: WdfGetDriver
// answers from the object's tree.
TEST_F(ObjectsTest, CallbacksRunAsTheirObjectsDriverWhenSeveralDriversAreLoaded)
{
    const WDFDRIVER probe = driver();
    PDRIVER_OBJECT second = nullptr;
    ASSERT_NT_SUCCESS(LoadDriverObject(u"VornSecond", SecondDriverEntry,
                                       u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VornSecond",
                                       &second));
    for (bool cleanup : {true, false}) {
        SCOPED_TRACE(cleanup ? "cleanup" : "destroy");
        WDF_OBJECT_ATTRIBUTES attributes;
        WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
        attributes.ParentObject = probe;
        (cleanup ? attributes.EvtCleanupCallback : attributes.EvtDestroyCallback) = RecordDriver;
        WDFCOLLECTION object = nullptr;
        ASSERT_NT_SUCCESS(WdfCollectionCreate(&attributes, &object));
        g_driverInCallback = nullptr;
        std::thread([object] { WdfObjectDelete(object); }).join(); // a thread that runs no driver's callback
        EXPECT_EQ(g_driverInCallback, probe);
    }
    UnloadDriverObject(second);
}

TEST_F(ObjectsTest, CreationFaultsFailWithInsufficientResources)
{
    struct Case {
        const char *point;
        NTSTATUS (*create)(WDFOBJECT *);
    };
    static char block[4];
    const Case cases[] = {
        {"WdfStringCreate",
         [](WDFOBJECT *o) { return WdfStringCreate(nullptr, nullptr, reinterpret_cast<WDFSTRING *>(o)); }},
        {"WdfMemoryCreate",
         [](WDFOBJECT *o) {
             return WdfMemoryCreate(nullptr, NonPagedPoolNx, 0, 4, reinterpret_cast<WDFMEMORY *>(o), nullptr);
         }},
        {"WdfMemoryCreatePreallocated",
         [](WDFOBJECT *o) {
             return WdfMemoryCreatePreallocated(nullptr, block, sizeof block, reinterpret_cast<WDFMEMORY *>(o));
         }},
        {"WdfCollectionCreate",
         [](WDFOBJECT *o) { return WdfCollectionCreate(nullptr, reinterpret_cast<WDFCOLLECTION *>(o)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.point);
        FailNext(c.point);
        WDFOBJECT object = reinterpret_cast<WDFOBJECT>(1);
        EXPECT_NT(STATUS_INSUFFICIENT_RESOURCES, c.create(&object));
        EXPECT_EQ(object, nullptr);
        EXPECT_NT_SUCCESS(c.create(&object)); // only the one call fails
    }
}

// ------------------------------------------------------------------- memory

TEST_F(ObjectsTest, MemoryHandsOutAWritableBufferOfTheSizeAsked)
{
    WDFMEMORY memory;
    PVOID buffer = nullptr;
    ASSERT_NT_SUCCESS(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPoolNx, 'tseT', 100, &memory, &buffer));
    std::memset(buffer, 0xA5, 100);
    size_t size = 0;
    EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(static_cast<wdf::FxMemory *>(Fx(memory))->tag(), ULONG('tseT'));
}

TEST_F(ObjectsTest, MemoryOfNoBytesIsAnInvalidParameter)
{
    WDFMEMORY memory = reinterpret_cast<WDFMEMORY>(1);
    EXPECT_NT(STATUS_INVALID_PARAMETER, WdfMemoryCreate(nullptr, NonPagedPoolNx, 0, 0, &memory, nullptr));
    EXPECT_EQ(memory, nullptr);
    char block[1];
    EXPECT_NT(STATUS_INVALID_PARAMETER, WdfMemoryCreatePreallocated(nullptr, block, 0, &memory));
    EXPECT_NT(STATUS_INVALID_PARAMETER, WdfMemoryCreatePreallocated(nullptr, nullptr, 1, &memory));
}

TEST_F(ObjectsTest, DefaultPoolTagComesFromTheDriver)
{
    struct Case {
        std::u16string service;
        ULONG configured;
        ULONG expected;
    };
    const Case cases[] = {
        {u"Serial", 0, 'ireS'},
        {u"WdfSerial", 0, 'ireS'}, // a leading "WDF" is skipped
        {u"WDFab", 0, 'rDxF'},     // fewer than four characters left
        {u"Pnp", 0, 'rDxF'},
        {u"Serial", 'gaT1', 'gaT1'},
    };
    for (const Case &c : cases) {
        WDF_DRIVER_CONFIG config;
        WDF_DRIVER_CONFIG_INIT(&config, nullptr);
        config.DriverPoolTag = c.configured;
        auto *fake = new wdf::FxDriver(nullptr, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + c.service,
                                       config);
        EXPECT_EQ(wdf::DefaultPoolTag(fake), c.expected) << ToUtf8(c.service);
        delete fake; // never entered the handle table
    }

    WDFMEMORY memory;
    ASSERT_NT_SUCCESS(WdfMemoryCreate(nullptr, NonPagedPoolNx, 0, 4, &memory, nullptr));
    EXPECT_EQ(static_cast<wdf::FxMemory *>(Fx(memory))->tag(), ULONG('nroV')); // the service "VornProbe"
}

TEST_F(ObjectsTest, CopiesCheckTheRangeFirst)
{
    struct Case {
        bool toBuffer;
        size_t offset;
        size_t length;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {true, 0, 16, STATUS_SUCCESS},          {true, 4, 12, STATUS_SUCCESS},
        {true, 16, 0, STATUS_SUCCESS},          {true, 4, 13, STATUS_BUFFER_TOO_SMALL},
        {true, 0, 17, STATUS_BUFFER_TOO_SMALL}, {true, 17, 0, STATUS_BUFFER_TOO_SMALL},
        {false, 0, 16, STATUS_SUCCESS},         {false, 15, 1, STATUS_SUCCESS},
        {false, 4, 13, STATUS_BUFFER_TOO_SMALL}, {false, 17, 0, STATUS_INVALID_BUFFER_SIZE},
        {false, 17, 1, STATUS_INVALID_BUFFER_SIZE},
    };
    char block[16];
    WDFMEMORY memory;
    ASSERT_NT_SUCCESS(WdfMemoryCreatePreallocated(nullptr, block, sizeof block, &memory));
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.toBuffer ? "to" : "from") << " offset " << c.offset << " length "
                                          << c.length);
        for (size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<char>('a' + i);
        char other[32];
        std::memset(other, '#', sizeof other);
        NTSTATUS status = c.toBuffer ? WdfMemoryCopyToBuffer(memory, c.offset, other, c.length)
                                     : WdfMemoryCopyFromBuffer(memory, c.offset, other, c.length);
        EXPECT_NT(c.expected, status);
        if (!NT_SUCCESS(status)) {
            EXPECT_EQ(std::string(block, sizeof block), "abcdefghijklmnop");
            EXPECT_EQ(std::string(other, sizeof other), std::string(32, '#'));
        } else if (c.toBuffer) {
            EXPECT_EQ(std::string(other, c.length), std::string(block + c.offset, c.length));
        } else {
            EXPECT_EQ(std::string(block + c.offset, c.length), std::string(c.length, '#'));
        }
    }
    EXPECT_NT(STATUS_INVALID_PARAMETER, WdfMemoryCopyToBuffer(memory, 0, nullptr, 1));
}

TEST_F(ObjectsTest, PreallocatedMemoryLeavesTheBufferToItsOwner)
{
    auto *block = static_cast<char *>(ExAllocatePoolWithTag(NonPagedPoolNx, 8, 'nwoO'));
    WDFMEMORY memory;
    ASSERT_NT_SUCCESS(WdfMemoryCreatePreallocated(nullptr, block, 8, &memory));
    EXPECT_EQ(WdfMemoryGetBuffer(memory, nullptr), block);
    WdfObjectDelete(memory);
    block[7] = 1; // still the owner's
    ExFreePoolWithTag(block, 'nwoO');
}

TEST_F(ObjectsDeathTest, DriverCannotDeleteMemoryTheFrameworkDescribes)
{
    EXPECT_DEATH(
        {
            char block[4];
            WDFCOLLECTION owner;
            (void)WdfCollectionCreate(nullptr, &owner);
            wdf::FxMemory *described;
            (void)wdf::DescribeMemory(Fx(owner), block, sizeof block, &described);
            WdfObjectDelete(described->handle());
        },
        "WDF_VIOLATION.*\n.*WdfObjectDelete on a WDFMEMORY that the framework owns");
}

// -------------------------------------------------------------- collections

TEST_F(ObjectsTest, CollectionIndexesFollowTheOrderOfAdding)
{
    WDFCOLLECTION collection;
    ASSERT_NT_SUCCESS(WdfCollectionCreate(nullptr, &collection));
    EXPECT_EQ(WdfCollectionGetFirstItem(collection), nullptr);
    EXPECT_EQ(WdfCollectionGetLastItem(collection), nullptr);

    WDFMEMORY a = CountedMemory(), b = CountedMemory(), c = CountedMemory();
    for (WDFMEMORY m : {a, b, c}) ASSERT_NT_SUCCESS(WdfCollectionAdd(collection, m));
    EXPECT_EQ(WdfCollectionGetCount(collection), 3u);
    EXPECT_EQ(WdfCollectionGetItem(collection, 0), WDFOBJECT(a));
    EXPECT_EQ(WdfCollectionGetItem(collection, 2), WDFOBJECT(c));
    EXPECT_EQ(WdfCollectionGetItem(collection, 3), nullptr);
    EXPECT_EQ(WdfCollectionGetFirstItem(collection), WDFOBJECT(a));
    EXPECT_EQ(WdfCollectionGetLastItem(collection), WDFOBJECT(c));

    WdfCollectionRemoveItem(collection, 1); // c moves down to index 1
    EXPECT_EQ(WdfCollectionGetCount(collection), 2u);
    EXPECT_EQ(WdfCollectionGetItem(collection, 1), WDFOBJECT(c));

    ASSERT_NT_SUCCESS(WdfCollectionAdd(collection, a)); // a second entry of a
    WdfCollectionRemove(collection, a);                 // takes the oldest one
    EXPECT_EQ(WdfCollectionGetFirstItem(collection), WDFOBJECT(c));
    EXPECT_EQ(WdfCollectionGetLastItem(collection), WDFOBJECT(a));
}

TEST_F(ObjectsTest, CollectionHoldsAReferenceUntilTheEntryIsRemoved)
{
    WDFCOLLECTION collection;
    ASSERT_NT_SUCCESS(WdfCollectionCreate(nullptr, &collection));
    WDFMEMORY memory = CountedMemory();
    ASSERT_NT_SUCCESS(WdfCollectionAdd(collection, memory));

    WdfObjectDelete(memory); // deleted, but still in the collection
    EXPECT_EQ(g_cleanedUp.load(), 1);
    EXPECT_EQ(g_destroyed.load(), 0);
    EXPECT_EQ(WdfCollectionGetItem(collection, 0), WDFOBJECT(memory));

    WdfCollectionRemove(collection, memory);
    EXPECT_EQ(g_destroyed.load(), 1);
    EXPECT_EQ(WdfCollectionGetCount(collection), 0u);
}

TEST_F(ObjectsTest, DeletingACollectionReleasesItsEntriesWithoutDeletingThem)
{
    WDFCOLLECTION collection;
    ASSERT_NT_SUCCESS(WdfCollectionCreate(nullptr, &collection));
    WDFMEMORY memory = CountedMemory();
    ASSERT_NT_SUCCESS(WdfCollectionAdd(collection, memory));
    ASSERT_NT_SUCCESS(WdfCollectionAdd(collection, memory));

    WdfObjectDelete(collection);
    EXPECT_EQ(g_cleanedUp.load(), 0);
    WdfObjectDelete(memory); // no reference of the collection is left over
    EXPECT_EQ(g_destroyed.load(), 1);
}

TEST_F(ObjectsTest, FailedAddLeavesNoEntryAndNoReference)
{
    WDFCOLLECTION collection;
    ASSERT_NT_SUCCESS(WdfCollectionCreate(nullptr, &collection));
    WDFMEMORY memory = CountedMemory();
    FailNext("WdfCollectionAdd");
    EXPECT_NT(STATUS_UNSUCCESSFUL, WdfCollectionAdd(collection, memory));
    EXPECT_EQ(WdfCollectionGetCount(collection), 0u);
    WdfObjectDelete(memory);
    EXPECT_EQ(g_destroyed.load(), 1);
}

TEST_F(ObjectsTest, CollectionWorksFromManyThreadsAtDispatchLevel)
{
    WDFCOLLECTION collection;
    ASSERT_NT_SUCCESS(WdfCollectionCreate(nullptr, &collection));
    WDFMEMORY memory = CountedMemory();
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            IrqlScope dispatch(DISPATCH_LEVEL);
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_NT_SUCCESS(WdfCollectionAdd(collection, memory));
                if (i % 2 == 1) WdfCollectionRemove(collection, memory);
                (void)WdfCollectionGetLastItem(collection);
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(WdfCollectionGetCount(collection), ULONG(kThreads * kRounds / 2));
    WdfObjectDelete(collection);
    WdfObjectDelete(memory);
    EXPECT_EQ(g_destroyed.load(), 1);
}

TEST_F(ObjectsDeathTest, RemovingAnObjectThatIsNotInTheCollection)
{
    EXPECT_DEATH(
        {
            WDFCOLLECTION collection;
            (void)WdfCollectionCreate(nullptr, &collection);
            WdfCollectionRemove(collection, CountedMemory());
        },
        "WDF_VIOLATION.*\n.*WdfCollectionRemove of a WDFMEMORY that is not in the collection");
}

TEST_F(ObjectsDeathTest, RemovingAnIndexPastTheEnd)
{
    EXPECT_DEATH(
        {
            WDFCOLLECTION collection;
            (void)WdfCollectionCreate(nullptr, &collection);
            (void)WdfCollectionAdd(collection, CountedMemory());
            WdfCollectionRemoveItem(collection, 1);
        },
        "WDF_VIOLATION.*\n.*WdfCollectionRemoveItem with index 1 in a collection of 1");
}

} // namespace
} // namespace vorn::test
