/*
 * Supplies the SPI1 register table to RegisterFileModel, which does all the storage; no transfer
 * is simulated, so a bus write to DR is merely kept and one to SR changes nothing.
 */
#include "sim/models/sim_spi.h"

#include <cstddef>

#include "chip/spi.h"

namespace vn::sim {

SpiModel::SpiModel(Board &board)
    : RegisterFileModel(board, "SPI1", SPI1_BASE,
                        {VN_SIM_REG(SPI_TypeDef, CR1, 0, 0xFFFF), VN_SIM_REG(SPI_TypeDef, CR2, 0, 0xE7),
                         VN_SIM_REG(SPI_TypeDef, SR, 0x0002, 0), VN_SIM_REG(SPI_TypeDef, DR, 0, 0xFFFF),
                         VN_SIM_REG(SPI_TypeDef, CRCPR, 0x0007, 0xFFFF), VN_SIM_REG(SPI_TypeDef, RXCRCR, 0, 0),
                         VN_SIM_REG(SPI_TypeDef, TXCRCR, 0, 0), VN_SIM_REG(SPI_TypeDef, I2SCFGR, 0, 0x0FBF),
                         VN_SIM_REG(SPI_TypeDef, I2SPR, 0x0002, 0x03FF)})
{
}

} // namespace vn::sim
