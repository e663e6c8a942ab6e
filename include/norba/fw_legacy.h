/* Firmware generations 1 to 3: the older receivers' firmware, driven by USB
 * vendor control requests. Their operations tables come from nb_fw_ver1_init,
 * nb_fw_ver2_init, nb_fw_ver2p1_init, nb_fw_ver3p0_init and
 * nb_fw_ver3p9_init (norba.h); these are the driver functions the library
 * exports besides the tables. Each is what the table of its generation holds
 * in the slot of the same name, and works on the receiver that is open.
 *
 * Results: 0 or the value read on success; -16 a control request failed,
 * -8 an argument out of range or an unknown key, -6 a file problem, -5 out
 * of memory, -1 an implausible size or index; the button waits answer -17
 * on time-out and -4, -5, -6 for the receiver's refusals (generation 1: -7
 * when its interrupt transfer fails). */
#ifndef NORBA_FW_LEGACY_H
#define NORBA_FW_LEGACY_H

#include <stdint.h>

#include <norba/export.h>

NB_BEGIN_DECLS

/* ---- generation 2 (firmware 2.0 and later, and the base of 2.1 to 3.x) ---- */
NB_EXPORT int nb_fw_ver2_reboot(void);
NB_EXPORT int nb_ver2_set_delete(int wait);
NB_EXPORT int nb_ver2_set_record(const char *user_input, int wait);
/* mode is not used; a consumer code above 0xFF under usage 0x66 is sent as
 * the browser key it names. */
NB_EXPORT int nb_ver2_set_record_api(int mode, int modifier, int key, int wait);
NB_EXPORT int nb_ver2_set_normal(void);
/* Polls the state every 100 ms for up to timeout seconds (0 or above 100:
 * 100). */
NB_EXPORT int nb_ver2_set_interrupt(int timeout);
NB_EXPORT int nb_ver2_delete_buttons(const char *user_input);
NB_EXPORT int nb_ver2_set_noise_cancel(int val);
NB_EXPORT int nb_ver2_get_noise_cancel(void);
NB_EXPORT int nb_ver2_set_sensitivity(int val);
NB_EXPORT int nb_ver2_get_sensitivity(void);
NB_EXPORT int nb_ver2_set_interkey_delay(int val);
NB_EXPORT int nb_ver2_get_interkey_delay(void);
NB_EXPORT int nb_ver2_set_sleep_detect(int val);
NB_EXPORT int nb_ver2_get_sleep_detect(void);
/* Firmware 2.0's own built-in profile switch; no table installs it (2.1 on
 * installs nb_ver2p1_..., which behave the same). */
NB_EXPORT int nb_ver2_set_builtin_profile_support(int val);
NB_EXPORT int nb_ver2_get_builtin_profile_support(void);
NB_EXPORT int nb_ver2_get_state(void);
NB_EXPORT int nb_ver2_clear_state(void);
NB_EXPORT int nb_ver2_display_config(void);
NB_EXPORT int nb_ver2_format_config(void);
NB_EXPORT int nb_ver2_save_config(const char *loc);
NB_EXPORT int nb_ver2_load_config(const char *user_file);
NB_EXPORT int nb_ver2_keys_recorded(void);
NB_EXPORT int nb_ver2_keys_remaining(void);
NB_EXPORT int nb_ver2_device_set_dfu(void);
NB_EXPORT int nb_ver2_delete_index(int index);
/* The firmware's source hash, or (uint32_t)-16. */
NB_EXPORT uint32_t nb_ver2_fw_scm_hash(void);

/* ---- firmware 2.1 to 2.6: built-in profiles (1 on, 0 off) ---- */
NB_EXPORT int nb_ver2p1_set_builtin_profile_support(int val);
NB_EXPORT int nb_ver2p1_get_builtin_profile_support(void);

/* ---- firmware 3.0 on: sequence modifiers (1 on, 0 off) ---- */
NB_EXPORT int nb_ver3p0_set_sequence_modifiers(int val);
NB_EXPORT int nb_ver3p0_get_sequence_modifiers(void);

/* ---- generation 1 (firmware 0.x and 1.x) ----
 * As generation 2, except: the button wait reads one answer byte from the
 * interrupt endpoint without time limit (timeout is not used); recording by
 * numbers sends the codes as they come; the state is always 0 (playback),
 * asked of nobody; entering the bootloader neither flushes nor pauses. */
NB_EXPORT int nb_fw_ver1_reboot(void);
NB_EXPORT int nb_ver1_set_delete(int wait);
NB_EXPORT int nb_ver1_set_record(const char *user_input, int wait);
NB_EXPORT int nb_ver1_set_record_api(int mode, int modifier, int key, int wait);
NB_EXPORT int nb_ver1_set_normal(void);
NB_EXPORT int nb_ver1_set_interrupt(int timeout);
NB_EXPORT int nb_ver1_delete_buttons(const char *user_input);
NB_EXPORT int nb_ver1_get_state(void);
NB_EXPORT int nb_ver1_clear_state(void);
NB_EXPORT int nb_ver1_set_sleep_detect(int val);
NB_EXPORT int nb_ver1_get_sleep_detect(void);
NB_EXPORT int nb_ver1_set_noise_cancel(int val);
NB_EXPORT int nb_ver1_get_noise_cancel(void);
NB_EXPORT int nb_ver1_set_sensitivity(int val);
NB_EXPORT int nb_ver1_get_sensitivity(void);
NB_EXPORT int nb_ver1_set_interkey_delay(int val);
NB_EXPORT int nb_ver1_get_interkey_delay(void);
NB_EXPORT int nb_ver1_display_config(void);
NB_EXPORT int nb_ver1_format_config(void);
NB_EXPORT int nb_ver1_save_config(const char *loc);
NB_EXPORT int nb_ver1_load_config(const char *user_file);
NB_EXPORT int nb_ver1_keys_recorded(void);
NB_EXPORT int nb_ver1_keys_remaining(void);
NB_EXPORT int nb_ver1_device_set_dfu(void);
NB_EXPORT uint32_t nb_ver1_fw_scm_hash(void);

NB_END_DECLS

#endif
