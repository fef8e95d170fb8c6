// The transceiver set-up of the radio images as it must reach the chip, window by window.
#pragma once
#include <string>
#include <vector>

namespace bench::test {

// The set-up as it must reach the chip. Register writes are 0x20 | register, reads the
// register number followed by a NOP; every read-modify-write is two windows.
inline std::vector<std::string> set_up_script(int expe) {
  const bool powered = expe <= 4;
  std::vector<std::string> s = {
      // nRF24_Init: the known image, powered down first, then both FIFOs and the flags.
      "20 08", "21 3F", "22 03", "23 03", "24 03", "25 02", "26 0E", "27 00",
      "31 00", "32 00", "33 00", "34 00", "35 00", "36 00", "3C 00", "3D 00",
      "E2", "E1", "07 FF", "27 7E",
      // Init_Transceiver: flags again, power down, then the presence check on TX_ADDR.
      "07 FF", "27 7E", "00 FF", "20 08",
      "30 6E 52 46 32 34", "10 FF FF FF FF FF",
      // Config_RF_channel: channel 60, then 250 kbit/s, then -18 dBm.
      "25 3C", "06 FF", "26 26", "06 FF", "26 20",
      // Config_CRC: one byte.
      "00 FF", "20 08",
      // Config_PTX_adress: 5-byte width, pipe 0 open with 32-byte payloads and auto-ack,
      // pipe 1's default address on pipe 0 and then on TX_ADDR.
      "23 03", "02 FF", "22 03", "31 20", "01 FF", "21 3F",
      "03 FF", "2A C2 C2 C2 C2 C2", "03 FF", "30 C2 C2 C2 C2 C2",
  };
  // Config_ESB_Protocol: auto-ack on pipes 0 to 5, then 500 us and 10 retransmissions.
  for (int pipe = 0; pipe < 6; ++pipe) s.insert(s.end(), {"01 FF", "21 3F"});
  s.push_back("24 1A");
  if (powered) s.insert(s.end(), {"00 FF", "20 0A"});
  // Primary transmitter: CONFIG rewritten unchanged.
  s.insert(s.end(), {"00 FF", powered ? "20 0A" : "20 08"});
  return s;
}

}  // namespace bench::test
