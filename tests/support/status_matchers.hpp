// Matchers for platform statuses. There is deliberately no "any failure"
// matcher: a test names the exact status it expects.
#pragma once

#include <gmock/gmock.h>

#include "usbhost/usbd_status.hpp"
#include "wdm/status.hpp"

namespace vorn::test {

MATCHER_P(NtStatusIs, expected, std::string(negation ? "isn't " : "is ") + vorn::StatusText(expected))
{
    *result_listener << "which is " << vorn::StatusText(arg);
    return static_cast<NTSTATUS>(arg) == static_cast<NTSTATUS>(expected);
}

// A URB's status (USBD_STATUS, or the ULONG some structures carry it in).
MATCHER_P(UsbdStatusIs, expected,
          std::string(negation ? "isn't " : "is ") + vorn::usb::UsbdStatusText(static_cast<USBD_STATUS>(expected)))
{
    *result_listener << "which is " << vorn::usb::UsbdStatusText(static_cast<USBD_STATUS>(arg));
    return static_cast<USBD_STATUS>(arg) == static_cast<USBD_STATUS>(expected);
}

} // namespace vorn::test

#define EXPECT_NT(expected, expr) EXPECT_THAT((expr), ::vorn::test::NtStatusIs(expected))
#define ASSERT_NT(expected, expr) ASSERT_THAT((expr), ::vorn::test::NtStatusIs(expected))
#define EXPECT_NT_SUCCESS(expr) EXPECT_NT(STATUS_SUCCESS, expr)
#define ASSERT_NT_SUCCESS(expr) ASSERT_NT(STATUS_SUCCESS, expr)
#define EXPECT_USBD(expected, expr) EXPECT_THAT((expr), ::vorn::test::UsbdStatusIs(expected))
#define ASSERT_USBD(expected, expr) ASSERT_THAT((expr), ::vorn::test::UsbdStatusIs(expected))
