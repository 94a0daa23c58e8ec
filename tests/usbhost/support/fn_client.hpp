// A client of the USB test function driver (fn_usb_test_driver.h): its
// transfers, each a control request that carries the transfer and comes back
// with the driver's result. Shared by the USB tests and the bus tests, which
// run the driver on a child of the composite device.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fn_usb_test_driver.h"
#include "wdm/io_manager.hpp"

namespace vorn::test {

// Generous: a transfer that never ends makes the test fail rather than hang.
inline constexpr std::chrono::seconds kTransferWait{120};

// What a transfer control request came back with.
struct FnTransfer {
    NTSTATUS ioctl = STATUS_PENDING; // the control request's own status
    USBFN_RESULT result{};
    std::vector<UCHAR> data; // reads: the bytes received
};

// One transfer in flight on a handle; `tag` names it for IOCTL_USBFN_CANCEL.
class FnPending {
public:
    FnPending(io::Handle &h, bool read, ULONG iface, ULONG pipe, ULONG length, ULONG tag,
              const std::vector<UCHAR> &bytes = {})
        : read_(read)
    {
        USBFN_TRANSFER t{iface, pipe, length, tag};
        if (read) {
            in_.resize(sizeof t);
            out_.resize(sizeof(USBFN_RESULT) + length);
        } else {
            in_.resize(sizeof t + length);
            if (!bytes.empty()) std::memcpy(in_.data() + sizeof t, bytes.data(), std::min<size_t>(bytes.size(), length));
            out_.resize(sizeof(USBFN_RESULT));
        }
        std::memcpy(in_.data(), &t, sizeof t);
        (void)h.DeviceIoControl(read ? IOCTL_USBFN_READ : IOCTL_USBFN_WRITE, in_.data(),
                                static_cast<ULONG>(in_.size()), out_.data(), static_cast<ULONG>(out_.size()), nullptr,
                                &ov_);
    }
    FnPending(const FnPending &) = delete;
    FnPending &operator=(const FnPending &) = delete;

    bool Done() const { return ov_.Done(); }
    FnTransfer Wait()
    {
        FnTransfer r;
        r.ioctl = ov_.Wait(kTransferWait);
        if (r.ioctl == STATUS_TIMEOUT) {
            ADD_FAILURE() << "a transfer did not end";
            std::abort(); // the pending request still owns our buffers
        }
        ULONG_PTR got = ov_.Information();
        if (NT_SUCCESS(r.ioctl) && got >= sizeof(USBFN_RESULT)) {
            std::memcpy(&r.result, out_.data(), sizeof r.result);
            if (read_) r.data.assign(out_.begin() + sizeof(USBFN_RESULT), out_.begin() + static_cast<ptrdiff_t>(got));
        }
        return r;
    }

private:
    bool read_;
    std::vector<UCHAR> in_, out_;
    io::Overlapped ov_; // completes either way, also when the call fails at once
};

} // namespace vorn::test
