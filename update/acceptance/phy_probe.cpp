/*
 * Reads a PHY's id register over MDIO, through controller registers mapped from physical memory,
 * and sorts the unit into one of two PHY kinds. A read waits for the controller to go idle, issues
 * the command, waits again and then takes the data. A result of 0 covers a busy controller, a
 * timeout and a flagged read, and counts as the new PHY.
 */
#include "update/acceptance/phy_probe.h"

#include "platform/clock.h"
#include "platform/mdio.h"

#include <cstdio>

namespace {

constexpr std::uint32_t mdio_phys_base = 0x10050000;
constexpr std::size_t mdio_window_size = 1024;
constexpr std::size_t mdio_command = 0x3C0;
constexpr std::size_t mdio_data = 0x3C4;
constexpr std::size_t mdio_read_status = 0x3D0;
constexpr std::uint32_t mdio_busy = 1u << 20;
constexpr std::uint32_t mdio_read_op = 1u << 17;

constexpr int idle_polls = 999;
constexpr unsigned long idle_poll_pause_us = 100;
constexpr int completion_waits = 100;
constexpr unsigned long completion_pause_us = 5000;

constexpr std::uint8_t id_phy_address = 4;
constexpr std::uint8_t id_register = 2;
constexpr int phy_8211_id = 0x001C;

bool wait_idle(const platform::RegisterWindow& window)
{
    for (int i = 0; i < idle_polls; ++i) {
        if (!(window.read32(mdio_command) & mdio_busy))
            return true;
        platform::sleep_us(idle_poll_pause_us);
    }
    return false;
}

} // namespace

int phy_mdio_read(std::uint8_t phy_address, std::uint8_t reg)
{
    platform::RegisterWindow window;
    if (!window.open()) {
        std::printf("Faile to open /dev/mem .\n");
        return -1;
    }
    if (!window.map(mdio_phys_base, mdio_window_size)) {
        std::printf("mmap phyaddr %#x failed !\n", mdio_phys_base);
        return -1;
    }
    if (!wait_idle(window)) {
        std::printf("\n ======== mdio not ready, use new phy 8211 ===== \n");
        return 0;
    }
    window.write32(mdio_command, 0);
    // PHY 4, register 2 gives 0x100000 | 0x20000 | 0x400 | 2 = 0x120402.
    window.write32(mdio_command, mdio_busy | mdio_read_op | std::uint32_t(phy_address) << 8 | reg);
    bool done = false;
    // Each round can itself poll for 999 x 100 us, so with the 5 ms pauses a stuck command gives
    // up after roughly 10.5 s.
    for (int i = 0; i < completion_waits && !done; ++i) {
        done = wait_idle(window);
        if (!done)
            platform::sleep_us(completion_pause_us);
    }
    if (!done || (window.read32(mdio_read_status) & 1))
        return 0;
    // The value sits in the upper half, so a result is at most 0xFFFF and can't be mistaken for
    // -1.
    return static_cast<int>(window.read32(mdio_data) >> 16);
}

PhyKind read_phy_kind()
{
    int id = phy_mdio_read(id_phy_address, id_register);
    if (id == 0) {
        std::printf("============ get phy id = 0, use new phy 8211. \n");
        return PhyKind::new_8211;
    }
    if (id == phy_8211_id) {
        std::printf("=========== new phy 8211 ======= \n");
        return PhyKind::new_8211;
    }
    // Any other id ends here, as does -1 from a failed open or map.
    std::printf("========= old phy 8035 ======== \n");
    return PhyKind::old_8035;
}
