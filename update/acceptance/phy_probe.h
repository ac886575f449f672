#pragma once

#include <cstdint>

enum class PhyKind { new_8211, old_8035 };

// Reads a PHY register over the Ethernet controller's MDIO interface.
// -1 when the register window cannot be opened or mapped; 0 when the
// controller is not ready, the read does not complete or reports failure;
// otherwise the 16-bit register value.
int phy_mdio_read(std::uint8_t phy_address, std::uint8_t reg);
// Tells the fitted PHY by its identifier (register 2 of the PHY at 4) and
// prints which one it is.
PhyKind read_phy_kind();
