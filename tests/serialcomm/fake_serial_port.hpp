// A named serial device that records every control request with its input
// bytes and answers from a small table: a code may be refused with a status,
// a get code answers its record, and each set code of the paired codes
// (baud rate, line control, chars, handflow, timeouts, wait mask) becomes
// the answer of its get code, so settings read back as they were set.
//
// Wait-on-mask requests are held, cancelable, until the test completes them;
// cleanup cancels a held wait. Writes are collected, reads served from a
// string. With asynchronous completion on, control requests return
// STATUS_PENDING and are completed from another thread.
#pragma once

#include <wdm.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/wdm_test_driver.hpp"

namespace vorn::test {

template <typename T> std::vector<UCHAR> Bytes(const T &record)
{
    const auto *p = reinterpret_cast<const UCHAR *>(&record);
    return {p, p + sizeof record};
}

class FakeSerialPort {
public:
    struct Call {
        ULONG code = 0;
        std::vector<UCHAR> input;
        ULONG outputLength = 0;
        bool operator==(const Call &) const = default;
    };

    // Creates the device and links "\DosDevices\<link>" to it.
    FakeSerialPort(TestDriver &driver, const std::u16string &deviceName, const std::u16string &link);
    ~FakeSerialPort();
    FakeSerialPort(const FakeSerialPort &) = delete;
    FakeSerialPort &operator=(const FakeSerialPort &) = delete;

    void Refuse(ULONG code, NTSTATUS status);
    void Accept(ULONG code);
    template <typename T> void Answer(ULONG code, const T &record)
    {
        std::lock_guard g(mutex_);
        answers_[code] = Bytes(record);
    }
    void CompleteAsynchronously(bool on);

    std::vector<Call> Calls() const;
    void ClearCalls();

    // Returns once a wait-on-mask request is held.
    void AwaitHeldWait();
    // Completes the held wait with `events`; false when none is held.
    bool CompleteWait(ULONG events);

    std::string Written() const;
    void SetToRead(std::string data);

private:
    NTSTATUS DeviceControl(PIRP irp);
    NTSTATUS HoldWait(PIRP irp);
    NTSTATUS Cleanup(PIRP irp);
    NTSTATUS Read(PIRP irp);
    NTSTATUS Write(PIRP irp);
    PIRP TakeHeldWait();
    static VOID CancelWait(PDEVICE_OBJECT device, PIRP irp);

    static FakeSerialPort *self_; // for the cancel routine
    TestDriver &driver_;
    PDEVICE_OBJECT device_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable held_cv_;
    std::vector<Call> calls_;
    std::map<ULONG, NTSTATUS> refusals_;
    std::map<ULONG, std::vector<UCHAR>> answers_;
    PIRP held_ = nullptr;
    bool async_ = false;
    std::vector<std::thread> completers_;
    std::string written_;
    std::string toRead_;
};

} // namespace vorn::test
