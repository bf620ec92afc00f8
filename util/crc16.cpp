// CRC-16 with polynomial 0x1021, initial value 0, no reflection, no final XOR; four bits at a
// time from a 16-entry table.
#include "idcarduart.h"

extern "C" const unsigned short g_awhalfCrc16CCITT[16] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50A5, 0x60C6, 0x70E7,
    0x8108, 0x9129, 0xA14A, 0xB16B, 0xC18C, 0xD1AD, 0xE1CE, 0xF1EF,
};

extern "C" void Crc16CCITT(const unsigned char *data, int len, unsigned char *out) {
    unsigned int crc = 0;
    for (int i = 0; i < len; ++i) {
        crc = ((crc << 4) & 0xFFFF) ^ g_awhalfCrc16CCITT[(crc >> 12) ^ (data[i] >> 4)];
        crc = ((crc << 4) & 0xFFFF) ^ g_awhalfCrc16CCITT[(crc >> 12) ^ (data[i] & 0x0F)];
    }
    out[0] = static_cast<unsigned char>(crc >> 8);
    out[1] = static_cast<unsigned char>(crc & 0xFF);
}
