// The emulated-device suite: the unmodified libnorba.so, linked to the real
// hidapi (hidraw backend) and libusb-1.0, against the virtual receiver's
// models served as device nodes in a umockdev testbed. It proves the
// boundary to the real libraries; the device tests prove the behaviour.
// Runs with umockdev's preload library loaded (CTest sets LD_PRELOAD).
#include <norba/norba.h>
#include <norba/transport.h>
#include <norba/transport_hid.h>
#include <norba/transport_libusb.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../cli/cli_result.h"
#include "case_printer.h"
#include "fronts/device_nodes.h"
#include "image_gen.h"
#include "log_capture.h"
#include "models/gen4_model.h"
#include "sim.h"

namespace {

namespace fs = std::filesystem;
using nbsim::Bytes;
using nbsim::Gen4Model;

// Standard output of one call (the library dumps every report there).
template <typename F>
auto quiet(F &&f)
{
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    auto r = f();
    std::fflush(stdout);
    ::testing::internal::GetCapturedStdout();
    return r;
}

class Nodes : public ::testing::Test {
protected:
    void SetUp() override { nbsim::reset(); }
    void TearDown() override
    {
        nb_close_device();
        nodes_.reset();
        nbsim::reset();
    }

    // Serves what is plugged now as device nodes.
    void serve() { nodes_ = std::make_unique<nbsim::DeviceNodes>(); }

    Gen4Model *plug_fw4(int revision)
    {
        auto *m = nbsim::plug_as(std::make_unique<Gen4Model>(revision));
        serve();
        return m;
    }

    std::unique_ptr<nbsim::DeviceNodes> nodes_;
};

// ---- enumeration and opening of every identity

struct OpenCase {
    const char *name;
    const char *model;
    bool alt;            // nb_open_device_alt
    int result;          // of the open
    uint8_t out_report;  // first output report written, 0: none
};

NB_PRINT_CASE(OpenCase, c.name)

// One row per identity: HID bootloader and firmware (interfaces 0 and 2),
// the USB-control firmware (standard and marvox edition) and bootloaders.
const OpenCase kOpenCases[] = {
    {"Fw4p10", "fw4.10", false, NB_FW_STATE_FIRMWARE, 2},
    {"Fw4p0", "fw4.0", false, NB_FW_STATE_FIRMWARE, 2},
    {"Fw4p10Partner", "fw4.10", true, NB_FW_STATE_FIRMWARE, 2},
    {"Bootloader3p3", "bl3.3", false, NB_FW_STATE_BOOTLOADER, 2},
    {"Bootloader3p0", "bl3.0", false, NB_FW_STATE_BOOTLOADER, 2},
    {"UsbFw3p12", "fw3.12", false, NB_FW_STATE_FIRMWARE, 0},
    {"UsbFw2p1Marvox", "fw2.1-marvox", false, NB_FW_STATE_FIRMWARE, 0},
    {"UsbFw1p0", "fw1.0", false, NB_FW_STATE_FIRMWARE, 0},
    {"UsbBootloader2", "bl2.0", false, NB_FW_STATE_BOOTLOADER, 0},
    {"UsbBootloader1", "bl1.0", false, NB_FW_STATE_BOOTLOADER, 0},
};

class OpenEveryIdentity : public Nodes, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenEveryIdentity, OverTheRealLibraries)
{
    const OpenCase &c = GetParam();
    nbsim::Model *m = nbsim::plug(c.model);
    ASSERT_NE(m, nullptr);
    serve();
    nbtest::LogCapture log(5);
    const int r = quiet([&] { return c.alt ? nb_open_device_alt(0x20A0, nullptr) : nb_open_device(0x20A0, nullptr); });
    EXPECT_EQ(r, c.result) << log.text();
    if (c.out_report) {
        auto out = nbsim::output_reports();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front()[0], c.out_report);
        // The path hidapi opened is the hidraw node of the asked interface.
        const int iface = c.alt ? 2 : 0;
        EXPECT_TRUE(log.contains("  Interface:    " + std::to_string(iface) + "\n")) << log.text();
        EXPECT_TRUE(log.contains("  Usage Page:   65280\n")) << log.text();
    } else {
        // Matched by manufacturer string, then the version read over
        // control requests (minor, major, minor, major).
        auto ctl = nbsim::control_transfers();
        ASSERT_GE(ctl.size(), 4u) << log.text();
        const uint8_t version_request = c.result == NB_FW_STATE_BOOTLOADER ? 4 : 1;
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(ctl[i].setup.bmRequestType, 0xC2);
            EXPECT_EQ(ctl[i].setup.bRequest, version_request);
            EXPECT_EQ(ctl[i].result, 8);
        }
        EXPECT_TRUE(log.contains("Match: VID: 0x20A0")) << log.text();
    }
    if (c.alt && r == NB_FW_STATE_FIRMWARE) {
        ASSERT_TRUE(static_cast<nbsim::HidFirmware *>(m)->partner_interface.has_value());
        EXPECT_TRUE(*static_cast<nbsim::HidFirmware *>(m)->partner_interface);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, OpenEveryIdentity, ::testing::ValuesIn(kOpenCases),
                         [](const ::testing::TestParamInfo<OpenCase> &c) { return std::string(c.param.name); });

TEST_F(Nodes, EnumerationShowsTheKernelsView)
{
    nbsim::plug("fw4.10");
    nbsim::plug("fw3.12");
    serve();
    hid_init();
    hid_device_info *devs = hid_enumerate(0x20A0, 0);
    std::vector<int> ifaces;
    for (hid_device_info *d = devs; d; d = d->next) {
        EXPECT_EQ(d->product_id, 0x0006);
        EXPECT_EQ(std::string(d->path).rfind("/dev/hidraw", 0), 0u) << d->path;
        EXPECT_EQ(d->usage_page, 0xFF00);
        EXPECT_EQ(d->usage, 1);
        EXPECT_EQ(d->release_number, 0x0100);
        EXPECT_STREQ(d->serial_number, L"NB0001");
        ifaces.push_back(d->interface_number);
    }
    hid_free_enumeration(devs);
    hid_exit();
    // The USB-control receiver has no hidraw node.
    EXPECT_EQ(ifaces, (std::vector<int>{0, 2}));
}

// ---- command exchanges with real report framing

TEST_F(Nodes, CommandExchangeFramedAsNumberedReports)
{
    Gen4Model *m = plug_fw4(10);
    ASSERT_EQ(quiet([] { return nb_open_device(0x20A0, nullptr); }), NB_FW_STATE_FIRMWARE);
    nbsim::clear_transfers();
    m->state = Gen4Model::kDone;
    EXPECT_EQ(quiet([] { return nb_get_state(); }), Gen4Model::kDone);
    const auto &log = nbsim::transfers();
    ASSERT_EQ(log.size(), 2u);
    // Report 2 out: the ID and 32 payload bytes as hidraw takes them.
    EXPECT_EQ(log[0].kind, nbsim::Transfer::Kind::OutputReport);
    ASSERT_EQ(log[0].bytes.size(), 33u);
    EXPECT_EQ(log[0].bytes[0], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&log[0].bytes[1])), "ir_state");
    // Report 1 in, read whole with its ID in front.
    EXPECT_EQ(log[1].kind, nbsim::Transfer::Kind::InputReport);
    EXPECT_EQ(log[1].bytes.size(), 33u);
    EXPECT_EQ(log[1].bytes[0], 1);
}

TEST_F(Nodes, StaleReportAtOpenIsNeverTakenAsTheAnswer)
{
    Gen4Model *m = plug_fw4(10);
    // A "getversion" answer of another receiver waits before anyone opens.
    Bytes stale(33, 0);
    stale[0] = 1;
    std::memcpy(&stale[1], "getversion", 10);
    stale[13] = 9;  // major 9: no driver would bind
    m->queue_input(stale);
    m->queue_input(Bytes{3, 0});
    nodes_->sync();
    nbtest::LogCapture log(4);
    EXPECT_EQ(quiet([] { return nb_open_device(0x20A0, nullptr); }), NB_FW_STATE_FIRMWARE) << log.text();
    EXPECT_TRUE(log.contains("initializing fw ver4.10")) << log.text();
    EXPECT_TRUE(m->input.empty());
}

TEST_F(Nodes, FlushDrainsTheOneQueueWhateverTheIds)
{
    Gen4Model *m = plug_fw4(10);
    libhid_priv p{0x20A0, 0x0006, 0};
    NB_DEV_T *dev = dev_open(DEVTYPE_HID, &p);
    ASSERT_NE(dev, nullptr);
    // hidraw hands out reports in arrival order, whatever their ID.
    for (uint8_t id : {7, 3, 1, 5, 9, 1})
        m->queue_input(Bytes(33, id));
    nodes_->sync();
    EXPECT_EQ(dev_flush(dev), 0);
    EXPECT_TRUE(m->input.empty());
    dev_close(dev);
}

TEST_F(Nodes, RawReadWaitsAndTimesOut)
{
    plug_fw4(10);
    libhid_priv p{0x20A0, 0x0006, 0};
    NB_DEV_T *dev = dev_open(DEVTYPE_HID, &p);
    ASSERT_NE(dev, nullptr);
    uint8_t buf[65] = {1};
    EXPECT_EQ(dev_read(dev, buf, sizeof buf), -138);
    dev_close(dev);
}

TEST_F(Nodes, ReceiverVanishesMidExchange)
{
    Gen4Model *m = plug_fw4(10);
    ASSERT_EQ(quiet([] { return nb_open_device(0x20A0, nullptr); }), NB_FW_STATE_FIRMWARE);
    nodes_->vanish_after(m, 1);
    nbtest::LogCapture log(4);
    // The command goes out, the receiver is gone before it answers: hidapi
    // reports the failed read and the query fails.
    EXPECT_LT(quiet([] { return nb_get_state(); }), 0);
    EXPECT_TRUE(log.contains("---timeout---")) << log.text();
    EXPECT_TRUE(nbsim::plugged().empty());
    nb_close_device();
    nodes_->sync();
    EXPECT_EQ(quiet([] { return nb_open_device(0x20A0, nullptr); }), -1);
}

TEST_F(Nodes, FullUpgradeFollowsTheReceiverThroughBothReenumerations)
{
    plug_fw4(10);
    ASSERT_EQ(quiet([] { return nb_open_device(0x20A0, nullptr); }), NB_FW_STATE_FIRMWARE);
    nbsim::image::Recipe spec;
    spec.minor = 10;
    spec.patch = 7;
    nbsim::image::Bytes img = nbsim::image::make(spec);
    nbtest::LogCapture log(4);
    // Firmware into its bootloader (new hidraw nodes), the upload, and back
    // into the firmware (new nodes again), each found by the library's wait.
    const int r = quiet([&] { return nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, nullptr, nullptr, nullptr, 10); });
    EXPECT_EQ(r, 0) << log.text();
    auto now = nbsim::plugged();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now.front()->version.patch, 7);
    EXPECT_EQ(nb_fw_state(), NB_FW_STATE_FIRMWARE);
}

// ---- the USB control transport over usbfs

class UsbNodes : public Nodes {
protected:
    // Opens the USB-control firmware's interface 1 through the transport.
    NB_DEV_T *open_usb(const char *mfr = NORBA_MFR_FIRMWARE_TEXT)
    {
        libusb_priv p{};
        p.VID = 0x20A0;
        p.PID = 0x0001;
        p.interface = 1;
        std::snprintf(p.mfr, sizeof p.mfr, "%s", mfr);
        p.debug = 1;
        return dev_open(DEVTYPE_LIBUSB, &p);
    }
    void TearDown() override
    {
        if (dev_)
            dev_close(dev_);
        Nodes::TearDown();
    }
    static int control(NB_DEV_T *dev, uint8_t type, uint8_t request, uint16_t length, libusb_msg &msg,
                       unsigned timeout = 1000)
    {
        msg = libusb_msg{};
        msg.bmRequestType = type;
        msg.bRequest = request;
        msg.wLength = length;
        msg.timeout = timeout;
        return dev_send_cmd(dev, "NULL", reinterpret_cast<uint8_t *>(&msg), 268);
    }
    NB_DEV_T *dev_ = nullptr;
};

TEST_F(UsbNodes, ManufacturerStringDecidesTheMatch)
{
    nbsim::plug("fw3.12");
    serve();
    nbtest::LogCapture log(4);
    EXPECT_EQ(open_usb("someone else"), nullptr);
    EXPECT_TRUE(log.contains("manufacturer string mismatch")) << log.text();
    dev_ = open_usb();
    EXPECT_NE(dev_, nullptr) << log.text();
}

TEST_F(UsbNodes, ControlRequestsAnswerStallAndTimeOut)
{
    nbsim::Model *m = nbsim::plug("fw3.12");
    serve();
    dev_ = open_usb();
    ASSERT_NE(dev_, nullptr);
    libusb_msg msg;
    // The version request: 8 bytes, major and minor first.
    EXPECT_EQ(control(dev_, 0xC2, 1, 8, msg), 8);
    EXPECT_EQ(msg.buf[0], 3);
    EXPECT_EQ(msg.buf[1], 12);
    // A request the receiver does not know is stalled.
    EXPECT_EQ(control(dev_, 0xC2, 0x55, 8, msg), -9);  // LIBUSB_ERROR_PIPE
    // A receiver that never answers: libusb's timer cancels the transfer.
    nbsim::inject(m, nbsim::Fault::NoReply);
    EXPECT_EQ(control(dev_, 0xC2, 1, 8, msg, 30), -7);  // LIBUSB_ERROR_TIMEOUT
    // The transport stays usable after both.
    EXPECT_EQ(control(dev_, 0xC2, 1, 8, msg), 8);
}

TEST_F(UsbNodes, InterruptEndpointDeliversAndTimesOut)
{
    auto *m = static_cast<nbsim::ControlModel *>(nbsim::plug("fw3.12"));
    serve();
    dev_ = open_usb();
    ASSERT_NE(dev_, nullptr);
    uint8_t buf[8] = {};
    int transferred = -1;
    libusb_interrupt rec{0x81, buf, sizeof buf, &transferred, 30};
    // Nothing to send: the read ends by its time-out with nothing transferred.
    EXPECT_EQ(dev_send_cmd(dev_, "libusb_interrupt", reinterpret_cast<uint8_t *>(&rec), 268), -7);
    EXPECT_EQ(transferred, 0);
    m->on_interrupt([](uint8_t endpoint, std::span<uint8_t> data, int *n) {
        if (endpoint != 0x81 || data.size() < 3)
            return -9;
        data[0] = 0xAA;
        data[1] = 0xBB;
        data[2] = 0xCC;
        *n = 3;
        return 0;
    });
    EXPECT_EQ(dev_send_cmd(dev_, "libusb_interrupt", reinterpret_cast<uint8_t *>(&rec), 268), 0);
    EXPECT_EQ(transferred, 3);
    EXPECT_EQ(buf[2], 0xCC);
}

TEST_F(UsbNodes, ReceiverVanishesMidTransfer)
{
    nbsim::Model *m = nbsim::plug("fw3.12");
    serve();
    dev_ = open_usb();
    ASSERT_NE(dev_, nullptr);
    nodes_->vanish_after(m, 1);
    libusb_msg msg;
    EXPECT_EQ(control(dev_, 0xC2, 1, 8, msg), -4);  // LIBUSB_ERROR_NO_DEVICE
    EXPECT_EQ(control(dev_, 0xC2, 1, 8, msg), -4);
}

TEST_F(UsbNodes, FullUpgradeOfAnOlderReceiver)
{
    nbsim::plug("fw3.12");
    serve();
    ASSERT_EQ(quiet([] { return nb_open_device(0x20A0, nullptr); }), NB_FW_STATE_FIRMWARE);
    nbsim::image::Recipe spec;
    spec.major = 3;
    spec.minor = 12;
    spec.patch = 4;
    spec.header_version = 0;  // bootloader 2 takes images without a header
    spec.length = 4 * 128;
    nbsim::image::Bytes img = nbsim::image::make(spec);
    nbtest::LogCapture log(4);
    // Firmware into bootloader 2 (a new usbfs node), the pages as control
    // requests, and back into the firmware.
    const int r = quiet([&] { return nb_upgrade_fw_ext_timeout(img.data(), img.size(), 0x20A0, nullptr, nullptr, nullptr, 10); });
    EXPECT_EQ(r, 0) << log.text();
    auto now = nbsim::plugged();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now.front()->name(), "fw3.12");
    // The sequence leaves the receiver open in its firmware.
    EXPECT_EQ(nb_fw_state(), NB_FW_STATE_FIRMWARE);
}

// ---- the norba command on the real path

class NodesCli : public Nodes {
protected:
    void SetUp() override
    {
        Nodes::SetUp();
        std::string tmpl = (fs::temp_directory_path() / "norba-nodes-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        Nodes::TearDown();
        fs::remove_all(dir_);
    }

    using Result = clitest::Result;

    // Runs the norba program in a child process; it inherits the testbed
    // (the preload library and its directory) from this process, whose
    // worker thread answers the nodes meanwhile.
    Result run(std::vector<std::string> args)
    {
        args.insert(args.begin(), NORBA_CLI_PATH);
        return clitest::run_child(std::move(args), dir_);
    }
    fs::path dir_;
};

TEST_F(NodesCli, InfoKeysSaveAndLoad)
{
    Gen4Model *m = plug_fw4(10);
    m->add_pattern({0x1234, 100, 0xFFFFFFFF, 0, 1, 0, 0x04});
    Result info = run({"info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("4.10"), std::string::npos) << info.out;

    Result keys = run({"keys"});
    ASSERT_EQ(keys.status, 0) << keys.err;
    EXPECT_NE(keys.out.find("a"), std::string::npos) << keys.out;

    const std::string file = (dir_ / "saved.cfg").string();
    Result save = run({"save", file});
    ASSERT_EQ(save.status, 0) << save.err;
    const Bytes saved_image = m->image();

    // Forget the button, then load the file back: the receiver holds it again.
    m->format();
    ASSERT_TRUE(m->patterns().empty());
    Result load = run({"load", file});
    ASSERT_EQ(load.status, 0) << load.err;
    EXPECT_EQ(m->image(), saved_image);
    EXPECT_EQ(m->patterns().size(), 1u);
}

TEST_F(NodesCli, InfoOnAnOlderReceiverOverUsbControl)
{
    nbsim::plug("fw3.12");
    serve();
    Result info = run({"info"});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("3.12"), std::string::npos) << info.out;
}

}  // namespace

namespace {

// A host with several receivers opens the one on the USB port it names,
// over the real hidapi (HID firmware) and the real libusb (older firmware).
TEST(NodesSelect, OpensTheReceiverOnTheNamedPort)
{
    const struct {
        const char *first, *second;
        int minor;
    } cases[] = {{"fw4.10", "fw4.2", 2}, {"fw3.12", "fw2.1", 1}};
    for (const auto &c : cases) {
        nbsim::reset();
        nbsim::plug(c.first);
        nbsim::plug(c.second);
        auto nodes = std::make_unique<nbsim::DeviceNodes>();
        nb_select_device("1-2");
        EXPECT_EQ(nb_open_device(0x20A0, ""), NB_FW_STATE_FIRMWARE) << c.second;
        EXPECT_EQ(nb_minor_version(), c.minor) << c.second;
        nb_close_device();
        nb_select_device("1-9");
        EXPECT_LT(nb_open_device(0x20A0, ""), 0) << "no receiver on that port";
        nb_select_device(nullptr);
        nb_close_device();
        nodes.reset();
        nbsim::reset();
    }
}

}  // namespace
