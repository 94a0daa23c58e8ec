// The I/O manager: file objects, handles and the requests built for
// applications, and what happens when they come back up the stack. The
// requests built for kernel-mode senders are in kernel_requests.cpp (on the
// same request record, io_requests.hpp), MDLs in mdl.cpp.
//
// Lifetime of an application request: the issuing thread builds the IRP,
// links it into its file's pending list and calls the top driver. The IRP
// and its IoRequest are freed when two references are gone: the issuer's
// (dropped after the dispatch returned and, for synchronous handles, after
// the wait) and the completion's (dropped by the finalizer). A canceller
// takes a third reference under the file's lock, so IoCancelIrp never
// touches a freed IRP.
//
// Locks: FileState::lock guards the pending list (leaf). IoRequest::mutex
// guards the request's result and the dispatch/finalize handshake (leaf).
// FileState::syncIo serialises synchronous handles; it is held across the
// wait and is never taken by the completion path.
#include "wdm/io_manager.hpp"

#include <bugcodes.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <vector>

#include "wdm/io_private.hpp"
#include "wdm/io_requests.hpp"
#include "wdm/spin_wait.hpp"
#include "wdm/irql.hpp"
#include "wdm/object_namespace.hpp"
#include "wdm/platform.hpp"
#include "wdm/status.hpp"
#include "wdm/system_worker.hpp"
#include "wdm/verifier.hpp"
#include "wdm/wide.hpp"

namespace vorn::io {

struct Access {
    static void Begin(Overlapped &ov)
    {
        std::lock_guard g(ov.mutex_);
        if (ov.pending_ && !ov.done_) {
            std::fprintf(stderr, "vorn: an Overlapped was reused while its request is still pending\n");
            std::abort();
        }
        ov.pending_ = true;
        ov.done_ = false;
        ov.status_ = STATUS_PENDING;
        ov.information_ = 0;
    }
    static void Finish(Overlapped &ov, NTSTATUS status, ULONG_PTR information)
    {
        // Notified under the mutex: a waiter may destroy the Overlapped as
        // soon as it sees done_, and its destructor takes this mutex first.
        std::lock_guard g(ov.mutex_);
        ov.status_ = status;
        ov.information_ = information;
        ov.done_ = true;
        ov.cv_.notify_all();
    }
};

Overlapped::~Overlapped()
{
    std::lock_guard g(mutex_);
    if (pending_ && !done_) {
        std::fprintf(stderr, "vorn: an Overlapped was destroyed while its request is still pending\n");
        std::abort();
    }
}

bool Overlapped::Done() const
{
    std::lock_guard g(mutex_);
    return done_;
}

NTSTATUS Overlapped::Wait(std::optional<std::chrono::milliseconds> timeout) const
{
    (void)SpinBriefly([this] {
        std::lock_guard g(mutex_);
        return done_;
    });
    std::unique_lock g(mutex_);
    if (timeout) {
        if (!cv_.wait_for(g, *timeout, [this] { return done_; })) return STATUS_TIMEOUT;
    } else {
        cv_.wait(g, [this] { return done_; });
    }
    return status_;
}

NTSTATUS Overlapped::Status() const
{
    std::lock_guard g(mutex_);
    return status_;
}

ULONG_PTR Overlapped::Information() const
{
    std::lock_guard g(mutex_);
    return information_;
}

// ------------------------------------------------------------- file objects

namespace detail {
void SendCloseAndFree(PFILE_OBJECT fo);
} // namespace detail
using detail::SendCloseAndFree;

namespace {

// Follows FILE_OBJECT in the same allocation.
struct FilePrivate {
    std::u16string *fileName;
    bool opened; // the create request succeeded; a close request is owed
};

FilePrivate *FilePrivOf(PFILE_OBJECT fo)
{
    return reinterpret_cast<FilePrivate *>(reinterpret_cast<char *>(fo) + ((sizeof(FILE_OBJECT) + 15) & ~size_t(15)));
}

thread_local bool t_closeInline = false;

void DestroyFile(ObjectHeader *h)
{
    auto *fo = reinterpret_cast<PFILE_OBJECT>(h + 1);
    // The close request goes into the driver; do it inline only from the
    // application's own close (passive level, no locks), otherwise on a
    // system worker so that no completing driver is re-entered.
    if (t_closeInline || !FilePrivOf(fo)->opened) {
        SendCloseAndFree(fo);
    } else {
        QueueSystemWork([fo] { SendCloseAndFree(fo); });
    }
}

PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, std::u16string_view remainder, bool synchronous)
{
    size_t body = ((sizeof(FILE_OBJECT) + 15) & ~size_t(15)) + sizeof(FilePrivate);
    auto *fo = static_cast<PFILE_OBJECT>(CreateObject(IO_TYPE_FILE, body, DestroyFile));
    if (fo == nullptr) return nullptr;
    fo->Type = IO_TYPE_FILE;
    fo->Size = sizeof(FILE_OBJECT);
    fo->DeviceObject = device;
    fo->Flags = synchronous ? FO_SYNCHRONOUS_IO : 0;
    KeInitializeEvent(&fo->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&fo->Event, NotificationEvent, FALSE);
    FilePrivate *fp = FilePrivOf(fo);
    fp->fileName = new std::u16string(remainder);
    fp->opened = false;
    fo->FileName = MakeUnicodeString(*fp->fileName);
    return fo;
}

} // namespace

struct FileState {
    PFILE_OBJECT fo = nullptr;
    bool overlapped = false;
    std::mutex lock; // guards pending
    std::list<PIRP> pending;
    std::mutex syncIo;
    std::atomic<bool> closed{false};
    // The handle's reference on fo. A call takes its own reference under
    // refLock unless Close has released the handle's already, so a call
    // racing a close never touches a freed file object.
    std::mutex refLock;
    bool handleReferenceReleased = false; // refLock
};

// ----------------------------------------------------------------- requests

namespace detail {

ULONG MethodForDevice(PDEVICE_OBJECT top)
{
    if (top->Flags & DO_BUFFERED_IO) return METHOD_BUFFERED;
    if (top->Flags & DO_DIRECT_IO) return METHOD_IN_DIRECT;
    return METHOD_NEITHER;
}

// The platform checks that the status a dispatch routine returned agrees
// with how it completed the IRP. Called with req.mutex held, once both the
// dispatch result and the completion are known.
void CheckDispatchAgreement(IoRequest &req, PIRP irp)
{
    if (req.dispatchStatus == STATUS_PENDING) {
        if (!req.pendingReturned)
            verifier::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION,
                               "dispatch routine returned STATUS_PENDING without marking the IRP pending", irp,
                               reinterpret_cast<ULONG_PTR>(irp));
    } else if (req.dispatchStatus != req.status) {
        char rule[200];
        std::snprintf(rule, sizeof rule,
                      "dispatch routine returned %s but completed the IRP with %s",
                      StatusText(req.dispatchStatus).c_str(), StatusText(req.status).c_str());
        verifier::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, rule, irp, reinterpret_cast<ULONG_PTR>(irp),
                           static_cast<ULONG>(req.dispatchStatus), static_cast<ULONG>(req.status));
    }
}

void ReleaseRequest(PIRP irp, IoRequest *req)
{
    if (req->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    PFILE_OBJECT fo = irp->Tail.Overlay.OriginalFileObject;
    if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
    if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer)
        ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, 'fbMI');
    FreeIrpMemory(irp);
    delete req;
    if (fo) ObfDereferenceObject(fo);
}

[[noreturn]] void InformationTooLarge(PIRP irp, ULONG_PTR info, ULONG length)
{
    char rule[200];
    std::snprintf(rule, sizeof rule,
                  "IRP completed with Information %lu larger than the caller's %lu-byte output buffer",
                  static_cast<unsigned long>(info), static_cast<unsigned long>(length));
    verifier::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, rule, irp, reinterpret_cast<ULONG_PTR>(irp), info,
                       length);
}

// Copies a buffered request's output back to the caller.
void CopyBack(PIRP irp, IoRequest &req)
{
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    bool buffered = (irp->Flags & IRP_BUFFERED_IO) && irp->AssociatedIrp.SystemBuffer;
    switch (req.kind) {
    case Kind::Read:
    case Kind::QueryInfo:
        if (!NT_ERROR(status)) {
            if (info > req.outLength) InformationTooLarge(irp, info, req.outLength);
            if (buffered && info) std::memcpy(req.userOut, irp->AssociatedIrp.SystemBuffer, info);
        }
        break;
    case Kind::Ioctl:
    case Kind::Kernel:
        if (req.method == METHOD_BUFFERED && req.outLength > 0 && !NT_ERROR(status)) {
            if (info > req.outLength) InformationTooLarge(irp, info, req.outLength);
            if (buffered && info) std::memcpy(req.userOut, irp->AssociatedIrp.SystemBuffer, info);
        }
        break;
    default: break;
    }
}

void FinalizeRequest(PIRP irp, void *context)
{
    auto *req = static_cast<IoRequest *>(context);
    CopyBack(irp, *req);
    NTSTATUS status = irp->IoStatus.Status;
    ULONG_PTR info = irp->IoStatus.Information;
    if (req->file && req->inPending) {
        std::lock_guard g(req->file->lock);
        req->file->pending.erase(req->pendingIt);
        req->inPending = false;
    }
    if (req->kind == Kind::Kernel) {
        if (req->userIosb) *req->userIosb = irp->IoStatus;
    }
    {
        std::lock_guard g(req->mutex);
        req->done = true;
        req->status = status;
        req->information = info;
        req->pendingReturned = irp->PendingReturned != FALSE;
        if (req->dispatchReturned && req->kind != Kind::Kernel) CheckDispatchAgreement(*req, irp);
    }
    req->cv.notify_all();
    if (req->overlapped) Access::Finish(*req->overlapped, status, info);
    if (req->kind == Kind::Kernel && req->userEvent) KeSetEvent(req->userEvent, IO_NO_INCREMENT, FALSE);
    ReleaseRequest(irp, req);
}

// Builds an application request for the top of the file's stack; the caller
// fills the stack location and buffers, then calls Dispatch.
PIRP NewRequest(PFILE_OBJECT fo, PDEVICE_OBJECT top, Kind kind, IoRequest **out)
{
    PIRP irp = AllocateIoManagerIrp(top->StackSize);
    auto *req = new IoRequest;
    req->kind = kind;
    req->thread = CurrentThreadToken();
    SetIrpFinalizer(irp, FinalizeRequest, req);
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(req->thread);
    irp->Tail.Overlay.OriginalFileObject = fo;
    ObfReferenceObject(fo);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->FileObject = fo;
    *out = req;
    return irp;
}

// Sends the request and, for synchronous callers, waits for it. Returns the
// dispatch status (overlapped) or the final status (synchronous).
NTSTATUS Dispatch(PDEVICE_OBJECT top, PIRP irp, IoRequest *req, bool wait, ULONG_PTR *returned)
{
    if (req->file) {
        std::lock_guard g(req->file->lock);
        req->pendingIt = req->file->pending.insert(req->file->pending.end(), irp);
        req->inPending = true;
    }
    if (req->overlapped) Access::Begin(*req->overlapped);
    NTSTATUS status = IofCallDriver(top, irp);
    NTSTATUS result;
    {
        std::unique_lock g(req->mutex);
        req->dispatchReturned = true;
        req->dispatchStatus = status;
        if (status != STATUS_PENDING && !req->done) {
            char rule[200];
            std::snprintf(rule, sizeof rule,
                          "dispatch routine returned %s without completing the IRP; a request it keeps must be "
                          "marked pending and answered with STATUS_PENDING",
                          StatusText(status).c_str());
            verifier::BugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, rule, irp, reinterpret_cast<ULONG_PTR>(irp),
                               static_cast<ULONG>(status));
        }
        if (req->done) CheckDispatchAgreement(*req, irp);
        if (wait) {
            req->cv.wait(g, [req] { return req->done; });
            result = req->status;
            if (returned) *returned = req->information;
        } else {
            result = req->done ? req->status : STATUS_PENDING;
            if (returned) *returned = req->done ? req->information : 0;
        }
    }
    ReleaseRequest(irp, req);
    return result;
}

void SendCloseAndFree(PFILE_OBJECT fo)
{
    FilePrivate *fp = FilePrivOf(fo);
    PDEVICE_OBJECT device = fo->DeviceObject;
    if (fp->opened) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
        // The close request is built without a file-object reference: the
        // object is already at its end.
        PIRP irp = AllocateIoManagerIrp(top->StackSize);
        auto *req = new IoRequest;
        req->kind = Kind::Close;
        SetIrpFinalizer(irp, FinalizeRequest, req);
        irp->RequestorMode = UserMode;
        irp->Flags = IRP_CLOSE_OPERATION | IRP_SYNCHRONOUS_API;
        PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
        sp->MajorFunction = IRP_MJ_CLOSE;
        sp->FileObject = fo;
        {
            IrqlScope passive(PASSIVE_LEVEL);
            Dispatch(top, irp, req, true, nullptr);
        }
        ObfDereferenceObject(top);
    }
    bool lastHandle;
    {
        std::lock_guard g(DeviceDatabaseLock());
        lastHandle = --device->ReferenceCount == 0;
    }
    if (lastHandle) {
        if (Platform *p = Platform::TryCurrent()) p->HandleClosed(device);
    }
    delete fp->fileName;
    FreeObjectMemory(HeaderOf(fo));
    ObfDereferenceObject(device);
}

bool StartsWith(std::u16string_view s, std::u16string_view p) { return s.substr(0, p.size()) == p; }

} // namespace detail

using namespace detail;

std::u16string ObjectPathFromWin32(std::u16string_view name)
{
    if (StartsWith(name, u"\\\\.\\") || StartsWith(name, u"\\\\?\\")) return u"\\??\\" + std::u16string(name.substr(4));
    if (!name.empty() && name[0] == u'\\') return std::u16string(name);
    return u"\\??\\" + std::u16string(name);
}

NTSTATUS Open(std::string_view name, const OpenParams &params, Handle *handle)
{
    return Open(ToUtf16(name), params, handle);
}

NTSTATUS Open(std::u16string_view name, const OpenParams &params, Handle *handle)
{
    verifier::RequirePassive("the I/O manager's open");
    handle->Close();
    PDEVICE_OBJECT device = nullptr;
    std::u16string remainder;
    NTSTATUS status = Platform::Current().names().Resolve(ObjectPathFromWin32(name), &device, &remainder);
    if (!NT_SUCCESS(status)) return status;

    std::shared_ptr<const security::SecurityDescriptor> sd;
    {
        std::lock_guard g(DeviceDatabaseLock());
        sd = Ext(device)->security;
    }
    ACCESS_MASK granted = 0;
    status = security::AccessCheck(sd.get(), params.caller, params.desiredAccess, &granted);
    if (NT_SUCCESS(status)) {
        std::lock_guard g(DeviceDatabaseLock());
        if (Ext(device)->deletePending.load())
            status = STATUS_DELETE_PENDING;
        else if ((device->Flags & DO_EXCLUSIVE) && device->ReferenceCount != 0)
            status = STATUS_ACCESS_DENIED;
        else
            device->ReferenceCount++;
    }
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(device);
        return status;
    }

    // From here the file object owns the device reference and the open count.
    PFILE_OBJECT fo = CreateFileObject(device, remainder, !params.overlapped);
    fo->ReadAccess = (granted & (FILE_READ_DATA)) ? TRUE : FALSE;
    fo->WriteAccess = (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) ? TRUE : FALSE;

    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    IoRequest *req;
    PIRP irp = NewRequest(fo, top, Kind::Create, &req);
    irp->Flags = IRP_CREATE_OPERATION | IRP_SYNCHRONOUS_API;
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = granted;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_CREATE;
    sp->Parameters.Create.SecurityContext = &security;
    sp->Parameters.Create.Options = 1u << 24; // FILE_OPEN
    sp->Parameters.Create.ShareAccess = static_cast<USHORT>(params.shareAccess);
    status = Dispatch(top, irp, req, true, nullptr);
    ObfDereferenceObject(top);

    if (!NT_SUCCESS(status)) {
        t_closeInline = true;
        ObfDereferenceObject(fo); // no close request is owed for a failed create
        t_closeInline = false;
        return status;
    }
    FilePrivOf(fo)->opened = true;
    fo->Flags |= FO_HANDLE_CREATED;
    auto state = std::make_shared<FileState>();
    state->fo = fo;
    state->overlapped = params.overlapped;
    std::lock_guard g(handle->lock_);
    handle->state_ = std::move(state);
    return STATUS_SUCCESS;
}

// ------------------------------------------------------------------ handle

Handle::~Handle() { Close(); }

Handle::Handle(Handle &&other) noexcept
{
    std::lock_guard g(other.lock_);
    state_ = std::move(other.state_);
}

Handle &Handle::operator=(Handle &&other) noexcept
{
    if (this != &other) {
        Close();
        std::shared_ptr<FileState> moved;
        {
            std::lock_guard g(other.lock_);
            moved = std::move(other.state_);
        }
        std::lock_guard g(lock_);
        state_ = std::move(moved);
    }
    return *this;
}

std::shared_ptr<FileState> Handle::State() const
{
    std::lock_guard g(lock_);
    return state_;
}

PFILE_OBJECT Handle::fileObject() const
{
    std::shared_ptr<FileState> f = State();
    return f ? f->fo : nullptr;
}

namespace {

struct Issue {
    std::shared_ptr<FileState> file;
    std::unique_lock<std::mutex> sync;
    PDEVICE_OBJECT top = nullptr;
    PFILE_OBJECT fo = nullptr; // this call's reference
    bool wait = false;
    NTSTATUS status = STATUS_SUCCESS;

    Issue(const std::shared_ptr<FileState> &f, Overlapped *ov)
    {
        if (!f || f->closed.load()) {
            status = STATUS_INVALID_HANDLE;
            return;
        }
        if (f->overlapped && ov == nullptr) {
            status = STATUS_INVALID_PARAMETER; // an overlapped handle needs an Overlapped per request
            return;
        }
        verifier::RequirePassive("an application's I/O request");
        // Held from here: the caller's copy may be a temporary, and sync
        // below locks a mutex inside the state.
        file = f;
        wait = !f->overlapped;
        if (wait) {
            sync = std::unique_lock(f->syncIo);
            // The handle may have been closed while this call waited for
            // the one before it.
            if (f->closed.load()) {
                status = STATUS_INVALID_HANDLE;
                return;
            }
        }
        {
            std::lock_guard g(f->refLock);
            if (f->handleReferenceReleased) {
                status = STATUS_INVALID_HANDLE;
                return;
            }
            ObfReferenceObject(f->fo);
            fo = f->fo;
        }
        top = IoGetAttachedDeviceReference(f->fo->DeviceObject);
    }
    ~Issue()
    {
        if (top) ObfDereferenceObject(top);
        if (fo) ObfDereferenceObject(fo); // may be the last: the close then goes to a worker
    }
    PIRP New(Kind kind, Overlapped *ov, IoRequest **req)
    {
        PIRP irp = NewRequest(file->fo, top, kind, req);
        (*req)->file = file;
        (*req)->overlapped = ov;
        return irp;
    }
    NTSTATUS Send(PIRP irp, IoRequest *req, ULONG_PTR *returned)
    {
        return Dispatch(top, irp, req, wait, returned);
    }
    // The request could not be built (no pool for its buffer or MDL): it is
    // freed unsent and the call fails at once; the Overlapped stays untouched.
    NTSTATUS Abandon(PIRP irp, IoRequest *req)
    {
        ReleaseRequest(irp, req); // the completion's reference
        ReleaseRequest(irp, req); // the issuer's
        return STATUS_INSUFFICIENT_RESOURCES;
    }
};

// Pool for a request's system buffer; null when the pool has none to give.
void *AllocSystemBuffer(ULONG length)
{
    return ExAllocatePoolWithTag(NonPagedPool, length ? length : 1, 'fbMI');
}

} // namespace

NTSTATUS Handle::DeviceIoControl(ULONG code, const void *in, ULONG inLength, void *out, ULONG outLength,
                                 ULONG_PTR *returned, Overlapped *overlapped)
{
    if (returned) *returned = 0;
    Issue issue(State(), overlapped);
    if (!NT_SUCCESS(issue.status)) return issue.status;
    IoRequest *req;
    PIRP irp = issue.New(Kind::Ioctl, overlapped, &req);
    ULONG method = METHOD_FROM_CTL_CODE(code);
    req->method = method;
    req->userOut = out;
    req->outLength = out ? outLength : 0;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    sp->Parameters.DeviceIoControl.IoControlCode = code;
    sp->Parameters.DeviceIoControl.InputBufferLength = in ? inLength : 0;
    sp->Parameters.DeviceIoControl.OutputBufferLength = out ? outLength : 0;
    switch (method) {
    case METHOD_BUFFERED: {
        ULONG size = std::max(in ? inLength : 0u, out ? outLength : 0u);
        if (size) {
            irp->AssociatedIrp.SystemBuffer = AllocSystemBuffer(size);
            if (irp->AssociatedIrp.SystemBuffer == nullptr) return issue.Abandon(irp, req);
            std::memset(irp->AssociatedIrp.SystemBuffer, 0, size);
            if (in && inLength) std::memcpy(irp->AssociatedIrp.SystemBuffer, in, inLength);
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (out && outLength ? IRP_INPUT_OPERATION : 0);
        }
        irp->UserBuffer = out;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (in && inLength) {
            irp->AssociatedIrp.SystemBuffer = AllocSystemBuffer(inLength);
            if (irp->AssociatedIrp.SystemBuffer == nullptr) return issue.Abandon(irp, req);
            std::memcpy(irp->AssociatedIrp.SystemBuffer, in, inLength);
            irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (out && outLength) {
            irp->MdlAddress = IoAllocateMdl(out, outLength, FALSE, FALSE, nullptr);
            if (irp->MdlAddress == nullptr) return issue.Abandon(irp, req);
        }
        break;
    default:
        sp->Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void *>(in);
        irp->UserBuffer = out;
        break;
    }
    return issue.Send(irp, req, returned);
}

NTSTATUS Handle::Read(void *buffer, ULONG length, ULONG_PTR *returned, Overlapped *overlapped)
{
    if (returned) *returned = 0;
    Issue issue(State(), overlapped);
    if (!NT_SUCCESS(issue.status)) return issue.status;
    IoRequest *req;
    PIRP irp = issue.New(Kind::Read, overlapped, &req);
    req->userOut = buffer;
    req->outLength = length;
    req->method = MethodForDevice(issue.top);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_READ;
    sp->Parameters.Read.Length = length;
    irp->Flags |= IRP_READ_OPERATION;
    if (req->method == METHOD_BUFFERED) {
        irp->AssociatedIrp.SystemBuffer = AllocSystemBuffer(length);
        if (irp->AssociatedIrp.SystemBuffer == nullptr) return issue.Abandon(irp, req);
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
    } else if (req->method == METHOD_IN_DIRECT && length) {
        irp->MdlAddress = IoAllocateMdl(buffer, length, FALSE, FALSE, nullptr);
        if (irp->MdlAddress == nullptr) return issue.Abandon(irp, req);
    }
    irp->UserBuffer = buffer;
    return issue.Send(irp, req, returned);
}

NTSTATUS Handle::Write(const void *buffer, ULONG length, ULONG_PTR *returned, Overlapped *overlapped)
{
    if (returned) *returned = 0;
    Issue issue(State(), overlapped);
    if (!NT_SUCCESS(issue.status)) return issue.status;
    IoRequest *req;
    PIRP irp = issue.New(Kind::Write, overlapped, &req);
    req->method = MethodForDevice(issue.top);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_WRITE;
    sp->Parameters.Write.Length = length;
    irp->Flags |= IRP_WRITE_OPERATION;
    if (req->method == METHOD_BUFFERED) {
        irp->AssociatedIrp.SystemBuffer = AllocSystemBuffer(length);
        if (irp->AssociatedIrp.SystemBuffer == nullptr) return issue.Abandon(irp, req);
        if (length) std::memcpy(irp->AssociatedIrp.SystemBuffer, buffer, length);
        irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    } else if (req->method == METHOD_IN_DIRECT && length) {
        irp->MdlAddress = IoAllocateMdl(const_cast<void *>(buffer), length, FALSE, FALSE, nullptr);
        if (irp->MdlAddress == nullptr) return issue.Abandon(irp, req);
    }
    irp->UserBuffer = const_cast<void *>(buffer);
    return issue.Send(irp, req, returned);
}

NTSTATUS Handle::Flush(Overlapped *overlapped)
{
    Issue issue(State(), overlapped);
    if (!NT_SUCCESS(issue.status)) return issue.status;
    IoRequest *req;
    PIRP irp = issue.New(Kind::Flush, overlapped, &req);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_FLUSH_BUFFERS;
    return issue.Send(irp, req, nullptr);
}

// File information calls are synchronous on every handle: on an overlapped
// handle the request still travels overlapped and the call waits for it.
NTSTATUS Handle::QueryInformation(FILE_INFORMATION_CLASS infoClass, void *buffer, ULONG length, ULONG_PTR *returned)
{
    if (returned) *returned = 0;
    std::shared_ptr<FileState> file = State();
    Overlapped ov;
    Overlapped *pov = file && file->overlapped ? &ov : nullptr;
    Issue issue(file, pov);
    if (!NT_SUCCESS(issue.status)) return issue.status;
    IoRequest *req;
    PIRP irp = issue.New(Kind::QueryInfo, pov, &req);
    req->userOut = buffer;
    req->outLength = length;
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_QUERY_INFORMATION;
    sp->Parameters.QueryFile.Length = length;
    sp->Parameters.QueryFile.FileInformationClass = infoClass;
    irp->AssociatedIrp.SystemBuffer = AllocSystemBuffer(length);
    if (irp->AssociatedIrp.SystemBuffer == nullptr) return issue.Abandon(irp, req);
    std::memset(irp->AssociatedIrp.SystemBuffer, 0, length ? length : 1);
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | IRP_INPUT_OPERATION;
    NTSTATUS status = issue.Send(irp, req, returned);
    if (pov == nullptr) return status;
    status = ov.Wait();
    if (returned) *returned = ov.Information();
    return status;
}

NTSTATUS Handle::SetInformation(FILE_INFORMATION_CLASS infoClass, const void *buffer, ULONG length)
{
    std::shared_ptr<FileState> file = State();
    Overlapped ov;
    Overlapped *pov = file && file->overlapped ? &ov : nullptr;
    Issue issue(file, pov);
    if (!NT_SUCCESS(issue.status)) return issue.status;
    IoRequest *req;
    PIRP irp = issue.New(Kind::SetInfo, pov, &req);
    PIO_STACK_LOCATION sp = IoGetNextIrpStackLocation(irp);
    sp->MajorFunction = IRP_MJ_SET_INFORMATION;
    sp->Parameters.SetFile.Length = length;
    sp->Parameters.SetFile.FileInformationClass = infoClass;
    irp->AssociatedIrp.SystemBuffer = AllocSystemBuffer(length);
    if (irp->AssociatedIrp.SystemBuffer == nullptr) return issue.Abandon(irp, req);
    if (length) std::memcpy(irp->AssociatedIrp.SystemBuffer, buffer, length);
    irp->Flags |= IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
    NTSTATUS status = issue.Send(irp, req, nullptr);
    return pov ? ov.Wait() : status;
}

namespace {

// Cancels the pending requests of `file` that `match` selects; returns how many.
template <class Match> size_t CancelMatching(FileState &file, Match match)
{
    std::vector<std::pair<PIRP, IoRequest *>> victims;
    {
        std::lock_guard g(file.lock);
        for (PIRP irp : file.pending) {
            auto *req = static_cast<IoRequest *>(PrivateOf(irp)->finalizerContext);
            if (!match(*req)) continue;
            req->references.fetch_add(1);
            victims.emplace_back(irp, req);
        }
    }
    for (auto &[irp, req] : victims) {
        IoCancelIrp(irp);
        ReleaseRequest(irp, req);
    }
    return victims.size();
}

} // namespace

NTSTATUS Handle::CancelIo()
{
    std::shared_ptr<FileState> file = State();
    if (!file || file->closed.load()) return STATUS_INVALID_HANDLE;
    ULONG_PTR me = CurrentThreadToken();
    CancelMatching(*file, [me](const IoRequest &r) { return r.thread == me; });
    return STATUS_SUCCESS;
}

NTSTATUS Handle::CancelIoEx(Overlapped *overlapped)
{
    std::shared_ptr<FileState> file = State();
    if (!file || file->closed.load()) return STATUS_INVALID_HANDLE;
    size_t n = CancelMatching(*file, [overlapped](const IoRequest &r) {
        return overlapped == nullptr || r.overlapped == overlapped;
    });
    return n ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS Handle::Close()
{
    std::shared_ptr<FileState> file;
    {
        std::lock_guard g(lock_);
        file = std::move(state_);
    }
    if (!file) return STATUS_INVALID_HANDLE;
    {
        // A synchronous handle's close waits for its request in progress.
        std::unique_lock sync(file->syncIo, std::defer_lock);
        if (!file->overlapped) sync.lock();
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->fo->DeviceObject);
        IoRequest *req;
        PIRP irp = NewRequest(file->fo, top, Kind::Cleanup, &req);
        req->file = file;
        irp->Flags = IRP_SYNCHRONOUS_API;
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_CLEANUP;
        Dispatch(top, irp, req, true, nullptr);
        ObfDereferenceObject(top);
        file->closed = true;
        file->fo->Flags |= FO_CLEANUP_COMPLETE;
    }
    {
        std::lock_guard g(file->refLock);
        file->handleReferenceReleased = true;
    }
    t_closeInline = true;
    ObfDereferenceObject(file->fo);
    t_closeInline = false;
    return STATUS_SUCCESS;
}

} // namespace vorn::io
