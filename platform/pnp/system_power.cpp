// System power: S-states turned into device power IRPs, children before
// their parents on the way down and parents first on the way up; a device
// that cannot return to D0 is taken out of service once the others are up.
#include "pnp/pnp_internal.hpp"

#include <algorithm>

namespace vorn::pnp {
namespace {

DEVICE_POWER_STATE DeviceStateFor(const DEVICE_CAPABILITIES &caps, SYSTEM_POWER_STATE s)
{
    DEVICE_POWER_STATE d = caps.DeviceState[s];
    return d == PowerDeviceUnspecified || d >= PowerDeviceMaximum ? PowerDeviceD3 : d;
}

POWER_ACTION ActionFor(SYSTEM_POWER_STATE s)
{
    switch (s) {
    case PowerSystemSleeping1:
    case PowerSystemSleeping2:
    case PowerSystemSleeping3: return PowerActionSleep;
    case PowerSystemHibernate: return PowerActionHibernate;
    case PowerSystemShutdown: return PowerActionShutdown;
    default: return PowerActionNone;
    }
}

} // namespace

using detail::SendIrp;

NTSTATUS PnpManager::SetSystemPowerState(SYSTEM_POWER_STATE state)
{
    if (state < PowerSystemWorking || state > PowerSystemShutdown) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = RunSync([&]() -> NTSTATUS {
        std::vector<Node *> order;
        {
            std::lock_guard g(treeLock_);
            order = PostOrder(root_.get());
            order.pop_back(); // the tree's root
        }
        if (state == PowerSystemWorking) {
            if (systemState_ == PowerSystemWorking) return STATUS_SUCCESS;
            // Parents first. A device that fails to return to D0 leaves
            // its subtree down and is taken out of service once every
            // other device is up (the nodes of its subtree go with it, so
            // they are skipped here while `order` still names them).
            std::reverse(order.begin(), order.end());
            std::vector<std::pair<Node *, NTSTATUS>> failed;
            auto underFailed = [&failed](Node *n) {
                for (Node *p = n->parent; p != nullptr; p = p->parent)
                    for (auto &f : failed)
                        if (f.first == p) return true;
                return false;
            };
            for (Node *n : order) {
                if (n->state != DeviceState::Started || n->power == PowerDeviceD0 || underFailed(n)) continue;
                NTSTATUS s = SendIrp(n->pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, [this](PIO_STACK_LOCATION sp) {
                    sp->Parameters.Power.Type = DevicePowerState;
                    sp->Parameters.Power.State.DeviceState = PowerDeviceD0;
                    sp->Parameters.Power.ShutdownType = lastAction_;
                });
                if (!NT_SUCCESS(s)) {
                    failed.emplace_back(n, s);
                    continue;
                }
                std::lock_guard g(treeLock_);
                n->power = PowerDeviceD0;
            }
            {
                std::lock_guard g(treeLock_);
                systemState_ = PowerSystemWorking;
            }
            for (auto &[n, s] : failed) FailPowerUp(n, s);
            return STATUS_SUCCESS;
        }
        if (systemState_ != PowerSystemWorking) return STATUS_INVALID_DEVICE_STATE;
        POWER_ACTION action = ActionFor(state);
        for (Node *n : order) {
            if (n->state != DeviceState::Started || n->power != PowerDeviceD0) continue;
            DEVICE_POWER_STATE target = DeviceStateFor(n->caps, state);
            (void)SendIrp(n->pdo, IRP_MJ_POWER, IRP_MN_SET_POWER, [target, action](PIO_STACK_LOCATION sp) {
                sp->Parameters.Power.Type = DevicePowerState;
                sp->Parameters.Power.State.DeviceState = target;
                sp->Parameters.Power.ShutdownType = action;
            });
            std::lock_guard g(treeLock_);
            n->power = target;
        }
        std::lock_guard g(treeLock_);
        systemState_ = state;
        lastAction_ = action;
        return STATUS_SUCCESS;
    });
    WaitIdle();
    return status;
}

SYSTEM_POWER_STATE PnpManager::systemPowerState() const
{
    std::lock_guard g(treeLock_);
    return systemState_;
}

} // namespace vorn::pnp
