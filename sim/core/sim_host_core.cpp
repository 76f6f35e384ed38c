#include "sim/core/sim_host_core.h"

#include <cstdio>
#include <cstdlib>

#include "sim/core/sim_board.h"

namespace vn::sim {

namespace {
constexpr int kFirstException = -16;
} // namespace

HostCore::HostCore(Board &board)
    : board_(board), vectors_(static_cast<std::size_t>(Nvic::kLines - kFirstException), nullptr)
{
}

void HostCore::set_vector(int irqn, Handler h)
{
    const int i = irqn - kFirstException;
    if (i >= 0 && static_cast<std::size_t>(i) < vectors_.size()) vectors_[static_cast<std::size_t>(i)] = h;
}

void HostCore::set_vectors(const vn_sim_vector *table)
{
    for (const vn_sim_vector *v = table; v->handler; ++v) set_vector(v->irqn, v->handler);
}

HostCore::Handler HostCore::vector(int irqn) const
{
    const int i = irqn - kFirstException;
    return i >= 0 && static_cast<std::size_t>(i) < vectors_.size() ? vectors_[static_cast<std::size_t>(i)] : nullptr;
}

void HostCore::reset()
{
    // A reset inside a handler (the runner restarts the firmware wherever it
    // stands) leaves no exception active: the core's stack of them goes.
    for (auto it = exc_stack_.rbegin(); it != exc_stack_.rend(); ++it) board_.nvic().deactivate(*it);
    primask_ = false;
    exc_stack_.clear();
    prio_stack_.clear();
    board_.processor_changed();
}

void HostCore::run()
{
    if (entry_) entry_();
}

void HostCore::set_primask(bool masked)
{
    board_.spend_cycles(1);
    primask_ = masked;
    if (masked) board_.processor_changed(); // the halt watch starts at the next delivery point
    else board_.attend();                   // what waited for the mask is taken now
}

std::uint32_t HostCore::read_primask()
{
    board_.spend_cycles(1);
    return primask_ ? 1u : 0u;
}

void HostCore::nop() { board_.spend_cycles(1); }

void HostCore::wfi() { board_.sleep(); }

bool HostCore::interrupt_due() const
{
    return !primask_ && board_.nvic().best_takeable(execution_priority()) >= 0;
}

void HostCore::take_interrupts()
{
    if (primask_ || board_.halted()) return;
    for (;;) {
        const int irq = board_.nvic().best_takeable(execution_priority());
        if (irq < 0) return;
        enter(irq);
        if (primask_) return;
    }
}

void HostCore::enter(int irqn)
{
    Nvic &nvic = board_.nvic();
    nvic.activate(irqn);
    exc_stack_.push_back(irqn);
    prio_stack_.push_back(nvic.group_priority(irqn));
    board_.processor_changed(); // the halt watch looks at a handler of the highest priority
    board_.charge_cycles(board_.options().irq_entry_cycles);
    if (Handler h = vector(irqn)) h();
    board_.charge_cycles(board_.options().irq_entry_cycles);
    exc_stack_.pop_back();
    prio_stack_.pop_back();
    nvic.deactivate(irqn);
    board_.processor_changed(); // the handler returned: not stuck, unless masked or nested in one that is
}

Blocked HostCore::blocked() const
{
    if (!primask_ && execution_priority() > 0) return Blocked::No;
    if (!exc_stack_.empty() && (prio_stack_.back() < 0 || is_fault_exception(exc_stack_.back())))
        return Blocked::InFaultHandler;
    return primask_ ? Blocked::Masked : Blocked::TopPriority;
}

} // namespace vn::sim

// ---------------------------------------------------------------- firmware side
namespace {

// The intrinsics of the host-built firmware reach the host core of the
// board its register proxies reach.
vn::sim::HostCore &host_core_or_die()
{
    vn::sim::Board *b = vn::sim::Board::current();
    if (!b) {
        std::fprintf(stderr, "valvenode-sim: firmware touched a register with no board attached\n");
        std::_Exit(4);
    }
    vn::sim::HostCore &core = b->host_core();
    if (&b->cpu() != &core) {
        std::fprintf(stderr, "valvenode-sim: host-built firmware ran on a board whose processor is an emulated core\n");
        std::_Exit(4);
    }
    return core;
}

} // namespace

extern "C" {
void vn_sim_enable_irq(void) { host_core_or_die().set_primask(false); }
void vn_sim_disable_irq(void) { host_core_or_die().set_primask(true); }
uint32_t vn_sim_get_primask(void) { return host_core_or_die().read_primask(); }
void vn_sim_nop(void) { host_core_or_die().nop(); }
void vn_sim_wfi(void) { host_core_or_die().wfi(); }
}
