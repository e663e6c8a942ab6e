// The firmware image module: reading the header, the complete judgement an
// upload makes before it touches the receiver, stamping and the log lines.
#include <norba/image.h>

#include <gtest/gtest.h>

#include <string>

#include "case_printer.h"
#include "image_gen.h"
#include "libnorba/bootloader/app_image.h"
#include "log_capture.h"

namespace {

using nbsim::image::Broken;
using nbsim::image::Bytes;
using nbsim::image::Recipe;

// Bootloader 3.3 with 64-byte pages and room for 3712 pages, holding an
// installed application of SKU "NB-IR4-STD".
nb_image_rules_t bl33_rules()
{
    nb_image_rules_t r{};
    r.page_size = 64;
    r.max_page_size = NB_PAGE_MAX_HID;
    // 237568 bytes. The cases fills_the_flash and one_page_too_many sit exactly on this limit and
    // one page above it.
    r.capacity = 3712 * 64;
    r.header_required = 1;
    r.sku_rule = NB_SKU_MATCH;
    r.installed_valid = 1;
    r.installed_sku = "NB-IR4-STD";
    return r;
}

Recipe stage2_recipe()
{
    Recipe s;
    s.name = NB_STAGE2_NAME;
    s.length = NB_STAGE2_APP_SIZE;
    return s;
}

// Name and length are set separately, so a case can break one of the two stage-2 conditions and
// leave the other intact.
Recipe stage2_like(const char *name, uint32_t len)
{
    Recipe s;
    s.name = name;
    s.length = len;
    return s;
}

// One image, a change to the bootloader 3.3 rules and the expected verdict. The adjust member is a
// plain function pointer, so its lambdas cannot capture anything. The name also becomes the test's
// name in gtest, so it must be unique and made of letters, digits and underscores.
struct JudgeCase {
    const char *name;
    Bytes image;
    void (*adjust)(nb_image_rules_t &);
    int verdict;
};
NB_PRINT_CASE(JudgeCase, c.name)

void none(nb_image_rules_t &) {}
// Bootloader 2 on a flash of 34816 bytes.
void bl12(nb_image_rules_t &r)
{
    // Replaces the whole rule set, and the values are given by position, so they depend on the
    // order of the fields in nb_image_rules_t. The room is 32768 bytes, or 256 pages of 128.
    r = nb_image_rules_t{128, NB_PAGE_MAX_USB, 34816 - 2048, 0, NB_SKU_NONE, 0, nullptr};
}

Recipe with_len(uint32_t len, int version = 2)
{
    Recipe s;
    s.length = len;
    s.header_version = version;
    return s;
}

Recipe named(const char *name)
{
    Recipe s;
    s.name = name;
    return s;
}

class Judge : public testing::TestWithParam<JudgeCase> {};

TEST_P(Judge, GivesTheFirstRefusal)
{
    const JudgeCase &c = GetParam();
    // Rules are built afresh for each case, so an adjustment cannot leak into the next one.
    nb_image_rules_t r = bl33_rules();
    c.adjust(r);
    // The copy is taken before the first call and compared after it, since an upload needs the
    // image to come through the judgement unchanged.
    const Bytes before = c.image;
    EXPECT_EQ(nb_image_judge(c.image.data(), c.image.size(), &r), c.verdict)
        << nb_image_verdict_text(nb_image_judge(c.image.data(), c.image.size(), &r));
    EXPECT_EQ(c.image, before);  // judging never writes
}

// Besides each refusal by itself, the cases fix which one wins when several apply. 32897 bytes are
// both too large and unaligned, and the answer is too large. A headered image of 32896 bytes on
// bootloader 2 is also too large before it is for a newer one. Three bytes cannot hold the
// four-byte signature and count as unsigned, while the bare signature counts as short. Changing
// the order of the checks in nb_image_judge changes these verdicts.
INSTANTIATE_TEST_SUITE_P(
    Cases, Judge,
    testing::Values(
        JudgeCase{"valid_v2", nbsim::image::make(Recipe{}), none, NB_IMAGE_OK},
        JudgeCase{"valid_v1", nbsim::image::make(with_len(4096, 1)), none, NB_IMAGE_OK},
        JudgeCase{"one_page", nbsim::image::make(with_len(128)), none, NB_IMAGE_OK},
        JudgeCase{"empty", Bytes{}, none, NB_IMAGE_EMPTY},
        JudgeCase{"three_bytes", Bytes{0xFE, 0xCA, 0xBE}, none, NB_IMAGE_NO_SIGNATURE},
        JudgeCase{"signature_only", Bytes{0xFE, 0xCA, 0xBE, 0xBA}, none, NB_IMAGE_SHORT},
        JudgeCase{"no_signature", nbsim::image::broken(Recipe{}, Broken::NoSignature), none, NB_IMAGE_NO_SIGNATURE},
        JudgeCase{"version_3", nbsim::image::broken(Recipe{}, Broken::Version3), none, NB_IMAGE_UNSUPPORTED},
        JudgeCase{"truncated_v2", nbsim::image::broken(Recipe{}, Broken::Truncated), none, NB_IMAGE_SHORT},
        JudgeCase{"truncated_v1", nbsim::image::broken(with_len(4096, 1), Broken::Truncated), none, NB_IMAGE_SHORT},
        JudgeCase{"unaligned_64n_plus_1", nbsim::image::broken(Recipe{}, Broken::Unaligned), none, NB_IMAGE_UNALIGNED},
        // 121 bytes: a whole header, not a whole page.
        JudgeCase{"header_alone", nbsim::image::make(with_len(121)), none, NB_IMAGE_UNALIGNED},
        JudgeCase{"page_size_0", nbsim::image::make(Recipe{}), [](nb_image_rules_t &r) { r.page_size = 0; },
                  NB_IMAGE_PAGE_SIZE},
        JudgeCase{"page_larger_than_packet", nbsim::image::make(Recipe{}),
                  [](nb_image_rules_t &r) { r.page_size = 128; }, NB_IMAGE_PAGE_SIZE},
        JudgeCase{"page_128_over_control", nbsim::image::make(Recipe{}),
                  [](nb_image_rules_t &r) {
                      // Both limits move together: 128 is refused in the case above, where the
                      // maximum is still NB_PAGE_MAX_HID. The default image of 4096 bytes is a
                      // whole number of pages at either size.
                      r.page_size = 128;
                      r.max_page_size = NB_PAGE_MAX_USB;
                  },
                  NB_IMAGE_OK},
        JudgeCase{"fills_the_flash", nbsim::image::make(with_len(3712 * 64)), none, NB_IMAGE_OK},
        JudgeCase{"one_page_too_many", nbsim::image::make(with_len(3713 * 64)), none, NB_IMAGE_TOO_LARGE},
        JudgeCase{"capacity_unchecked", nbsim::image::make(with_len(3713 * 64)),
                  [](nb_image_rules_t &r) { r.capacity = 0; }, NB_IMAGE_OK},
        JudgeCase{"wrong_sku", nbsim::image::make(named("NB-IR4-OTHER")), none, NB_IMAGE_WRONG_SKU},
        JudgeCase{"sku_prefix_is_not_enough", nbsim::image::make(named("NB-IR4-STDX")), none, NB_IMAGE_WRONG_SKU},
        JudgeCase{"blank_receiver_takes_any_sku", nbsim::image::make(named("NB-IR4-OTHER")),
                  [](nb_image_rules_t &r) { r.installed_valid = 0; }, NB_IMAGE_OK},
        JudgeCase{"unknown_installed_version", nbsim::image::make(Recipe{}),
                  [](nb_image_rules_t &r) { r.installed_sku = nullptr; }, NB_IMAGE_WRONG_SKU},
        JudgeCase{"no_sku_rule", nbsim::image::make(named("NB-IR4-OTHER")),
                  [](nb_image_rules_t &r) { r.sku_rule = NB_SKU_NONE; }, NB_IMAGE_OK},
        // The name fills its field without a NUL: compared bounded.
        JudgeCase{"thirty_character_sku", nbsim::image::make(named("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123")),
                  [](nb_image_rules_t &r) { r.installed_sku = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"; }, NB_IMAGE_OK},
        JudgeCase{"stage2", nbsim::image::make(stage2_recipe()),
                  [](nb_image_rules_t &r) { r.sku_rule = NB_SKU_STAGE2; }, NB_IMAGE_OK},
        JudgeCase{"stage2_wrong_name", nbsim::image::make(stage2_like("Stage2 1.1", 0x2B00)),
                  [](nb_image_rules_t &r) { r.sku_rule = NB_SKU_STAGE2; }, NB_IMAGE_NOT_STAGE2},
        JudgeCase{"stage2_any_name_on_blank", nbsim::image::make(stage2_like("Stage2 1.1", 0x2B00)),
                  [](nb_image_rules_t &r) {
                      // With no valid application installed the stage-2 name is not compared. The
                      // same image is refused in the previous case, where one is installed.
                      r.sku_rule = NB_SKU_STAGE2;
                      r.installed_valid = 0;
                  },
                  NB_IMAGE_OK},
        JudgeCase{"stage2_size_2B01", nbsim::image::make([] {
                      Recipe s = stage2_recipe();
                      // Only the size in the header changes, to one byte more than the accepted
                      // 0x2B00. The length of the image stays as stage2_recipe set it, so the
                      // stage-2 size check has to answer before the check for a header that
                      // reaches past the end.
                      s.app_size = 0x2B01;
                      return s;
                  }()),
                  [](nb_image_rules_t &r) { r.sku_rule = NB_SKU_STAGE2; }, NB_IMAGE_STAGE2_SIZE},
        JudgeCase{"stage2_size_checked_on_blank", nbsim::image::make(stage2_like(NB_STAGE2_NAME, 4096)),
                  [](nb_image_rules_t &r) {
                      // A blank receiver lifts the name check but not the size check, so 4096
                      // bytes are refused even under the right name.
                      r.sku_rule = NB_SKU_STAGE2;
                      r.installed_valid = 0;
                  },
                  NB_IMAGE_STAGE2_SIZE},
        // Bootloaders 1 and 2: no header needed, 128-byte pages, flash bound.
        JudgeCase{"headerless_128", Bytes(1024, 0x11),
                  [](nb_image_rules_t &r) {
                      // 1024 bytes are 8 whole pages of 128. The fill of 0x11 carries no
                      // signature, which is accepted because these rules do not require a header.
                      r = nb_image_rules_t{128, NB_PAGE_MAX_USB, 34816 - 2048, 0, NB_SKU_NONE, 0, nullptr};
                  },
                  NB_IMAGE_OK},
        JudgeCase{"headerless_1000", Bytes(1000, 0x11),
                  [](nb_image_rules_t &r) {
                      // 1000 is 7 pages of 128 and 104 bytes over.
                      r = nb_image_rules_t{128, NB_PAGE_MAX_USB, 34816 - 2048, 0, NB_SKU_NONE, 0, nullptr};
                  },
                  NB_IMAGE_UNALIGNED},
        JudgeCase{"headerless_too_large", Bytes(32896, 0x11),
                  [](nb_image_rules_t &r) {
                      // 32896 bytes are 257 pages, one more than fits. The length is aligned, so
                      // size is the sole reason to refuse.
                      r = nb_image_rules_t{128, NB_PAGE_MAX_USB, 34816 - 2048, 0, NB_SKU_NONE, 0, nullptr};
                  },
                  NB_IMAGE_TOO_LARGE},
        JudgeCase{"headerless_empty", Bytes{},
                  [](nb_image_rules_t &r) {
                      // A capacity of 0 switches the room check off, so an empty image has to be
                      // caught by its own check.
                      r = nb_image_rules_t{128, NB_PAGE_MAX_USB, 0, 0, NB_SKU_NONE, 0, nullptr};
                  },
                  NB_IMAGE_EMPTY},
        // Room is judged before whole pages, as bootloaders 1 and 2 do.
        JudgeCase{"headerless_too_large_and_unaligned", Bytes(32897, 0x11), bl12, NB_IMAGE_TOO_LARGE},
        // A generation-3 image is not written by bootloaders 1 and 2.
        JudgeCase{"header_on_bootloader_2", nbsim::image::make(with_len(1024)), bl12, NB_IMAGE_FOR_NEWER},
        JudgeCase{"header_on_bootloader_2_too_large", nbsim::image::make(with_len(32896)), bl12, NB_IMAGE_TOO_LARGE},
        // A header that describes more bytes than the image holds.
        JudgeCase{"app_size_past_end", nbsim::image::broken(Recipe{}, Broken::AppSizePastEnd), none,
                  NB_IMAGE_PAST_END},
        JudgeCase{"header_size_past_end", nbsim::image::broken(Recipe{}, Broken::HeaderSizePastEnd), none,
                  NB_IMAGE_PAST_END},
        JudgeCase{"app_size_is_the_image", nbsim::image::make(Recipe{}), none, NB_IMAGE_OK}),
    [](const testing::TestParamInfo<JudgeCase> &i) { return std::string(i.param.name); });

// Can share the name Judge with the parameterized tests because gtest registers those under
// Cases/Judge.
TEST(Judge, NullArgumentsAreRefused)
{
    const Bytes img = nbsim::image::make(Recipe{});
    const nb_image_rules_t r = bl33_rules();
    // The length of 4096 is plausible, so the null pointer itself must be noticed. Missing rules
    // give the same verdict as a missing image.
    EXPECT_EQ(nb_image_judge(nullptr, 4096, &r), NB_IMAGE_EMPTY);
    EXPECT_EQ(nb_image_judge(img.data(), img.size(), nullptr), NB_IMAGE_EMPTY);
}

// One info structure serves all three reads. What an earlier read left behind would show up in the
// later checks, so the test also proves that the reader resets its output.
TEST(ReadHeader, GivesTheFieldsOfBothVersions)
{
    Recipe s;
    s.major = 4;
    s.minor = 9;
    s.patch = 61;
    s.encrypted = 1;
    s.tested = 0;
    nb_image_info_t info;
    Bytes v2 = nbsim::image::make(s);
    ASSERT_EQ(nb_image_read_header(v2.data(), v2.size(), &info), NB_IMAGE_OK);
    EXPECT_EQ(info.header_version, 2u);
    EXPECT_EQ(info.app_size, 4096u);
    EXPECT_EQ(info.app_major_version, 4);
    EXPECT_EQ(info.app_minor_version, 9);
    EXPECT_EQ(info.app_patch_version, 61);
    EXPECT_STREQ(info.app_name, "NB-IR4-STD");
    EXPECT_STREQ(info.build_branch, "main");
    EXPECT_EQ(info.build_timestamp, 1700000000u);
    EXPECT_EQ(info.encrypted, 1);
    EXPECT_EQ(info.boot_flag, 0x55);
    EXPECT_EQ(info.tested, 0);

    s.header_version = 1;
    Bytes v1 = nbsim::image::make(s);
    ASSERT_EQ(nb_image_read_header(v1.data(), v1.size(), &info), NB_IMAGE_OK);
    EXPECT_EQ(info.header_version, 1u);
    EXPECT_EQ(info.build_timestamp, 1700000000u);  // offset 102 in version 1
    // Version 1 has no such fields. The version 2 read left 1 and 0x55 here, so these zeros must
    // have been written by the second call.
    EXPECT_EQ(info.encrypted, 0);
    EXPECT_EQ(info.boot_flag, 0);

    Bytes cut = nbsim::image::broken(Recipe{}, Broken::Truncated);
    // The previous read left header_version at 1. The 0 expected next shows that a refused image
    // clears the structure and does not leave old values looking current.
    EXPECT_EQ(nb_image_read_header(cut.data(), cut.size(), &info), NB_IMAGE_SHORT);
    EXPECT_EQ(info.header_version, 0u);  // nothing read from a short image
}

TEST(ReadHeader, TextsFillingTheirFieldStayBounded)
{
    Recipe s;
    s.name = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";  // 30: no NUL
    s.type = "0123456789";                      // 10: runs into build_machine
    Bytes img = nbsim::image::make(s);
    nb_image_info_t info;
    ASSERT_EQ(nb_image_read_header(img.data(), img.size(), &info), NB_IMAGE_OK);
    // The comparison needs a terminating NUL that the image does not contain, so the reader has to
    // copy at most 30 characters and add its own.
    EXPECT_STREQ(info.app_name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
    // Without a bound of 10 the text would continue into the field behind it.
    EXPECT_STREQ(info.app_type, "0123456789");
}

TEST(Stamp, WritesTimeTestedAndBootFlagOnly)
{
    Recipe s;
    // Starts from 0xFF so that the 0 written by the stamp is visible as a change.
    s.tested = 0xFF;
    const Bytes orig = nbsim::image::make(s);

    struct Case {
        bool clear_boot_flag;
        uint8_t boot_flag;
    };
    // With the flag cleared byte 103 becomes 0; otherwise it keeps the 0x55 that the image was
    // made with.
    for (const Case c : {Case{true, 0}, Case{false, 0x55}}) {
        Bytes img = orig;
        norba::image::stamp(img.data(), img.size(), 0x11223344, 0, c.clear_boot_flag);
        EXPECT_EQ(nbsim::le32(img, 116), 0x11223344u);
        EXPECT_EQ(img[120], 0);
        EXPECT_EQ(img[103], c.boot_flag);
        // Every other byte (you, stupid, idiot, boot_flag2, app_crc, ...) is as it was.
        for (size_t i = 0; i < img.size(); ++i) {
            // Bytes 116 to 119 are the time, 120 is the tested mark and 103 the boot flag. The
            // flag is left out in both rounds because its value was checked above.
            if ((i >= 116 && i < 121) || i == 103)
                continue;
            ASSERT_EQ(img[i], orig[i]) << "byte " << i;
        }
    }

    s.header_version = 1;
    const Bytes v1 = nbsim::image::make(s);
    Bytes img = v1;
    // Asks for the boot flag to be cleared although version 1 has none. The request must change
    // nothing beyond the time.
    norba::image::stamp(img.data(), img.size(), 0x11223344, 0, true);
    EXPECT_EQ(nbsim::le32(img, 106), 0x11223344u);
    // Puts the four time bytes back, so comparing the whole image proves that no other byte was
    // touched.
    img[106] = v1[106], img[107] = v1[107], img[108] = v1[108], img[109] = v1[109];
    EXPECT_EQ(img, v1);

    Bytes cut = nbsim::image::broken(Recipe{}, Broken::Truncated);
    const Bytes cut_before = cut;
    norba::image::stamp(cut.data(), cut.size(), 0x11223344, 0, true);
    EXPECT_EQ(cut, cut_before);  // a short image is never written into
}

TEST(PrintInfo, LogsTheLinesOfVersion2)
{
    Recipe s;
    // In these bytes 0 is the set state: tested 0 is logged as True, and boot flag 0 as Hold.
    s.tested = 0;
    s.boot_flag = 0;
    s.encrypted = 1;
    // Differs from the real length of the image, so the logged size must come from the header.
    s.app_size = 0x2B00;
    Bytes img = nbsim::image::make(s);
    nbtest::LogCapture log;
    // Gets a pointer without a length and so cannot check how much is there. Callers must already
    // know that a whole version 2 header is present.
    EXPECT_EQ(norba::image::print_info_v2(img.data()), 1);
    const std::string t = log.text();
    // Each line is searched for by itself, so their order in the log is not fixed by this test.
    for (const char *line : {"Project: NB-IR4-STD\n", "Project Build: release\n", " on builder cm0\n",
                             "Header Version: 2\n", "Application Size: 0x2B00\n",
                             "Application Version: 4.10.0 ::0x5eed0001:: (main)\n", "Application Flag: Hold\n",
                             "Application Encrypted: True\n", "Tested in Manufacturing: True\n"})
        EXPECT_NE(t.find(line), std::string::npos) << line << " in\n" << t;
    EXPECT_NE(t.find("[I] "), std::string::npos);
}

TEST(PrintInfo, Version1HasNoVersion2Lines)
{
    Recipe s;
    s.header_version = 1;
    Bytes img = nbsim::image::make(s);
    nbtest::LogCapture log;
    EXPECT_EQ(norba::image::print_info_v1(img.data()), 1);
    EXPECT_TRUE(log.contains("Header Version: 1\n"));
    EXPECT_FALSE(log.contains("Application Flag"));
}

TEST(InstalledHeader, ReportsSignatureVersionAndName)
{
    // One byte more than the field, for the NUL behind a name that fills it.
    char sku[NB_APP_NAME_SIZE + 1];
    Bytes h = nbsim::image::make(Recipe{});
    // Cuts the image to its first 256 bytes: the header has to be readable without the application
    // behind it.
    h.resize(256, 0xFF);
    EXPECT_EQ(norba::image::installed_header(h.data(), h.size(), sku), 2);
    EXPECT_STREQ(sku, "NB-IR4-STD");
    // Offset 4 holds the header version. With the signature intact but version 7 the result is 0,
    // and sku is emptied so that the name from the call before does not survive.
    nbsim::put32(h, 4, 7);
    EXPECT_EQ(norba::image::installed_header(h.data(), h.size(), sku), 0);
    EXPECT_STREQ(sku, "");
    // Erased flash reads as 0xFF. No signature gives -1, which callers can tell apart from the 0
    // of an unknown version.
    Bytes blank(256, 0xFF);
    EXPECT_EQ(norba::image::installed_header(blank.data(), blank.size(), sku), -1);
}

}  // namespace
