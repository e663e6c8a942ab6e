// The IR protocol commands end to end, as scripts use them: decode, encode,
// send, capture --decode / --save, ir list and ir send, with their output
// formats and exit statuses. The real binary runs in separate processes,
// against the virtual receiver where a receiver is needed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_result.h"

namespace {

namespace fs = std::filesystem;
using clitest::contains;
using clitest::read_all;
using clitest::Result;

// Drives the norba binary through its infrared commands and compares output, messages and exit
// status. Tests go through run(), or through ok() where the command must succeed and only its
// output matters; both can feed standard input, so one command's output can be piped into the
// next. Without a model no receiver options are passed. With one, the runs of a test share a
// single state file, whatever the model, so a test that changes models removes that file first.
class IrCli : public clitest::TempDirTest {
protected:
    // Runs norba with input on standard input; with a model, against that
    // virtual receiver with this test's state file.
    Result run(const std::vector<std::string> &args, const std::string &input = "", const std::string &model = "")
    {
        std::vector<std::string> argv{NORBA_CLI_PATH};
        if (!model.empty()) {
            argv.push_back("--virtual=" + model);
            argv.push_back("--state");
            argv.push_back((dir_ / "virtual.state").string());
        }
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path in = dir_ / "stdin";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the child opens it. It is written for empty input too, so nothing is
        // left over from an earlier run.
        std::ofstream(in, std::ios::binary) << input;
        return clitest::run_child(std::move(argv), dir_, in);
    }

    std::string ok(const std::vector<std::string> &args, const std::string &input = "",
                   const std::string &model = "")
    {
        Result r = run(args, input, model);
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value:
        // after a failure the caller still gets the output and its own comparison runs as well.
        EXPECT_EQ(r.status, 0) << "norba " << args.front() << "\nstderr:\n" << r.err;
        return r.out;
    }
};

TEST_F(IrCli, EncodePipesIntoDecode)
{
    const std::string timings = ok({"encode", "NEC", "0x04", "0x08"});
    // The leader pair, 32 bits of a 560 mark with a short or long space, and the closing mark: 2 +
    // 64 + 1 = 67 durations.
    EXPECT_TRUE(std::regex_match(timings, std::regex(R"(\+9000 -4500( \+560 -(560|1690)){32} \+560\n)"))) << timings;
    EXPECT_EQ(ok({"decode"}, timings), "NEC address=0x04 command=0x08\n");
    // Decimal is the same as hex.
    EXPECT_EQ(ok({"encode", "NEC", "4", "8"}), timings);

    // --repeat counts the repeats after the first frame, so 2 gives three decoded lines.
    const std::string held = ok({"encode", "NEC", "0x04", "0x08", "--repeat", "2"});
    EXPECT_EQ(ok({"decode"}, held), "NEC address=0x04 command=0x08\nNEC address=0x04 command=0x08 repeat\n"
                                    "NEC address=0x04 command=0x08 repeat\n");
    // JSON carries address and command as plain decimal numbers, without the padded hex of the
    // text form.
    EXPECT_EQ(ok({"decode", "--json"}, held),
              "{\"frames\":[{\"protocol\":\"NEC\",\"address\":4,\"command\":8,\"repeat\":false},"
              "{\"protocol\":\"NEC\",\"address\":4,\"command\":8,\"repeat\":true},"
              "{\"protocol\":\"NEC\",\"address\":4,\"command\":8,\"repeat\":true}]}\n");

    // Address and command both fill 16 bits here, so a round trip that dropped the upper byte of
    // either would show.
    EXPECT_EQ(ok({"decode"}, ok({"encode", "NECext", "0x1234", "0xABCD"})),
              "NECext address=0x1234 command=0xABCD\n");
    EXPECT_EQ(ok({"decode"}, ok({"encode", "RC6", "0", "0xFF"})), "RC6 address=0x00 command=0xFF\n");
}

TEST_F(IrCli, DecodeReadsEveryTimingForm)
{
    // 19 durations, starting and ending with a mark. Each form below is made from this one string,
    // so all of them must decode to the same frame.
    const std::string rc5 = "889 889 1778 889 889 889 889 1778 1778 1778 889 889 889 889 1778 1778 1778 1778 889";
    const std::string want = "RC5 address=0x05 command=0x35\n";
    struct Form {
        const char *what;
        std::string input;
    };
    std::string signed_form, commas;
    {
        std::istringstream in(rc5);
        std::string v;
        for (int i = 0; in >> v; ++i) {
            // Even positions are marks and odd ones spaces, which gives "+889 -889 +1778" and so
            // on; the separator is left out before the first value.
            signed_form.append(i ? " " : "").append(i % 2 ? "-" : "+").append(v);
            commas += (i ? "," : "") + v;
        }
    }
    const Form forms[] = {
        {"unsigned", rc5 + "\n"},
        {"signed", signed_form + "\n"},
        {"signed with the silence before it", "-50000 " + signed_form},
        {"commas", commas},
        {"one a line", std::regex_replace(rc5, std::regex(" "), "\n")},
    };
    for (const auto &f : forms)
        EXPECT_EQ(ok({"decode"}, f.input), want) << f.what;

    // Two captures, one a line as capture prints them: two frames, and the
    // same toggle makes the second a repeat.
    EXPECT_EQ(ok({"decode"}, signed_form + "\n" + signed_form + "\n"), want + "RC5 address=0x05 command=0x35 repeat\n");

    // From a file.
    std::ofstream(dir_ / "t.txt") << rc5;
    EXPECT_EQ(ok({"decode", (dir_ / "t.txt").string()}), want);

    // Nothing that decodes: no output, success.
    EXPECT_EQ(ok({"decode"}, "+300 -300 +300\n"), "");
    // Empty input still gives a complete JSON object, so a script can parse the output without a
    // special case.
    EXPECT_EQ(ok({"decode", "--json"}, ""), "{\"frames\":[]}\n");

    // The first line is good, so the message must count lines. Bad input data gives status 1,
    // unlike the status 2 of a bad argument.
    Result bad = run({"decode"}, "+9000 -4500\n+56x\n");
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(contains(bad.err, "line 2: not a duration in microseconds: \"+56x\"")) << bad.err;
    EXPECT_EQ(run({"decode", (dir_ / "missing").string()}).status, 1);
}

// Input without line ends or separators (a device such as /dev/zero, a
// binary file) ends with an error at the first overlong token, however much
// follows; long lines of good timings still decode.
TEST_F(IrCli, DecodeBoundsWhatItHolds)
{
    // 1048576 characters without a separator. The zero bytes could be refused for what they are,
    // but a run of sevens is all digits, so only its length can give it away.
    for (const std::string &input : {std::string(1 << 20, '\0'), std::string(1 << 20, '7')}) {
        Result r = run({"decode"}, input);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "line 1: not a duration in microseconds: more than 32 characters")) << r.err;
    }
    // This input has no end, so the command can only return if it stops reading at the limit.
    Result zero = run({"decode", "/dev/zero"});
    EXPECT_EQ(zero.status, 1);
    EXPECT_TRUE(contains(zero.err, "more than 32 characters")) << zero.err;

    const std::string nec = ok({"encode", "NEC", "0x04", "0x08"});
    std::string many, want;
    for (int i = 0; i < 3000; ++i) {
        // The line end is cut off and a 100 ms space put in its place, so all 3000 frames, 68
        // durations each with the gap, stand on one line. Complete NEC frames in a row count as
        // separate presses, so no line says repeat; in the RC5 test above the equal toggle does
        // make a repeat.
        many += nec.substr(0, nec.size() - 1) + " -100000 ";
        want += "NEC address=0x04 command=0x08\n";
    }
    EXPECT_EQ(ok({"decode"}, many + "\n"), want);
}

TEST_F(IrCli, EncodeRefusesWhatDoesNotFit)
{
    struct Case {
        std::vector<std::string> args;
        const char *error;
    };
    // Each text need only occur somewhere in the message. Several values lie just past a limit:
    // 0x100 follows 0xFF, 128 follows 0x7F (127), and 0x10 follows 0x0F.
    const Case cases[] = {
        {{"encode", "NEX", "1", "2"}, "unknown protocol \"NEX\": use one of NEC, NECext, NEC42"},
        {{"encode", "NEC", "0x100", "1"}, "address \"0x100\" does not fit NEC: use 0x00 to 0xFF (0 to 255)"},
        {{"encode", "SIRC", "1", "128"}, "command \"128\" does not fit SIRC: use 0x00 to 0x7F (0 to 127)"},
        {{"encode", "RCA", "0x10", "1"}, "use 0x00 to 0x0F"},
        {{"encode", "NEC", "0xZZ", "1"}, "address \"0xZZ\" does not fit NEC"},
        {{"encode", "NEC", "1"}, "COMMAND is required"},
        {{"encode", "NEC", "1", "1", "--repeat", "256"}, "--repeat"},
    };
    for (const auto &c : cases) {
        Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.error;
        EXPECT_TRUE(contains(r.err, c.error)) << r.err;
        // No timings may come out with a refusal, or a pipe into another command would carry on
        // with them.
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(IrCli, EncodePrintsProntoWithTheProtocolsCarrier)
{
    const std::string nec = ok({"encode", "NEC", "0x04", "0x08", "--pronto"});
    // After the format word come the carrier word and two pair counts, 0x22 = 34 and 2. The leader
    // is 0x156 = 342 carrier periods, about 9 ms at 38 kHz. The address goes out lowest bit first,
    // so 0x04 gives two short spaces (0015) and then a long one (0040).
    EXPECT_EQ(nec.rfind("0000 006D 0022 0002 0156 00AB 0015 0015 0015 0015 0015 0040 ", 0), 0u) << nec;
    // Four header words and two for each of the 34 + 2 pairs make 76: 75 followed by a space and
    // one by the line end.
    EXPECT_TRUE(std::regex_match(nec, std::regex(R"(([0-9A-F]{4} ){75}[0-9A-F]{4}\n)"))) << nec;
    // The first ten characters hold the format and carrier words. A larger carrier word means a
    // lower frequency: 0x73 is about 36 kHz, 0x6D about 38 kHz and 0x68 about 40 kHz.
    EXPECT_EQ(ok({"encode", "RC5", "1", "1", "--pronto"}).substr(0, 10), "0000 0073 ");
    EXPECT_EQ(ok({"encode", "SIRC", "1", "1", "--pronto"}).substr(0, 10), "0000 0068 ");
    // What send-pronto takes.
    EXPECT_TRUE(contains(ok({"send-pronto", ok({"encode", "Kaseikyo", "0x200280", "0x3D0", "--pronto"})}, "",
                            "fw4.10"),
                         "Sent the Pronto code"));
}

TEST_F(IrCli, SendTransmitsThroughTheReceiver)
{
    // The report names the code once; the repeat asked for adds no second line.
    EXPECT_EQ(ok({"send", "NEC", "0x04", "0x08", "--repeat", "1"}, "", "fw4.10"),
              "Sent NEC address=0x04 command=0x08\n");
    // The largest 13-bit address and 7-bit command: 0x1FFF is 8191 and 0x7F is 127.
    EXPECT_EQ(ok({"--json", "send", "SIRC20", "0x1FFF", "0x7F"}, "", "fw4.10"),
              "{\"sent\":[{\"protocol\":\"SIRC20\",\"address\":8191,\"command\":127}]}\n");
    EXPECT_EQ(run({"send", "NEC", "0x100", "1"}, "", "fw4.10").status, 2);
    // Receivers without a transmitter or without capture.
    const std::string amp = (dir_ / "amp.ir").string();
    // A complete file with the button P, so that neither the file nor the name can be the reason
    // for the refusal. The value bytes stand lowest first: "01 00 00 00" is address 1.
    std::ofstream(amp) << "Filetype: IR signals file\nVersion: 1\nname: P\ntype: parsed\nprotocol: RC5\n"
                          "address: 01 00 00 00\ncommand: 02 00 00 00\n";
    const struct {
        const char *model;
        std::vector<std::string> args;
    } unsupported[] = {{"fw4.1", {"send", "NEC", "1", "1"}},
                       {"fw4.1", {"ir", "send", amp, "P"}},
                       {"fw4.8", {"capture", "--decode"}}};
    for (const auto &u : unsupported) {
        // The models share one state file path, so each run starts without the state an earlier
        // model left.
        fs::remove(dir_ / "virtual.state");
        Result r = run(u.args, "", u.model);
        EXPECT_EQ(r.status, 4) << u.args.front() << r.err;
        // The pointer steps over "fw", so "fw4.1" is looked for as "4.1".
        EXPECT_TRUE(contains(r.err, std::string("not supported by firmware ") + (u.model + 2))) << r.err;
    }
}

TEST_F(IrCli, CaptureDecodesAndSavesTheButton)
{
    // One simulated press gives a full frame and a repeat. The same text also serves as part of
    // the regular expression below, which works because it holds no special characters.
    const std::string nec = "NEC address=0x04 command=0x08\nNEC address=0x04 command=0x08 repeat\n";
    EXPECT_EQ(ok({"capture", "--decode"}, "", "fw4.10"), nec);
    const std::string verbose = ok({"-v", "capture", "--decode"}, "", "fw4.10");
    EXPECT_TRUE(std::regex_match(verbose, std::regex(R"(\+9000 -4500 [-+ 0-9]+\n)" + nec))) << verbose;
    const std::string json = ok({"--json", "capture", "--decode"}, "", "fw4.10");
    EXPECT_TRUE(contains(json, "\"frames\":[{\"protocol\":\"NEC\",\"address\":4,\"command\":8,\"repeat\":false},"))
        << json;

    const std::string file = (dir_ / "remote.ir").string();
    ok({"capture", "--save", file, "--name", "Power"}, "", "fw4.10");
    // The second save adds to the existing file instead of replacing it, and --count 2 stores two
    // captures under one name.
    ok({"capture", "--count", "2", "--save", file, "--name", "Power again"}, "", "fw4.10");
    // Every capture is stored twice, decoded and raw, so 1 + 2 captures make six buttons. The 71
    // durations are the 67 of the frame, the gap, and the three of a NEC repeat code.
    EXPECT_EQ(ok({"ir", "list", file}),
              "Power: NEC address=0x04 command=0x08\nPower: raw, 71 durations at 38000 Hz\n"
              "Power again: NEC address=0x04 command=0x08\nPower again: raw, 71 durations at 38000 Hz\n"
              "Power again: NEC address=0x04 command=0x08\nPower again: raw, 71 durations at 38000 Hz\n");
    Result lone = run({"capture", "--save", file}, "", "fw4.10");
    EXPECT_EQ(lone.status, 2);
    EXPECT_TRUE(contains(lone.err, "requires --name")) << lone.err;
}

// What --save cannot use is refused before anything is captured: a bad name
// as a usage error, a destination that is no `.ir` file (a folder, a FIFO,
// which would hang in open(), another file) with status 1, and the file is
// left as it was.
TEST_F(IrCli, CaptureRefusesAnUnusableSaveBeforeCapturing)
{
    const std::string fifo = (dir_ / "fifo.ir").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string notes = (dir_ / "notes.txt").string();
    std::ofstream(notes) << "shopping list\n";
    const struct {
        std::string file, name;
        // A bad name is a usage error, 2; a destination that cannot be used is a failure, 1.
        int status;
        const char *error;
    } cases[] = {
        {(dir_ / "ok.ir").string(), "Tab\there", 2, "--name: not a button name"},
        {(dir_ / "ok.ir").string(), "", 2, "--name: not a button name"},
        {dir_.string(), "Power", 1, "not a regular file"},
        {fifo, "Power", 1, "not a regular file"},
        {notes, "Power", 1, "notes.txt: line 1: not a \"key: value\" line"},
        {(dir_ / "missing" / "x.ir").string(), "Power", 1, "No such file or directory"},
    };
    for (const auto &c : cases) {
        Result r = run({"capture", "--save", c.file, "--name", c.name}, "", "fw4.10");
        EXPECT_EQ(r.status, c.status) << c.file;
        EXPECT_TRUE(contains(r.err, c.error)) << c.file << ": " << r.err;
        // The prompt must be missing: its presence would mean that the command had already begun
        // to wait for the remote.
        EXPECT_FALSE(contains(r.err, "press a button")) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // The two refused names pointed at this path, which did not exist before; the refusal must not
    // create it.
    EXPECT_FALSE(fs::exists(dir_ / "ok.ir"));
    std::ifstream in(notes);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "shopping list\n");

    // A UTF-8 name is a name.
    const std::string file = (dir_ / "heater.ir").string();
    // The degree sign is two bytes above 0x7F, which must not be taken for control characters like
    // the tab refused above.
    ok({"capture", "--save", file, "--name", "Temp 20\xC2\xB0"}, "", "fw4.10");
    EXPECT_EQ(ok({"ir", "list", file}),
              "Temp 20\xC2\xB0: NEC address=0x04 command=0x08\nTemp 20\xC2\xB0: raw, 71 durations at 38000 Hz\n");
}

TEST_F(IrCli, IrFilesListAndSend)
{
    const std::string file = (dir_ / "amp.ir").string();
    // Written by hand with another file type heading, comments and a raw button, so that reading
    // does not depend on what --save produces. Bytes stand lowest first: "80 02 20 00" is 0x200280
    // and "D0 03 00 00" is 0x3D0.
    std::ofstream(file) << "Filetype: IR library file\nVersion: 1\n# Model: amp\n#\n"
                           "name: Power\ntype: parsed\nprotocol: NEC\naddress: 04 00 00 00\ncommand: 08 00 00 00\n#\n"
                           "name: Vol up\ntype: parsed\nprotocol: Kaseikyo\naddress: 80 02 20 00\ncommand: D0 03 00 00\n"
                           "#\nname: Tape\ntype: raw\nfrequency: 36000\nduty_cycle: 0.330000\n"
                           "data: 889 889 1778 889 889 889 889 1778 1778 1778 889 889 889 889 1778 1778 1778 1778 889\n";
    // Listing needs no receiver.
    EXPECT_EQ(ok({"ir", "list", file}), "Power: NEC address=0x04 command=0x08\n"
                                        "Vol up: Kaseikyo address=0x200280 command=0x3D0\n"
                                        "Tape: raw, 19 durations at 36000 Hz\n");
    // The same values in decimal: 0x200280 is 2097792 and 0x3D0 is 976. A raw button gives the
    // number of its durations, not the durations.
    EXPECT_EQ(ok({"--json", "ir", "list", file}),
              "{\"buttons\":[{\"name\":\"Power\",\"type\":\"parsed\",\"protocol\":\"NEC\",\"address\":4,\"command\":8},"
              "{\"name\":\"Vol up\",\"type\":\"parsed\",\"protocol\":\"Kaseikyo\",\"address\":2097792,\"command\":976},"
              "{\"name\":\"Tape\",\"type\":\"raw\",\"frequency\":36000,\"durations\":19}]}\n");

    for (const char *name : {"Power", "Vol up", "Tape"})
        EXPECT_EQ(ok({"ir", "send", file, name, "--repeat", "1"}, "", "fw4.10"), std::string("Sent ") + name + "\n");
    Result missing = run({"ir", "send", file, "Mute"}, "", "fw4.10");
    // A button the file does not hold is a wrong argument, 2, while a file that cannot be read,
    // below, is a failure, 1.
    EXPECT_EQ(missing.status, 2);
    EXPECT_TRUE(contains(missing.err, "no button \"Mute\"")) << missing.err;

    EXPECT_EQ(run({"ir", "list", (dir_ / "none.ir").string()}).status, 1);
    EXPECT_EQ(run({"ir"}).status, 2);
}

// One bad button does not make a file unusable: the good ones are listed
// and sent, each bad one is reported with its line, and the exit status is
// 1 because something was refused. Names may be any printable UTF-8 text.
TEST_F(IrCli, IrFilesWithBadButtonsStayUsable)
{
    const std::string file = (dir_ / "heater.ir").string();
    std::ofstream(file) << "Filetype: IR signals file\nVersion: 1\n#\n"
                           "name: Temp 20\xC2\xB0\ntype: parsed\nprotocol: NEC\naddress: 04 00 00 00\n"
                           "command: 08 00 00 00\n#\n"
                           "name: Wide\ntype: parsed\nprotocol: NEC\naddress: 00 01 00 00\ncommand: 08 00 00 00\n#\n"
                           "name: Cut\ntype: raw\nfrequency: 38000\n#\n"
                           "name: Off\ntype: parsed\nprotocol: RC5\naddress: 01 00 00 00\ncommand: 02 00 00 00\n";
    // The bytes "00 01 00 00" are 0x100, one more than the 0xFF that NEC takes.
    const char *wide = "heater.ir: line 13: address 0x100 is too wide for NEC";
    // The missing field of "Cut" only shows when "name: Off" turns up in its place, so the message
    // points at the next record. "Off" must still be read whole, as the listing below checks.
    const char *cut = "heater.ir: line 20: expected \"duty_cycle\", found the start of another record";

    Result list = run({"ir", "list", file});
    EXPECT_EQ(list.status, 1);
    EXPECT_EQ(list.out, "Temp 20\xC2\xB0: NEC address=0x04 command=0x08\nOff: RC5 address=0x01 command=0x02\n");
    EXPECT_TRUE(contains(list.err, wide) && contains(list.err, cut)) << list.err;
    Result json = run({"--json", "ir", "list", file});
    EXPECT_EQ(json.status, 1);
    // With --json the refusals are part of the object on standard output, so a script learns of
    // them without reading standard error.
    EXPECT_TRUE(contains(json.out, "\"refused\":[\"line 13: address 0x100 is too wide for NEC")) << json.out;

    for (const char *name : {"Temp 20\xC2\xB0", "Off"}) {
        Result sent = run({"ir", "send", file, name}, "", "fw4.10");
        // The button was sent, but the other records were refused, and that alone makes the status
        // 1.
        EXPECT_EQ(sent.status, 1) << name;
        EXPECT_EQ(sent.out, std::string("Sent ") + name + "\n");
        EXPECT_TRUE(contains(sent.err, wide)) << sent.err;
    }
    Result refused = run({"ir", "send", file, "Wide"}, "", "fw4.10");
    // Asking for the refused button itself counts as naming one that does not exist, so the status
    // is 2 and not 1; the message about its record explains why it is missing.
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(contains(refused.err, wide) && contains(refused.err, "no button \"Wide\"")) << refused.err;
}

// A code file must be a regular file: a directory, a device that never ends
// or a FIFO nobody writes is refused at once, not read or waited on.
TEST_F(IrCli, CodeFilesMustBeRegularFiles)
{
    const std::string fifo = (dir_ / "fifo.ir").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // run_child waits for the child without a time limit, so a command that read the device or
    // waited on the FIFO would hang this test instead of failing it.
    for (const std::string &path : {dir_.string(), std::string("/dev/zero"), fifo}) {
        Result r = run({"ir", "list", path});
        EXPECT_EQ(r.status, 1) << path;
        EXPECT_TRUE(contains(r.err, "not a regular file")) << path << ": " << r.err;
    }
}

TEST_F(IrCli, NewCommandsHaveHelpWithAnExample)
{
    for (const char *cmd : {"decode", "encode", "send", "ir"}) {
        // No model is passed: help must work without a receiver.
        Result r = run({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_TRUE(contains(r.out, "Example:\n  norba ")) << cmd << ":\n" << r.out;
    }
}

}  // namespace
