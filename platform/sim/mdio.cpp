#include "platform/mdio.h"
#include "platform/sim/sim_root.h"

#include <cerrno>
#include <cstring>
#include <new>

// The simulated Ethernet controller's MDIO registers. $SIM_ROOT/dev/mem
// holds one of:
//   phy2=<value>  register 2 of the PHY at address 4 answers value
//                 (other registers answer 0xFFFF, as an absent PHY does)
//   busy          the controller never becomes idle
//   stuck         idle, but a started transaction never completes
//   readfail      reads complete with the failure bit of the read status set
//   mapfail       the mapping fails
// A missing file makes the open fail.
namespace platform {

namespace {

constexpr std::size_t command_reg = 0x3C0;
constexpr std::size_t data_reg = 0x3C4;
constexpr std::size_t status_reg = 0x3D0;
constexpr std::uint32_t busy_bit = 1u << 20;
constexpr std::uint32_t read_bit = 1u << 17;

enum class Mode { answer, busy, stuck, readfail, mapfail };

} // namespace

struct RegisterWindow::Impl {
    bool opened = false;
    bool mapped = false;
    Mode mode = Mode::answer;
    std::uint32_t phy2 = 0xFFFF;
    std::uint32_t command = 0;
    std::uint32_t data = 0;
    std::uint32_t status = 0;
};

// Without its state (no memory for it) the window never opens.
RegisterWindow::RegisterWindow() : impl_(new (std::nothrow) Impl) {}

RegisterWindow::~RegisterWindow()
{
    release();
}

bool RegisterWindow::open()
{
    if (!impl_) {
        errno = ENOMEM;
        return false;
    }
    release();
    char text[128];
    if (sim::read_unit_file("/dev/mem", text, sizeof text) < 0)
        return false;
    text[std::strcspn(text, "\r\n")] = '\0';
    Impl& w = *impl_;
    unsigned long long value = 0;
    if (std::strncmp(text, "phy2=", 5) == 0 && sim::parse_number(text + 5, value))
        w.phy2 = static_cast<std::uint32_t>(value & 0xFFFF);
    else if (std::strcmp(text, "busy") == 0)
        w.mode = Mode::busy;
    else if (std::strcmp(text, "stuck") == 0)
        w.mode = Mode::stuck;
    else if (std::strcmp(text, "readfail") == 0)
        w.mode = Mode::readfail;
    else if (std::strcmp(text, "mapfail") == 0)
        w.mode = Mode::mapfail;
    w.opened = true;
    return true;
}

bool RegisterWindow::map(std::uint32_t, std::size_t)
{
    if (!impl_ || !impl_->opened || impl_->mode == Mode::mapfail) {
        errno = EINVAL;
        return false;
    }
    impl_->mapped = true;
    return true;
}

std::uint32_t RegisterWindow::read32(std::size_t offset) const
{
    const Impl& w = *impl_;
    switch (offset) {
    case command_reg:
        return w.mode == Mode::busy ? (w.command | busy_bit) : w.command;
    case data_reg:
        return w.data;
    case status_reg:
        return w.status;
    default:
        return 0;
    }
}

// A command with the busy bit set runs at once unless the controller hangs.
void RegisterWindow::write32(std::size_t offset, std::uint32_t value)
{
    Impl& w = *impl_;
    if (offset != command_reg)
        return;
    w.command = value;
    if (!(value & busy_bit) || w.mode == Mode::busy || w.mode == Mode::stuck)
        return;
    if (value & read_bit) {
        unsigned phy = (value >> 8) & 0xFF;
        unsigned reg = value & 0xFF;
        std::uint32_t answer = (phy == 4 && reg == 2) ? w.phy2 : 0xFFFF;
        w.data = answer << 16;
        w.status = w.mode == Mode::readfail ? 1 : 0;
    }
    w.command &= ~busy_bit;
}

void RegisterWindow::release()
{
    if (!impl_)
        return;
    *impl_ = Impl{};
}

} // namespace platform
