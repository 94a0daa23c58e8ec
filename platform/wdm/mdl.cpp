// Memory descriptor lists: the platform's MDLs describe one contiguous,
// always mapped buffer (the host has no physical pages to list).
#include <wdm.h>

#include <cstring>

#include "wdm/verifier.hpp"

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN, BOOLEAN, PIRP Irp)
{
    if (VORN_INJECT_FAULT("IoAllocateMdl")) return nullptr;
    auto *mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPool, sizeof(MDL), 'ldMI'));
    if (mdl == nullptr) return nullptr;
    std::memset(mdl, 0, sizeof(MDL));
    mdl->Size = sizeof(MDL);
    mdl->StartVa = VirtualAddress;
    mdl->MappedSystemVa = VirtualAddress;
    mdl->ByteCount = Length;
    mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA;
    if (Irp && Irp->MdlAddress == nullptr) Irp->MdlAddress = mdl;
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl) { ExFreePoolWithTag(Mdl, 'ldMI'); }

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    MemoryDescriptorList->MappedSystemVa = MemoryDescriptorList->StartVa;
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL | MDL_MAPPED_TO_SYSTEM_VA;
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG)
{
    return static_cast<PCHAR>(Mdl->MappedSystemVa) + Mdl->ByteOffset;
}
