// The control channel between the cases running in an emulated machine and the simulated reader
// on the host that sits at the far end of the machine's UART. One request per line, one answer
// line each:
//   play MODE QUIET_MS ANSWER [DELAY_MS:BYTES]...   -> ok          (bytes in hex, "-" for none)
//   received                                        -> received BYTES
//   hold                                            -> ok          (stop reading the line)
//   unplug                                          -> ok          (USB adapter: the cable pulled)
//   plug                                            -> ok          (and plugged back in)
//   done STATUS                                     -> ok          (the guest's final status)
#pragma once

#include <string>

#include "sim/sim_reader.h"

namespace rig {

using sim::Bytes;

std::string hex(const Bytes &bytes);  // "-" for no bytes
bool unhex(const std::string &text, Bytes *out);

// What the reader is to play from the next command on.
std::string encode_play(const sim::Options &options);
bool decode_play(const std::string &line, sim::Options *options);

}  // namespace rig
