// WDFIOTARGET: where a driver sends requests. A device's default (local)
// target is the device it is attached to; USB pipes are targets too.
//
// States: started (requests go down at once), stopped (new requests wait in
// the target until it starts again, unless sent with
// WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE or send-and-forget), deleted
// (its device is gone: sends fail with STATUS_INVALID_DEVICE_STATE and
// WdfIoTargetStart returns the same). Stopping with WdfIoTargetCancelSentIo
// cancels what was sent and returns only after the completion routines of
// those requests have run; WdfIoTargetWaitForSentIoToComplete waits without
// cancelling; WdfIoTargetLeaveSentIoPending returns at once.
//
// A request sent with a time-out is cancelled when the time-out expires
// (on the platform clock) and then completes with STATUS_IO_TIMEOUT.
//
// Locks: lock_ guards the fields marked below and the target bookkeeping of
// each request sent to the target (FxRequest's target methods require it); a
// leaf lock.
#pragma once

#include <wdf.h>

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include "wdf/fx_object.hpp"
#include "wdm/thread_annotations.hpp"

namespace vorn::wdf {

class FxDevice;
class FxRequest;

class FxIoTarget : public FxObject {
public:
    FxIoTarget(FxDevice *device, PDEVICE_OBJECT targetDevice, FxType type = FxType::IoTarget);
    ~FxIoTarget() override;

    FxDevice *owner() const { return device_; }
    PDEVICE_OBJECT targetDevice() const { return targetDevice_; }
    bool DriverMayDelete() const override { return false; }

    NTSTATUS Start();
    void Stop(WDF_IO_TARGET_SENT_IO_ACTION action);
    WDF_IO_TARGET_STATE State();
    // The device behind the target is gone: cancel everything and refuse more.
    void MarkDeleted();

    // WdfRequestSend. Returns whether the request was sent (or accepted to
    // wait in the stopped target); the request's status tells the rest. A
    // send refused for its options or the target's state is traced for
    // `api`.
    bool Send(const char *api, FxRequest *request, const WDF_REQUEST_SEND_OPTIONS *options);
    bool CancelSent(FxRequest *request);
    // A time-out of a request still waiting in the stopped target; false
    // when the request is no longer waiting (it went down meanwhile).
    bool TimeOutWaiting(FxRequest *request);
    // Completes every request waiting in the stopped target with
    // STATUS_CANCELLED, without touching what was sent (a USB pipe's reset).
    void CancelWaiting();

    // Hook for pipes: called before a request goes down (e.g. to check the
    // packet size) — a failure status fails the send.
    virtual NTSTATUS PrepareSend(FxRequest *request) { return STATUS_SUCCESS; }

protected:
    void Dispose() override;

private:
    friend IO_COMPLETION_ROUTINE SendCompletion;
    // FxRequest's target bookkeeping names this target's lock_.
    friend class FxRequest;
    void Deliver(FxRequest *request);
    void BeginCompletion(FxRequest *request);
    void EndCompletion();
    // Leaves lock_ while it cancels, and takes it again before it returns.
    void CancelAllSentLocked() VORN_REQUIRES(lock_);
    bool SentIoSettledLocked() VORN_REQUIRES(lock_);
    void CompleteWaitingCancelled(std::deque<FxRequest *> &waiting);

    FxDevice *device_;
    PDEVICE_OBJECT targetDevice_;
    Mutex lock_;
    std::condition_variable idle_;
    WDF_IO_TARGET_STATE state_ VORN_GUARDED_BY(lock_) = WdfIoTargetStarted;
    std::list<FxRequest *> sent_ VORN_GUARDED_BY(lock_); // delivered, completion routine not yet run
    bool listed_ = true;                                  // on the device's list of targets (until Dispose)
    std::deque<FxRequest *> waiting_ VORN_GUARDED_BY(lock_); // sent while stopped
    int completing_ VORN_GUARDED_BY(lock_) = 0;              // completion routines running
    int forgetting_ VORN_GUARDED_BY(lock_) = 0; // send-and-forget requests on their way to IoCallDriver
};

IO_COMPLETION_ROUTINE SendCompletion;

} // namespace vorn::wdf
