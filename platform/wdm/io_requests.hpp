// What the I/O manager's files share about a request it built: the
// request record behind each IRP (its file, its issuer's buffers and the
// dispatch/finalize handshake) and the steps that end it. io_manager.cpp
// builds requests for applications, kernel_requests.cpp for kernel-mode
// senders (IoBuild*Request).
#pragma once

#include <wdm.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

#include "wdm/io_manager.hpp"

namespace vorn {
PIRP AllocateIoManagerIrp(CCHAR stackSize);
void FreeIrpMemory(PIRP irp);
} // namespace vorn

namespace vorn::io::detail {

enum class Kind { Create, Cleanup, Close, Read, Write, Ioctl, QueryInfo, SetInfo, Flush, Kernel };

struct IoRequest {
    std::shared_ptr<FileState> file; // null for create/close and kernel-built requests
    Overlapped *overlapped = nullptr;
    Kind kind = Kind::Read;
    ULONG method = METHOD_BUFFERED; // ioctl: the code's method; read/write: the device's
    void *userOut = nullptr;
    ULONG outLength = 0;
    ULONG_PTR thread = 0;
    std::list<PIRP>::iterator pendingIt{};
    bool inPending = false;
    std::atomic<int> references{2};

    std::mutex mutex; // guards everything below
    std::condition_variable cv;
    bool done = false;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    bool pendingReturned = false;
    bool dispatchReturned = false;
    NTSTATUS dispatchStatus = STATUS_PENDING;

    // Kernel-built requests.
    PKEVENT userEvent = nullptr;
    PIO_STATUS_BLOCK userIosb = nullptr;
};

// The transfer method of read and write requests on the device's stack.
ULONG MethodForDevice(PDEVICE_OBJECT top);
// Drops one of the request's references; the last frees IRP and record.
void ReleaseRequest(PIRP irp, IoRequest *req);
// Copies a buffered or direct request's output back to the issuer's buffer.
void CopyBack(PIRP irp, IoRequest &req);
// The IRP's finalizer: the completion's side of the request's end.
void FinalizeRequest(PIRP irp, void *context);

} // namespace vorn::io::detail
