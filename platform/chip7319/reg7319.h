// The 7319's I/O registers (offsets from the I/O base) and the bits of them that
// the driver and the simulated card agree on. Bits the driver only sets without
// knowing their effect are written as the values the board needs, where used.
#pragma once

// ---- DMA channels: address, size and fragment registers per channel
#define REG_DMA_CAPTURE_ADDRESS    0x00  // channel 4
#define REG_DMA_CAPTURE_SIZE       0x04
#define REG_DMA_CAPTURE_FRAGMENT   0x06
#define REG_DMA_CAPTURE2_ADDRESS   0x08  // channels 6 and 7
#define REG_DMA_CAPTURE2_SIZE      0x0C
#define REG_DMA_CAPTURE2_FRAGMENT  0x0E
#define REG_DMA_SPDIF_IN_ADDRESS   0x10  // channel 8
#define REG_DMA_SPDIF_IN_SIZE      0x14
#define REG_DMA_SPDIF_IN_FRAGMENT  0x16
#define REG_DMA_SPDIF_OUT_ADDRESS  0x18  // channel 1
#define REG_DMA_SPDIF_OUT_SIZE     0x1C
#define REG_DMA_SPDIF_OUT_FRAGMENT 0x1E
#define REG_DMA_PLAYBACK_ADDRESS   0x20  // channel 0
#define REG_DMA_PLAYBACK_SIZE      0x24
#define REG_DMA_PLAYBACK_FRAGMENT  0x28
#define REG_DMA_AC97_ADDRESS       0x30  // channel 3
#define REG_DMA_AC97_SIZE          0x34
#define REG_DMA_AC97_FRAGMENT      0x36
#define REG_DMA_REGISTER_BLOCK     0x38  // bytes of the address/size/fragment block
#define REG_DMA_START              0x40  // one bit per channel, the channel's interrupt bit
#define REG_DMA_RESET              0xE1  // same bits
#define REG_PLAYBACK_CHANNELS      0x43  // bits 0-1: channel pairs - 1 of channel 0
#define REG_CAPTURE_WIDTH          0x4A
#define REG_PLAYBACK_WIDTH         0x4B

// ---- Interrupts: enable mask and status, one bit per source
#define REG_INT_ENABLE   0x44
#define REG_INT_STATUS   0x46
#define INT_CAPTURE_DMA0 0x0001
#define INT_CAPTURE_DMA1 0x0002
#define INT_SPDIF_DMA    0x0004
#define INT_DIGITAL_DMA  0x0008
#define INT_PLAYBACK_DMA 0x0010
#define INT_AC97_DMA     0x0020
#define INT_SPDIF_IN     0x0100
#define INT_GPIO         0x0800
#define INT_UART_RECEIVE 0x1000

// ---- Board function bits (bit 1 releases the DSP's reset)
#define REG_BOARD_BITS 0x50
#define BOARD_DSP_RUN  0x02

// ---- Serial audio formats: bits 0-2 of the format registers are the rate code
#define REG_PLAYBACK_FORMAT 0x60
#define REG_PLAYBACK_CLOCK  0x61
#define REG_CAPTURE_FORMAT  0x62
#define REG_CAPTURE_CLOCK   0x63
#define REG_CAPTURE2_FORMAT 0x64

// ---- S/PDIF: output control, receiver and transmitter
#define REG_SPDIF_CONTROL         0x70  // bit 1: digital output on
#define REG_SPDIF_IN_STATUS       0x71
#define SPDIF_IN_LOCKED           0x10
#define SPDIF_IN_CHANGED          0x80  // raises INT_SPDIF_IN; write 1 to clear
#define REG_SPDIF_IN_SELECT       0x72
#define REG_SPDIF_OUT_RATE        0x73
#define REG_SPDIF_OUT_NON_AUDIO   0x74
#define REG_SPDIF_OUT_STATUS_RATE 0x75
#define REG_SPDIF_OUT_NON_AUDIO2  0x76
#define REG_SPDIF_IN_MEASURED     0x78
#define REG_SPDIF_IN_STATUS_RATE  0x7B

// ---- Two-wire master: writing the device address starts the transfer
#define REG_TWI_DEVICE   0x90
#define REG_TWI_REGISTER 0x91
#define REG_TWI_DATA     0x92
#define REG_SERIAL_MODE  0x95

// ---- SPI master: data, then the control byte that starts the transfer
#define REG_SPI_CONTROL  0x98
#define REG_SPI_DATA     0x99
#define SPI_BUSY         0x01
#define SPI_START_DSP_16 0x95  // 16-bit word to the DSP
#define SPI_SELECT_DSP   0x96
#define SPI_START_DSP_24 0x97  // 24-bit word to the DSP

// ---- UART
#define REG_UART_DATA    0xA0
#define REG_UART_COMMAND 0xA1
#define UART_RX_EMPTY    0x80
#define UART_TX_BUSY     0x40

// ---- GPIO
#define REG_GPIO_AUX               0xA4  // levels of further input pins
#define REG_GPIO_AUX_CHANGE_ENABLE 0xA5
#define REG_GPIO_DATA              0xA6
#define REG_GPIO_DIRECTION         0xA8
#define REG_GPIO_CHANGE_ENABLE     0xAA
#define GPIO_DSP_BUSY              0x0004
#define GPIO_DSP_READY             0x0010
#define GPIO_MAILBOX_GATE          0x0040

// ---- Output routing and link options
#define REG_OUTPUT_ROUTING      0xC0
#define REG_OUTPUT_PAIR_ROUTING 0xC1
#define REG_CAPTURE_ROUTING     0xC2
#define REG_CAPTURE_MONITOR     0xC3  // bit 4: S/PDIF input monitored
#define REG_AC97_CONTROL        0xD0  // bits 4, 5: codec 0, 1 present
#define REG_AC97_STATUS         0xD3
#define AC97_READ_DONE          0x01
#define AC97_WRITE_DONE         0x02
#define REG_AC97_LINK_OPTIONS0  0xD4
#define REG_AC97_LINK_OPTIONS1  0xD8
#define REG_AC97_COMMAND        0xDC  // codec << 24 | register << 16 | data

// ---- Identity
#define REG_CHIP_VARIANT  0xE4
#define REG_CHIP_REVISION 0xE6

#define REGISTER_SPACE 0x100
