// The IR protocol commands: decode, encode, send, and the `.ir` file
// commands ir list / ir send; and what capture --decode / --save add.
#pragma once

#include <norba/irproto.h>
#include <norba/norba.h>

#include <string>

#include <CLI/CLI.hpp>

#include "operations.h"
#include "session.h"

namespace norbacli {

// Command-line definitions for the rows of the command table.
void define_decode(CLI::App &c, Options &o);
void define_encode(CLI::App &c, Options &o);
void define_send(CLI::App &c, Options &o);
void define_ir(CLI::App &c, Options &o);
// capture's --decode, --save FILE and --name NAME.
void define_capture_decode(CLI::App &c, Options &o);

int cmd_decode(Session &s);
int cmd_encode(Session &s);
int cmd_send(Session &s);
int cmd_ir(Session &s);

// A frame as the commands print it: "NEC address=0x04 command=0x08".
std::string frame_text(const nb_ir_frame &f);
// One capture's decoded frames as text, one a line.
void print_capture_frames(Session &s, const ir_packet &ir);
// One capture's decoded frames: [{"protocol", "address", "command", "repeat"}].
wire::Json capture_frames(const ir_packet &ir);
// One capture told to the service's subscribers, with its decoded frames.
void publish_capture(const ir_packet &ir);
// Before a capture under --save: whether the `.ir` file at path can take it
// (a regular `.ir` file or none yet, in a folder that can be written).
Result check_save_destination(const std::string &path);
// One capture under --save: appended to the `.ir` file o.save_file.
Result save_capture(const Options &o, const ir_packet &ir, Events &events);

}  // namespace norbacli
