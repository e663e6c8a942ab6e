// Firmware 4.4: long-press and macro recording, and recording by numbers
// with a mode that picks the record command.
#include "libnorba/firmware/fw4_ir.h"

#include "liblog/logging.h"

namespace norba {

namespace {

int nb_ver4_set_record_lp(const char *user_input, int wait)
{
    return record_by_name("record_lp", user_input, wait);
}

int nb_ver4_set_record_macro(const char *user_input, int wait)
{
    return record_by_name("record_m", user_input, wait);
}

int nb_ver4p4_set_record_api(int mode, int modifier, int key, int wait)
{
    return record_api_mode(KeyCodes::Usage, mode, modifier, key, wait);
}

}  // namespace

int record_api_mode(KeyCodes codes, int mode, int modifier, int key, int wait)
{
    const char *cmd = record_mode_cmd(mode, kRecordModes);
    if (!cmd)
        return -1;
    record_t r{report_id_for_usage(key), static_cast<uint8_t>(modifier), static_cast<uint8_t>(key)};
    if (codes == KeyCodes::Usage)
        return send_record(cmd, r, wait, RecordFail::CommandError, RecordLog::Decimal);
    // Consumer, system and browser keys carry a 16-bit code in modifier.
    if (r.report_id != NB_REPORT_KEYBOARD)
        r.key = static_cast<uint8_t>(modifier >> 8);
    return send_record(cmd, r, wait, RecordFail::CommandError, RecordLog::Hex);
}

// extern "C" definitions in a namespace take the namespace's hidden
// visibility unless it is restated.
#pragma GCC visibility push(default)
extern "C" {

nb_iface_t *nb_fw_ver4p4_init(void)
{
    nb_iface_t *t = nb_fw_ver4p3_init();
    if (!t) {
        LOGE("Could not allocate memory\n");
        return nullptr;
    }
    t->nb_set_record_lp = nb_ver4_set_record_lp;
    t->nb_set_record_macro = nb_ver4_set_record_macro;
    t->nb_set_record_api = nb_ver4p4_set_record_api;
    return t;
}

}  // extern "C"
#pragma GCC visibility pop
}  // namespace norba
