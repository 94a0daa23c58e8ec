#include "wdf/fx_driver.hpp"

#include <mutex>
#include <unordered_map>

#include "wdf/fx_device.hpp"
#include "wdf/fx_registry.hpp"
#include "wdf/fx_reject.hpp"
#include "wdm/driver_objects.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::wdf {

namespace {

std::mutex g_driversLock;
std::unordered_map<PDRIVER_OBJECT, FxDriver *> g_drivers; // g_driversLock
thread_local FxDriver *t_currentDriver = nullptr;

void DeleteDriver(PDRIVER_OBJECT driverObject, bool unload)
{
    FxDriver *driver = FxDriver::FromDriverObject(driverObject);
    if (driver == nullptr) return;
    if (unload && driver->config().EvtDriverUnload) {
        FxCallbackScope scope(driver, "EvtDriverUnload");
        driver->config().EvtDriverUnload(driver->handleAs<WDFDRIVER>());
    }
    {
        std::lock_guard g(g_driversLock);
        g_drivers.erase(driverObject);
    }
    if (t_currentDriver == driver) t_currentDriver = nullptr;
    driver->Delete();
}

VOID FxDriverUnload(PDRIVER_OBJECT driverObject) { DeleteDriver(driverObject, true); }

void FxDriverEntryFailed(PDRIVER_OBJECT driverObject) { DeleteDriver(driverObject, false); }

} // namespace

FxDriver::FxDriver(PDRIVER_OBJECT driverObject, std::u16string registryPath, const WDF_DRIVER_CONFIG &config)
    : FxObject(FxType::Driver), driverObject_(driverObject), registryPath_(std::move(registryPath)), config_(config)
{
}

FxDriver *FxDriver::FromDriverObject(PDRIVER_OBJECT driverObject)
{
    std::lock_guard g(g_driversLock);
    auto it = g_drivers.find(driverObject);
    return it == g_drivers.end() ? nullptr : it->second;
}

FxDriver *FxDriver::Current()
{
    if (t_currentDriver != nullptr) return t_currentDriver;
    std::lock_guard g(g_driversLock);
    if (g_drivers.size() == 1) return g_drivers.begin()->second;
    return nullptr;
}

FxCallbackScope::FxCallbackScope(FxObject *object, const char *what)
    : previous_(t_currentDriver), scope_(what, object)
{
    if (object != nullptr) {
        FxDriver *d = object->driver();
        if (d != nullptr) t_currentDriver = d;
    }
}

FxCallbackScope::~FxCallbackScope() noexcept(false) { t_currentDriver = previous_; }

} // namespace vorn::wdf

using namespace vorn;
using namespace vorn::wdf;

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER *Driver)
{
    verifier::RequirePassive(__func__);
    if (Driver) *Driver = nullptr;
    if (DriverObject == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "DriverObject is NULL");
    if (RegistryPath == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "RegistryPath is NULL");
    if (DriverConfig == nullptr) return Reject(__func__, STATUS_INVALID_PARAMETER, "DriverConfig is NULL");
    if (DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG))
        return Reject(__func__, STATUS_INFO_LENGTH_MISMATCH, "DriverConfig->Size %u is not %zu", DriverConfig->Size,
                      sizeof(WDF_DRIVER_CONFIG));
    if (FxDriver::FromDriverObject(DriverObject) != nullptr)
        return Reject(__func__, STATUS_DRIVER_INTERNAL_ERROR, "DriverObject %p already has a framework driver",
                      static_cast<void *>(DriverObject));
    if (VORN_INJECT_FAULT("WdfDriverCreate")) return STATUS_INSUFFICIENT_RESOURCES;

    auto *driver = new FxDriver(DriverObject, std::u16string(View(RegistryPath)), *DriverConfig);
    NTSTATUS status = driver->Initialize(DriverAttributes, nullptr, __func__);
    if (!NT_SUCCESS(status)) return status;
    {
        std::lock_guard g(g_driversLock);
        g_drivers[DriverObject] = driver;
    }
    InstallFrameworkDispatch(DriverObject, (DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) == 0);
    DriverObject->DriverUnload = FxDriverUnload;
    SetDriverEntryFailedCleanup(DriverObject, FxDriverEntryFailed);
    t_currentDriver = driver; // the rest of DriverEntry belongs to this driver
    if (Driver) *Driver = driver->handleAs<WDFDRIVER>();
    return STATUS_SUCCESS;
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver)
{
    return Check<FxDriver>(Driver, FxType::Driver, __func__)->driverObject();
}

PWSTR WdfDriverGetRegistryPath(WDFDRIVER Driver)
{
    return reinterpret_cast<PWSTR>(const_cast<char16_t *>(
        Check<FxDriver>(Driver, FxType::Driver, __func__)->registryPath().c_str()));
}

WDFDRIVER WdfGetDriver(void)
{
    FxDriver *d = FxDriver::Current();
    return d ? d->handleAs<WDFDRIVER>() : nullptr;
}

NTSTATUS WdfDriverOpenParametersRegistryKey(WDFDRIVER Driver, ACCESS_MASK DesiredAccess,
                                            PWDF_OBJECT_ATTRIBUTES KeyAttributes, WDFKEY *Key)
{
    verifier::RequirePassive(__func__);
    FxDriver *driver = Check<FxDriver>(Driver, FxType::Driver, __func__);
    if (Key) *Key = nullptr;
    if (VORN_INJECT_FAULT("WdfDriverOpenParametersRegistryKey")) return STATUS_INSUFFICIENT_RESOURCES;
    std::string path = ToUtf8(driver->registryPath()) + "\\Parameters";
    return OpenFrameworkKey(path, KeyOpen::CreateIfMissing, DesiredAccess, KeyAttributes, driver, Key);
}
