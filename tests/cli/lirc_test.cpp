// The LIRC front of norba serve, driven by lirc's own irsend and irw over
// the virtual receiver in loopback (a button sent is heard back), and
// lircd.conf remotes through ir import, ir export, ir list and ir send.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_result.h"
#include "cli/unix_socket.h"

namespace {

using clitest::contains;
using clitest::read_all;
using clitest::Result;
using Clock = std::chrono::steady_clock;

const char *const kTvIr = R"(Filetype: IR signals file
Version: 1
#
name: Power
type: parsed
protocol: NEC
address: 04 00 00 00
command: 08 00 00 00
#
name: Vol_up
type: parsed
protocol: NEC
address: 04 00 00 00
command: 02 00 00 00
#
name: Chirp
type: raw
frequency: 38000
duty_cycle: 0.330000
data: 3000 1000 500 1500 500 500 500 1500 500
)";

// One remote of each encoding, written for these tests from lircd.conf's
// documented parameters. necish's code is an NEC frame (address 0x04,
// command 0x09, sent least significant bit first); rev's is no protocol.
const char *const kFamilies = R"(# remotes of each encoding
begin remote
  name  necish
  bits  16
  flags SPACE_ENC|CONST_LENGTH
  eps   30
  aeps  100
  header 9000 4500
  one    560 1690
  zero   560  560
  ptrail 560
  repeat 9000 2250
  pre_data_bits 16
  pre_data 0x20DF
  gap 108000
  begin codes
    KEY_POWER 0x906F    # power
  end codes
end remote

begin remote
  name rc5ish
  bits 13
  flags RC5|CONST_LENGTH
  one 889 889
  zero 889 889
  plead 889
  gap 113778
  toggle_bit_mask 0x800
  begin codes
    KEY_MUTE 0x100C
  end codes
end remote

begin remote
  name shiftish
  bits 13
  flags SHIFT_ENC
  one 889 889
  zero 889 889
  plead 889
  gap 90000
  begin codes
    KEY_1 0x1041
  end codes
end remote

begin remote
  name rc6ish
  bits 16
  flags RC6|CONST_LENGTH
  header 2666 889
  one 444 444
  zero 444 444
  pre_data_bits 5
  pre_data 0x10
  gap 106000
  begin codes
    KEY_OK 0x000C
  end codes
end remote

begin remote
  name rev
  bits 4
  flags SPACE_ENC|REVERSE|NO_HEAD_REP|NO_FOOT_REP
  header 3400 1700
  plead 300
  one 420 1260
  zero 420 420
  pre_data_bits 2
  pre_data 0x1
  pre 700 700
  post 800 800
  post_data_bits 1
  post_data 0x1
  ptrail 420
  foot 900 900
  gap 50000
  toggle_bit_mask 0x4
  begin codes
    KEY_A 0x1
  end codes
end remote

begin remote
  name rawr
  flags RAW_CODES|REPEAT_HEADER
  frequency 40000
  duty_cycle 40
  min_repeat 1
  gap 30000
  begin raw_codes
    name KEY_X
      1000 500 1000 500
      2000
    name KEY_Y
      300 300 300 900
  end raw_codes
end remote
)";

void write_file(const std::filesystem::path &p, const std::string &text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// The records of an .ir file: name → its lines other than "name:".
std::map<std::string, std::string> ir_records(const std::string &text)
{
    std::map<std::string, std::string> records;
    std::istringstream in(text);
    std::string line, name;
    while (std::getline(in, line)) {
        if (line.rfind("name: ", 0) == 0)
            name = line.substr(6);
        else if (!name.empty() && line != "#")
            records[name] += line + "\n";
    }
    return records;
}

// A connection that speaks lircd's protocol by hand.
class LircConnection {
public:
    explicit LircConnection(const std::filesystem::path &sock)
    {
        fd_ = clitest::connect_unix(sock);
        ok_ = fd_ >= 0;
    }
    ~LircConnection() { close(fd_); }
    bool ok() const { return ok_; }
    bool send_text(const std::string &text)
    {
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Everything up to and with the next "END" line; what came when the
    // connection closed or 20 s passed.
    std::string reply()
    {
        for (;;) {
            if (auto end = buf_.find("\nEND\n"); end != std::string::npos) {
                std::string r = buf_.substr(0, end + 5);
                buf_.erase(0, end + 5);
                return r;
            }
            if (!read_more())
                return std::exchange(buf_, {});
        }
    }
    // Whether the service closed the connection (within 20 s).
    bool closed()
    {
        while (read_more()) {
        }
        return eof_;
    }

private:
    bool read_more()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20000) <= 0)
            return false;
        char b[4096];
        const ssize_t n = recv(fd_, b, sizeof b, 0);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(b, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    bool ok_ = false;
    bool eof_ = false;
    std::string buf_;
};

class LircTest : public clitest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        codes_ = dir_ / "codes";
        std::filesystem::create_directory(codes_);
        write_file(codes_ / "tv.ir", kTvIr);
        write_file(codes_ / "families.lircd.conf", kFamilies);
        lircd_ = dir_ / "lirc" / "lircd";
        setenv("NORBA_SOCKET", (dir_ / "norba.sock").c_str(), 1);
    }
    void TearDown() override
    {
        for (pid_t p : {irw_, service_}) {
            if (p > 0) {
                kill(p, SIGTERM);
                waitpid(p, nullptr, 0);
            }
        }
        // Under the sanitizers, the front's faults and leaks show here.
        EXPECT_FALSE(contains(read_all(dir_ / "service.err"), "Sanitizer")) << read_all(dir_ / "service.err");
        unsetenv("NORBA_SOCKET");
        TempDirTest::TearDown();
    }

    // norba serve over a virtual receiver in loopback, its LIRC front on
    // lircd_ (in a directory it makes); returns once the front answers.
    void start(std::vector<std::string> extra = {}, const std::string &model = "fw4.10")
    {
        std::vector<std::string> argv = {NORBA_CLI_PATH, "--virtual=" + model, "--state", (dir_ / "rx.state").string(),
                                         "serve",        "--codes",   codes_.string(), "--lirc", lircd_.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        service_ = spawn(argv, dir_ / "service.err", {"NORBA_SIM_LOOPBACK=1"});
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (!LircConnection(lircd_).ok()) {
            ASSERT_LT(Clock::now(), deadline) << read_all(dir_ / "service.err");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    pid_t spawn(std::vector<std::string> argv, const std::filesystem::path &out, std::vector<std::string> env = {})
    {
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("HOME", dir_.c_str(), 1);
            for (auto &e : env)
                putenv(e.data());
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> av;
            for (auto &a : argv)
                av.push_back(a.data());
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        return pid;
    }

    Result irsend(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"/usr/bin/irsend", "-d", lircd_.string()});
        return clitest::run_child(args, dir_);
    }

    // irw, printing every button the front tells.
    void start_irw()
    {
        // Line-buffered: irw's output is a file here, not a terminal.
        irw_ = spawn({"/usr/bin/stdbuf", "-oL", "/usr/bin/irw", lircd_.string()}, dir_ / "irw.out");
        // Connected once it holds a socket (its first buttons come later:
        // the loopback hears a signal only after the receiver is polled).
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        auto connected = [this] {
            std::error_code ec;
            for (const auto &fd : std::filesystem::directory_iterator("/proc/" + std::to_string(irw_) + "/fd", ec)) {
                if (std::filesystem::read_symlink(fd.path(), ec).string().rfind("socket:", 0) == 0)
                    return true;
            }
            return false;
        };
        while (!connected() && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Waits (up to 20 s) until irw printed a line containing each of lines, in order.
    bool irw_printed(const std::vector<std::string> &lines)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            const std::string out = read_all(dir_ / "irw.out");
            size_t at = 0;
            bool all = true;
            for (const auto &l : lines) {
                at = out.find(l, at);
                if (at == std::string::npos) {
                    all = false;
                    break;
                }
                at += l.size();
            }
            if (all)
                return true;
            if (Clock::now() > deadline) {
                ADD_FAILURE() << "irw printed:\n" << out;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    Result norba(std::vector<std::string> args)
    {
        args.insert(args.begin(), NORBA_CLI_PATH);
        return clitest::run_child(args, dir_);
    }

    std::filesystem::path codes_, lircd_;
    pid_t service_ = -1, irw_ = -1;
};

TEST_F(LircTest, IrsendListsTheRemotesAndTheirButtons)
{
    start();
    Result r = irsend({"LIST", "", ""});
    EXPECT_EQ(r.status, 0) << r.err;
    // The files in name order; an .ir file's remote named after it.
    EXPECT_EQ(r.out, "necish\nrc5ish\nshiftish\nrc6ish\nrev\nrawr\ntv\n\n") << r.err;

    r = irsend({"LIST", "tv", ""});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0000000400000008 Power\n0000000400000002 Vol_up\n0000000000000000 Chirp\n\n") << r.err;
    r = irsend({"LIST", "necish", "KEY_POWER"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0000000020df906f KEY_POWER\n\n") << r.err;
}

TEST_F(LircTest, SentButtonsAreHeardByIrw)
{
    start();
    start_irw();
    // Each kind of button: a parsed .ir one, a raw .ir one (matched by its
    // timings), a lircd.conf code of a known protocol, and one that is none.
    for (const auto &[remote, button] : std::vector<std::pair<std::string, std::string>>{
             {"tv", "Power"}, {"tv", "Chirp"}, {"necish", "KEY_POWER"}, {"rev", "KEY_A"}}) {
        const Result r = irsend({"SEND_ONCE", remote, button});
        EXPECT_EQ(r.status, 0) << remote << " " << button << ": " << r.err;
    }
    // rev's KEY_A with its toggle bit flipped is KEY_A's next press.
    write_file(dir_ / "toggled.ir", "Filetype: IR signals file\nVersion: 1\n#\nname: t\ntype: raw\nfrequency: "
                                    "38000\nduty_cycle: 0.5\ndata: 3400 1700 720 1260 420 420 700 700 420 1260 420 "
                                    "1260 420 420 420 420 800 800 420 1260 1320\n");
    const Result r = norba({"ir", "send", (dir_ / "toggled.ir").string(), "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(irw_printed({"0000000400000008 00 Power tv", "0000000000000000 00 Chirp tv",
                             "0000000020df906f 00 KEY_POWER necish", "0000000000000023 00 KEY_A rev",
                             "0000000000000023 00 KEY_A rev"}));
}

TEST_F(LircTest, SendStartRepeatsUntilSendStop)
{
    start();
    start_irw();
    Result r = irsend({"SEND_START", "tv", "Vol_up"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A second hold while one runs is refused: the receiver has one emitter.
    r = irsend({"SEND_START", "tv", "Power"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.out, "already repeating tv Vol_up")) << r.out;
    r = irsend({"SEND_STOP", "tv", "Vol_up"});
    EXPECT_EQ(r.status, 0) << r.out;
    r = irsend({"SEND_STOP", "tv", "Vol_up"});
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.out, "not repeating")) << r.out;
    r = irsend({"SEND_ONCE", "tv", "Power"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The virtual receiver hears what it sent once nothing else keeps it
    // busy: the held button's repeats count up, a new press counts from 0.
    EXPECT_TRUE(irw_printed({"0000000400000002 00 Vol_up tv", "0000000400000002 01 Vol_up tv",
                             "0000000400000008 00 Power tv"}));
}

// A held lircd.conf code that is no protocol's: its repeats are the signal
// without its header and foot (NO_HEAD_REP, NO_FOOT_REP), heard by timing.
TEST_F(LircTest, AHeldRawCodeRepeatsAsItsRemoteSays)
{
    start();
    start_irw();
    EXPECT_EQ(irsend({"SEND_START", "rev", "KEY_A"}).status, 0);
    EXPECT_EQ(irsend({"SEND_STOP", "rev", "KEY_A"}).status, 0);
    EXPECT_TRUE(irw_printed({"0000000000000023 00 KEY_A rev", "0000000000000023 01 KEY_A rev",
                             "0000000000000023 02 KEY_A rev"}));
}

// lircd's framing, byte for byte: the request echoed as it came (irsend's
// "LIST  " with its blanks), and errors as ERROR with one DATA line.
TEST_F(LircTest, RepliesAndErrorsAreFramedAsLircdFramesThem)
{
    start();
    LircConnection c(lircd_);
    ASSERT_TRUE(c.ok());
    const struct {
        const char *request;
        const char *reply;
    } cases[] = {
        {"VERSION", "BEGIN\nVERSION\nSUCCESS\nDATA\n1\n0.10.1\nEND\n"},
        {"LIST  ", "BEGIN\nLIST  \nSUCCESS\nDATA\n7\nnecish\nrc5ish\nshiftish\nrc6ish\nrev\nrawr\ntv\nEND\n"},
        {"list rev ", "BEGIN\nlist rev \nSUCCESS\nDATA\n1\n0000000000000023 KEY_A\nEND\n"},
        {"FOO bar", "BEGIN\nFOO bar\nERROR\nDATA\n1\nunknown directive: \"FOO\"\nEND\n"},
        {"SEND_ONCE nope Power", "BEGIN\nSEND_ONCE nope Power\nERROR\nDATA\n1\nunknown remote: \"nope\"\nEND\n"},
        {"SEND_ONCE tv Nope", "BEGIN\nSEND_ONCE tv Nope\nERROR\nDATA\n1\nunknown command: \"Nope\"\nEND\n"},
        {"SEND_ONCE tv", "BEGIN\nSEND_ONCE tv\nERROR\nDATA\n1\nbad send packet\nEND\n"},
        {"SEND_ONCE tv Power 0", "BEGIN\nSEND_ONCE tv Power 0\nERROR\nDATA\n1\nbad send packet: the count is 1 to "
                                 "256\nEND\n"},
        {"SEND_ONCE tv Power 2", "BEGIN\nSEND_ONCE tv Power 2\nSUCCESS\nEND\n"},
        {"SEND_STOP tv", "BEGIN\nSEND_STOP tv\nERROR\nDATA\n1\nbad send packet\nEND\n"},
        {"SET_TRANSMITTERS 1 2", "BEGIN\nSET_TRANSMITTERS 1 2\nERROR\nDATA\n1\nthe receiver has one emitter: there "
                                 "are no transmitters to choose\nEND\n"},
        {"SET_INPUTLOG", "BEGIN\nSET_INPUTLOG\nSUCCESS\nEND\n"},
        {"SET_INPUTLOG /tmp/x", "BEGIN\nSET_INPUTLOG /tmp/x\nERROR\nDATA\n1\ninput logging to a file is not "
                                "offered\nEND\n"},
        {"SIMULATE 0000000400000008 00 Power tv", "BEGIN\nSIMULATE 0000000400000008 00 Power tv\nERROR\nDATA\n1\n"
                                                  "SIMULATE is off: start norba serve with "
                                                  "--lirc-allow-simulate\nEND\n"},
    };
    for (const auto &k : cases) {
        ASSERT_TRUE(c.send_text(std::string(k.request) + "\n"));
        EXPECT_EQ(c.reply(), k.reply) << k.request;
    }
}

TEST_F(LircTest, BadClientsAreDroppedAndTheOthersServed)
{
    start({"--lirc-allow-simulate"});
    start_irw();
    {
        // Several requests in one write, and a client gone before its replies.
        LircConnection gone(lircd_);
        ASSERT_TRUE(gone.send_text("LIST  \nSEND_ONCE tv Power\nVERSION\n"));
    }
    {
        LircConnection c(lircd_);
        ASSERT_TRUE(c.send_text(std::string(5000, 'A')));
        EXPECT_TRUE(c.closed());
    }
    {
        LircConnection c(lircd_);
        ASSERT_TRUE(c.send_text("LIST " + std::string(4100, 'x') + "\n"));
        EXPECT_TRUE(c.closed());
    }
    const Result r = irsend({"SIMULATE", "0000000000000041 00 KEY_1 shiftish"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(irw_printed({"0000000000000041 00 KEY_1 shiftish"}));
    EXPECT_NE(irsend({"SIMULATE", "zz 00 KEY_1 shiftish"}).status, 0);
    EXPECT_TRUE(contains(read_all(dir_ / "service.err"), "longer than 4 KiB"));
    EXPECT_EQ(irsend({"LIST", "", ""}).status, 0);
}

TEST_F(LircTest, AReceiverThatCannotSendSaysWhy)
{
    start({}, "fw3.12");
    LircConnection c(lircd_);
    ASSERT_TRUE(c.send_text("SEND_ONCE tv Power\nSEND_START tv Power\n"));
    EXPECT_EQ(c.reply(), "BEGIN\nSEND_ONCE tv Power\nERROR\nDATA\n1\nnot supported by firmware 3.12\nEND\n");
    EXPECT_EQ(c.reply(), "BEGIN\nSEND_START tv Power\nERROR\nDATA\n1\nnot supported by firmware 3.12\nEND\n");
    // Nothing is held after a hold that could not start.
    ASSERT_TRUE(c.send_text("SEND_STOP tv Power\n"));
    EXPECT_EQ(c.reply(), "BEGIN\nSEND_STOP tv Power\nERROR\nDATA\n1\nnot repeating\nEND\n");
}

// A client that reads nothing while the buttons it is told pile up.
TEST_F(LircTest, AClientThatReadsNothingIsDropped)
{
    start({"--lirc-allow-simulate"});
    LircConnection silent(lircd_), busy(lircd_);
    ASSERT_TRUE(silent.ok() && busy.ok());
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!contains(read_all(dir_ / "service.err"), "it read nothing") && Clock::now() < deadline) {
        ASSERT_TRUE(busy.send_text("SIMULATE 0000000000000041 00 KEY_1 shiftish\n"));
        ASSERT_TRUE(contains(busy.reply(), "SUCCESS"));
    }
    EXPECT_TRUE(silent.closed()) << read_all(dir_ / "service.err");
    EXPECT_EQ(irsend({"LIST", "", ""}).status, 0);
}

// A client that sends requests and never reads their replies: what waits
// for it is bounded as the broadcasts are.
TEST_F(LircTest, AClientThatReadsNoRepliesIsDropped)
{
    start();
    LircConnection greedy(lircd_);
    ASSERT_TRUE(greedy.ok());
    std::string lines;
    for (int i = 0; i < 400; ++i)
        lines += "LIST tv\n";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!contains(read_all(dir_ / "service.err"), "it read nothing") && Clock::now() < deadline) {
        if (!greedy.send_text(lines))
            break;
    }
    EXPECT_TRUE(contains(read_all(dir_ / "service.err"), "it read nothing")) << read_all(dir_ / "service.err");
    EXPECT_EQ(irsend({"LIST", "", ""}).status, 0);
}

TEST_F(LircTest, TcpAnswersOnLoopback)
{
    // A port free a moment ago.
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    close(probe);
    start({"--lirc-tcp", port});
    const Result r = clitest::run_child({"/usr/bin/irsend", "-a", "127.0.0.1:" + port, "LIST", "tv", "Power"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0000000400000008 Power\n\n");
}

TEST_F(LircTest, ASocketThatCannotBeMadeIsSaidInOneLine)
{
    // A directory that cannot be made, even by root: its parent is a file.
    write_file(dir_ / "file", "");
    lircd_ = dir_ / "file" / "sub" / "lircd";
    service_ = spawn({NORBA_CLI_PATH, "--virtual", "--state", (dir_ / "rx.state").string(), "serve", "--codes",
                      codes_.string(), "--lirc", lircd_.string()},
                     dir_ / "service.err");
    const std::string said = "norba serve: lirc: cannot create " + (dir_ / "file/sub").string() + " for the socket " +
                             lircd_.string() + ": Not a directory (run as root, or pass --lirc PATH)\n";
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!contains(read_all(dir_ / "service.err"), said) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(contains(read_all(dir_ / "service.err"), said)) << read_all(dir_ / "service.err");
    // The service serves on without the front.
    EXPECT_EQ(norba({"--virtual", "--state", (dir_ / "rx.state").string(), "info"}).status, 0);
}

// lircd.conf → .ir: the codes of known protocols become parsed buttons,
// the others the timings their definition gives.
TEST_F(LircTest, ImportTurnsEachRemoteIntoAnIrFile)
{
    write_file(dir_ / "f.lircd.conf", kFamilies);
    std::filesystem::create_directory(dir_ / "out");
    const Result r = norba({"ir", "import", (dir_ / "f.lircd.conf").string(), "-o", (dir_ / "out").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "necish.ir: 1 parsed, 0 raw buttons")) << r.out;
    const struct {
        const char *file, *button, *record;
    } cases[] = {
        {"necish", "KEY_POWER", "type: parsed\nprotocol: NEC\naddress: 04 00 00 00\ncommand: 09 00 00 00\n"},
        {"rc5ish", "KEY_MUTE", "type: parsed\nprotocol: RC5\naddress: 00 00 00 00\ncommand: 0C 00 00 00\n"},
        {"shiftish", "KEY_1", "type: parsed\nprotocol: RC5\naddress: 01 00 00 00\ncommand: 01 00 00 00\n"},
        {"rc6ish", "KEY_OK", "type: parsed\nprotocol: RC6\naddress: 00 00 00 00\ncommand: 0C 00 00 00\n"},
        // header, plead (with the first bit's pulse), pre_data 01 (REVERSE:
        // 1 then 0), pre, code 0001 (1 0 0 0), post, post_data 1, ptrail
        // with foot's pulse; foot's space is the gap.
        {"rev", "KEY_A", "type: raw\nfrequency: 38000\nduty_cycle: 0.500000\ndata: 3400 1700 720 1260 420 420 "
                         "700 700 420 1260 420 420 420 420 420 420 800 800 420 1260 1320\n"},
        {"rawr", "KEY_X", "type: raw\nfrequency: 40000\nduty_cycle: 0.400000\ndata: 1000 500 1000 500 2000\n"},
        // The space after the last pulse is the gap.
        {"rawr", "KEY_Y", "type: raw\nfrequency: 40000\nduty_cycle: 0.400000\ndata: 300 300 300\n"},
    };
    for (const auto &k : cases) {
        const auto records = ir_records(read_all(dir_ / "out" / (std::string(k.file) + ".ir")));
        ASSERT_TRUE(records.count(k.button)) << k.file << " " << k.button;
        EXPECT_EQ(records.at(k.button), k.record) << k.file << " " << k.button;
    }
}

// .ir → lircd.conf → .ir gives the buttons back.
TEST_F(LircTest, ExportAndImportRoundTrip)
{
    Result r = norba({"ir", "export", (codes_ / "tv.ir").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "begin remote\n  name  tv\n  flags RAW_CODES\n")) << r.out;
    write_file(dir_ / "tv.conf", r.out);
    r = norba({"ir", "import", (dir_ / "tv.conf").string(), "-o", dir_.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ir_records(read_all(dir_ / "tv.ir")), ir_records(kTvIr));
}

TEST_F(LircTest, MalformedLircdConfIsRefusedWithItsLine)
{
    const std::string head = "begin remote\n  name x\n  bits 8\n  flags SPACE_ENC\n  one 500 1500\n  zero 500 500\n";
    const struct {
        std::string text, error;
    } cases[] = {
        {head + "  driver foo\n", "line 7: the parameter \"driver\" is not supported"},
        {"begin remote\n  flags SPACE_ENC|XMP\n", "line 2: the flag \"XMP\" is not supported"},
        {head + "  begin codes\n    K 0x100\n  end codes\nend remote\n", "line 8: the code of \"K\" is wider"},
        {head + "  begin codes\n    K 0x1 0x2\n", "line 8: a button with more than one code is not supported"},
        {head + "  begin codes\n    K 0x1\n    K 0x2\n", "line 9: a second button named \"K\""},
        {head + "  begin codes\n    K 0x1\n  end codes\n", "line 1: the remote has no \"end remote\""},
        {"begin remote\n  name x\n  bits 8\n  flags SPACE_ENC|RC5\n  one 1 1\n  zero 1 1\nend remote\n",
         "line 1: the remote \"x\" needs one encoding"},
        {"  begin codes\n", "line 1: expected \"begin remote\""},
        {head + "  header 9000 -4500\n", "line 7: \"-4500\" is not a value of \"header\""},
        {head + "  frequency 0\n", "line 7: an unmodulated remote (frequency 0) cannot be sent"},
        {head + "  gap\n", "line 7: \"gap\" takes 1 or 2 values"},
        {head + "  toggle_bit 9\n  begin codes\n    K 0x1\n  end codes\nend remote\n",
         "line 7: toggle_bit 9 is past the code's 8 bits"},
        {"begin remote\n  name r\n  flags RAW_CODES\n  begin raw_codes\n    100 200\n",
         "line 5: timings before the first \"name\""},
    };
    for (const auto &k : cases) {
        write_file(dir_ / "bad.conf", k.text);
        const Result r = norba({"ir", "list", (dir_ / "bad.conf").string()});
        EXPECT_EQ(r.status, 1) << k.text;
        EXPECT_TRUE(contains(r.err, k.error)) << k.text << "\n" << r.err;
    }
}

TEST_F(LircTest, IrListAndSendTakeLircdConf)
{
    const std::string conf = (codes_ / "families.lircd.conf").string();
    Result r = norba({"ir", "list", conf});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "necish/KEY_POWER: NEC address=0x04 command=0x09\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "rawr/KEY_X: raw, 5 durations at 40000 Hz\n")) << r.out;
    const std::string state = (dir_ / "rx.state").string();
    setenv("NORBA_SIM_LOOPBACK", "1", 1);
    r = norba({"--virtual", "--state", state, "ir", "send", conf, "necish/KEY_POWER"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = norba({"--virtual", "--state", state, "capture", "--decode", "--count", "1", "--timeout", "10"});
    unsetenv("NORBA_SIM_LOOPBACK");
    EXPECT_TRUE(contains(r.out, "NEC address=0x04 command=0x09")) << r.out << r.err;
}

}  // namespace
