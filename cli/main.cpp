// norba: the command line over libnorba.
#include <norba/log.h>
#include <norba/norba.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <string>

#include "args.h"
#include "commands.h"
#include "ir.h"
#include "reference.h"
#include "history.h"
#include "session.h"
#include "fronts.h"
#include "service.h"
#include "virtual.h"

namespace norbacli {

namespace {

// Turns a command line into one operation on a receiver and returns its exit status. A table of
// commands drives it: the parser registers each row as a subcommand writing into one shared
// Options, and the row picked by the parse says what to check and which function to run. From the
// shell, the command goes to a running service when there is one, or else to a receiver opened for
// this run and closed after it. A command forwarded to the service takes the same parser and the
// same support check, but is first held to stricter rules on options and paths, and the receiver
// stays open. A failed step returns its status at once, so later steps can rely on the earlier
// ones.
constexpr const char *kDefaultModel = "fw4.10";
// Log threshold without -v or -q: errors and warnings.
constexpr int kDefaultLogLevel = 2;
// From this threshold on, the library's own standard output (hex dumps,
// progress bars) is shown on standard error.
constexpr int kShowLibraryOutput = 4;

// One row of the command table. define runs for every row whenever a Parser is built, whichever
// command is then chosen, so it should only register options; run is called for the chosen row
// alone.
struct CommandDef {
    // Also the word shown in error hints and the name handed to through_service, so renaming a
    // command changes more than its help.
    const char *name;
    const char *summary;
    const char *example;
    // False lets the command run with no receiver and makes the service refuse it. True is not the
    // whole story for serve and list, which run() and run_forwarded() pick out by their run
    // pointer.
    bool needs_receiver;
    Supports supports;  // checked before running; null: the command checks
    void (*define)(CLI::App &, Options &);
    int (*run)(Session &);
};

// Fills the define slot of commands without options: the Parser constructor calls define without a
// null test, so a row cannot leave it null.
void no_options(CLI::App &, Options &) {}

// capture_default_str prints the value o.wait holds at definition time, so the default in the help
// follows Options and needs no second copy here.
void wait_option(CLI::App &c, Options &o)
{
    c.add_option("--wait", o.wait, "Seconds to wait for the remote's button (0: do not wait)")
        ->transform(number_in(0, 100))
        ->capture_default_str();
}

void file_argument(CLI::App &c, Options &o)
{
    c.add_option("FILE", o.file, "Configuration file")->required();
}

// Rows are added as subcommands in this order, and selected() searches them in it. Parser keeps
// pointers to the rows, so the table has to outlive every Parser. Several rows bind the same
// Options member (words, repeat, timeout) with different ranges, which works because only one
// command is parsed per run.
const CommandDef kCommands[] = {
    {"info", "Show the receiver's state, version, build and what it supports", "norba info", true, nullptr,
     no_options, cmd_info},
    {"record", "Learn a remote button for a key name or character", "norba record vol_up\n  norba record a --long",
     true, nullptr,
     [](CLI::App &c, Options &o) {
         c.add_option("KEY", o.key, "Key name or single character (see 'norba keynames')")->required();
         auto *lp = c.add_flag("--long", o.long_press, "Learn a long press of the button");
         auto *m = c.add_flag("--macro", o.macro, "Learn the button as part of a macro");
         // Giving both flags is a parse error, so cmd_record is not reached with a long press and
         // a macro together.
         lp->excludes(m);
         wait_option(c, o);
     },
     cmd_record},
    {"record-toggle", "Toggle the receiver's recording mode", "norba record-toggle --wait 10", true,
     slot::record_toggle, wait_option, cmd_record_toggle},
    {"delete", "Forget the next remote button pressed, or (older receivers) a stored one by key or index",
     "norba delete --wait 20\n  norba delete --key vol_up\n  norba delete --index 2", true, slot::del,
     [](CLI::App &c, Options &o) {
         wait_option(c, o);
         auto *key = c.add_option("--key", o.key, "Forget the button stored for this key name (firmware 1.x to 3.x)")
                         ->check(CLI::Validator(
                             [](const std::string &k) {
                                 // A CLI11 validator reports success with an empty string and
                                 // failure with the message to show, hence the apparently reversed
                                 // result: --key "" yields the text, any other key yields nothing.
                                 return k.empty() ? std::string("an empty key name: give a key name or character "
                                                                "(see 'norba keynames')")
                                                  : std::string();
                             },
                             "KEY"));
         auto *index = c.add_option("--index", o.index, "Forget the button at this index of 'norba keys' "
                                                        "(firmware 2.x and 3.x)")
                           ->transform(number_in(0, 168));
         // A button is named by key or by index, not both: the parser refuses the pair, so
         // cmd_delete has no precedence to settle.
         key->excludes(index);
     },
     cmd_delete},
    {"keys", "List the learned buttons", "norba keys", true, slot::display, no_options, cmd_keys},
    {"keynames", "List every valid key name and character", "norba keynames", false, nullptr,
     [](CLI::App &c, Options &o) {
         c.add_flag("--legacy", o.legacy_names, "The names of firmware generations 1 to 3");
     },
     cmd_keynames},
    {"format", "Erase every learned button (after a backup)", "norba format --yes", true, slot::format,
     [](CLI::App &c, Options &o) { c.add_flag("-y,--yes", o.yes, "Do not ask for confirmation"); }, cmd_format},
    {"save", "Save the receiver's configuration to a file", "norba save living-room.cfg", true, slot::save,
     file_argument, cmd_save},
    {"load", "Load a configuration file into the receiver (after a backup)", "norba load living-room.cfg", true,
     slot::load, file_argument, cmd_load},
    {"normalize", "Set every button's timing value to the most common one (after a backup)", "norba normalize",
     true, slot::normalize, no_options, cmd_normalize},
    {"get", "Show settings: all, one setting, or one index of it", "norba get rom-table 2\n  norba get sensitivity",
     true, nullptr,
     [](CLI::App &c, Options &o) {
         // Zero to two words land in o.words: none for all settings, "sensitivity" for one,
         // "rom-table 2" for one index of it.
         c.add_option("NAME", o.words, "Setting name and index, e.g. rom-table 2, or a setting of an older "
                                       "receiver, e.g. sensitivity")
             ->expected(0, 2);
     },
     cmd_get},
    {"set", "Change a setting", "norba set rom-table 2 on\n  norba set sensitivity 2", true, nullptr,
     [](CLI::App &c, Options &o) {
         // Up to three words: "rom-table 2 on" uses all three, "sensitivity 2" only two. The lower
         // bound is 0, yet required() still refuses a bare "norba set".
         c.add_option("NAME", o.words,
                      "Setting name, index and on or off, e.g. debug-pipe 3 off; older receivers (firmware 1.x to "
                      "3.x): sensitivity 0-3, interkey-delay 0-7, noise-cancel, sleep-detect, builtin-profiles "
                      "(2.1 on), sequence-modifiers (3.0 on) on|off")
             ->expected(0, 3)
             ->required();
     },
     cmd_set},
    {"send-raw", "Transmit raw IR timings in microseconds, mark first",
     "norba send-raw 9000 4500 560 560 560 1690 560 --gap 40 --repeat 2", true, slot::transmit,
     [](CLI::App &c, Options &o) {
         // The durations are collected as plain words, with no range check at this point. The
         // example has seven, so it begins and ends with a mark: 9000 on, 4500 off, and so on to
         // the last 560 on.
         c.add_option("DURATION", o.words, "Durations in microseconds: mark, space, mark, ...")->required();
         c.add_option("--gap", o.gap_ms, "Gap between repeats in milliseconds")
             ->transform(number_in(0, 999))
             ->capture_default_str();
         c.add_option("--repeat", o.repeat, "Number of transmissions")
             ->transform(number_in(1, 255))
             ->capture_default_str();
     },
     cmd_send_raw},
    {"send-pronto", "Transmit a Pronto hex code",
     "norba send-pronto \"0000 006D 0002 0000 0157 00AB 0015 0B5A\"", true, slot::transmit,
     [](CLI::App &c, Options &o) {
         // Both spellings arrive in o.words but split differently: the quoted example is one
         // element holding eight words, the same code unquoted is eight elements.
         c.add_option("CODE", o.words, "Pronto words: one quoted string or separate words")->required();
         // The lower bound is 0 here and 1 for send-raw: this counts repeats after the intro, so 0
         // is meaningful, while send-raw counts whole transmissions.
         c.add_option("--repeat", o.repeat, "Times the repeat sequence is sent after the intro")
             ->transform(number_in(0, 255))
             ->capture_default_str();
     },
     cmd_send_pronto},
    {"stop-send", "Stop a transmission in progress", "norba stop-send", true, slot::transmit_kill, no_options,
     cmd_stop_send},
    {"capture", "Print captured IR signals as +mark -space in microseconds, one a line",
     "norba capture --count 3 --timeout 20", true, slot::capture,
     [](CLI::App &c, Options &o) {
         c.add_option("--count", o.count, "Captures to print")
             ->transform(number_in(1, 1000))
             ->capture_default_str();
         // Shares o.timeout with upgrade, so both commands start from the same default although
         // their ranges differ (1 to 3600 here, 0 to 600 there). A new default in Options has to
         // fit both.
         c.add_option("--timeout", o.timeout, "Seconds to wait for them")
             ->transform(number_in(1, 3600))
             ->capture_default_str();
         define_capture_decode(c, o);
     },
     cmd_capture},
    {"decode", "Decode IR timings into protocol, address and command, one frame a line",
     "norba encode NEC 0x04 0x08 | norba decode", false, nullptr, define_decode, cmd_decode},
    {"encode", "Print the timings (or a Pronto code) of a protocol's frame", "norba encode NEC 0x04 0x08 --repeat 1",
     false, nullptr, define_encode, cmd_encode},
    {"send", "Transmit a protocol's frame", "norba send RC5 0x05 0x35 --repeat 2", true, slot::transmit, define_send,
     cmd_send},
    {"ir", "Use .ir and lircd.conf code files: ir list FILE, ir send FILE NAME, ir import FILE.lircd.conf, ir export FILE.ir", "norba ir send living-room.ir Power", true, nullptr,
     define_ir, cmd_ir},
    {"log", "Print the receiver's log", "norba log", true, slot::log, no_options, cmd_log},
    {"selftest", "Let the receiver learn its own test signals and check them", "norba selftest", true,
     slot::selftest, no_options, cmd_selftest},
    {"dfu", "Restart the receiver into its bootloader", "norba dfu", true, nullptr, no_options, cmd_dfu},
    {"leave-bootloader", "Restart the receiver from its bootloader into its firmware", "norba leave-bootloader",
     true, nullptr, no_options, cmd_leave_bootloader},
    {"completion", "Print the bash or zsh completion script, or the manual page (man)",
     "norba completion bash > ~/.local/share/bash-completion/completions/norba\n"
     "  norba completion man | man -l -",
     false, nullptr, define_completion, cmd_completion},
    {"upgrade", "Write a firmware image to the receiver through its bootloader",
     "norba upgrade firmware-4.10.bin --yes", true, nullptr,
     [](CLI::App &c, Options &o) {
         c.add_option("FILE", o.file, "Firmware image file")->required();
         c.add_option("--timeout", o.timeout, "Seconds to wait for each restart of the receiver")
             ->transform(number_in(0, 600))
             ->capture_default_str();
         c.add_flag("-y,--yes", o.yes, "Do not ask for confirmation");
         c.add_flag("--dry-run", o.dry_run, "Judge the image against the receiver and stop");
     },
     cmd_upgrade},
    {"image", "Show a firmware image's header and whether it passes the checks", "norba image firmware-4.10.bin",
     false, nullptr, [](CLI::App &c, Options &o) { c.add_option("FILE", o.file, "Firmware image file")->required(); },
     cmd_image},
    {"list", "List the receivers, through the service when one runs", "norba list --json", true, nullptr,
     no_options, cmd_list},
    {"serve", "Run the service that owns the receiver and shares it over a local socket",
     "norba serve --socket /run/norba/norba.sock", true, nullptr,
     [](CLI::App &c, Options &) { define_serve_options(c); }, cmd_serve},
    {"history", "List the firmware releases after the receiver's, with their notes", "norba history 4.10.3", true,
     nullptr,
     [](CLI::App &c, Options &o) {
         // o.words holds a list, which CLI11 would otherwise fill with any number of words;
         // expected(1) limits it to one version. The argument is not required, so leaving it out
         // is valid.
         c.add_option("VERSION", o.words, "The last release to list (default: the newest known)")
             ->expected(1)
             ->check(release_version());
     },
     cmd_history},
};

// The first version is fixed when this program is built, the second is asked of the library in
// use, so the two can differ.
std::string version_text()
{
    return std::string("norba ") + NORBA_CLI_VERSION + " (libnorba " + nb_lib_version() + ")";
}

// The command line's parser over s.opt, with every command defined.
struct Parser {
    // Owns the subcommands that subs points to. Its options write straight into the Options given
    // to the constructor, which must therefore outlive the Parser.
    CLI::App app{"norba: learn remote-control buttons, send and capture IR with a norba USB receiver", "norba"};
    std::vector<std::pair<CLI::App *, const CommandDef *>> subs;

    explicit Parser(Options &o);
    // The first row whose subcommand was seen. It also answers after a parse that threw, because a
    // subcommand counts as parsed once its name is met; parse() uses that to word its errors.
    const CommandDef *selected() const
    {
        for (auto &[c, def] : subs) {
            if (c->parsed())
                return def;
        }
        return nullptr;
    }
    // Parses argv into the options; the command chosen, or null with status
    // set (kOk after --help or --version).
    const CommandDef *parse(Options &o, int argc, char **argv, int &status);
};

Parser::Parser(Options &o)
{
    // Lets a subcommand pass options it does not know up to the main parser, so "norba list
    // --json" works as well as "norba --json list". Subcommands inherit this setting when they are
    // created, so it has to come before the loop below.
    app.fallthrough();
    app.require_subcommand(1);
    app.set_version_flag("--version", version_text(), "Show the versions of norba and libnorba");
    // The braces give the value stored when the flag stands alone: --virtual stores fw4.10,
    // --virtual=fw2.1 stores fw2.1. Being a flag it does not take the next word, so a model needs
    // the equals sign. An empty o.virtual_model is read everywhere else as no virtual receiver.
    auto *virt = app.add_flag(std::string("--virtual{") + kDefaultModel + "}", o.virtual_model,
                              std::string("Use the virtual receiver; --virtual=MODEL picks one such as ") +
                                  kDefaultModel + " (the default), fw4.9.6, fw4.2, fw3.12, fw2.1, fw1.0 or bl3.3; "
                                  "--virtual=MODEL,MODEL... plugs several");
    virt->option_text("[=MODEL]");
    app.add_option("--state", o.state_file,
                   "Where the virtual receiver keeps its state between runs (default: "
                   "$XDG_STATE_HOME/norba/virtual-MODEL.state, else ~/.local/state/norba/...)")
        ->type_name("FILE")
        ->needs(virt);
    // Bound to a number, the flag counts its uses: -vvv gives 3, which log_level_of adds to the
    // default threshold.
    auto *verbose = app.add_flag("-v,--verbose", o.verbose, "More of the library's log; repeat up to -vvv");
    app.add_flag("-q,--quiet", o.quiet, "Errors only")->excludes(verbose);
    app.add_flag("--json", o.json, "Machine-readable output: one JSON object on standard output");
    define_service_options(app, o);
    app.footer("Run 'norba COMMAND --help' for a command's options and an example.\n"
               "Exit status: 0 success, 1 operation failed, 2 usage error, 3 no receiver found,\n"
               "4 not supported by this receiver.");

    // def has to be a reference: its address is kept in subs, and a copy would be gone after each
    // turn of the loop.
    for (const auto &def : kCommands) {
        CLI::App *c = app.add_subcommand(def.name, def.summary);
        c->footer(std::string("Example:\n  ") + def.example);
        def.define(*c, o);
        subs.emplace_back(c, &def);
    }
    // Comes last, so the app handed over already has every option and subcommand.
    set_reference_app(app);
}

const CommandDef *Parser::parse(Options &o, int argc, char **argv, int &status)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // CLI11 reports --help and --version as exceptions too, with exit code 0. app.exit prints
        // their text; they must not reach the error messages below.
        if (e.get_exit_code() == 0) {
            status = app.exit(e);
            return nullptr;
        }
        // The parse stopped before it set every flag: --json still asks
        // for the error as JSON.
        for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i)
            o.json = o.json || std::string(argv[i]) == "--json";
        const CommandDef *given = selected();
        // A leftover word is tested before the missing command, because a mistyped command leaves
        // both: "norba lsit" should name lsit, not say that no command was given. "norba record"
        // without its key is a RequiredError as well, but given is set, so it gets the parser's
        // message with a hint to "norba record --help".
        if (!given && !app.remaining().empty())
            status = fail(kUsage, "unknown command \"%s\" (see 'norba --help')", app.remaining().front().c_str());
        else if (!given && dynamic_cast<const CLI::RequiredError *>(&e))
            status = fail(kUsage, "no command given (see 'norba --help')");
        else {
            const std::string hint = given ? std::string("norba ") + given->name + " --help" : "norba --help";
            status = fail(kUsage, "%s (see '%s')", e.what(), hint.c_str());
        }
        return nullptr;
    }
    const CommandDef *cmd = selected();
    if (!cmd)
        status = fail(kUsage, "no command given (see 'norba --help')");
    return cmd;
}

int log_level_of(const Options &o)
{
    // Quiet gives 1, no flag 2, -v 3 and -vv 4, the threshold at which the library's own output is
    // shown; the result is capped at the library's highest level. The parser refuses -q together
    // with -v.
    return o.quiet ? 1 : std::min(kDefaultLogLevel + o.verbose, NB_LOG_LEVELS - 1);
}

// Runs cmd on the open receiver: the operation it needs is checked first.
int run_on_receiver(Session &s, const CommandDef &cmd)
{
    // The null test comes first, so a row without a supports entry goes straight to its command.
    // Direct and forwarded commands both pass through here and get the same refusal.
    return cmd.supports && !s.rx.supports(cmd.supports) ? fail_result(s, -12, cmd.name) : cmd.run(s);
}

// The order matters: the model list is checked before its commas are counted, the virtual receiver
// is settled before the streams are set up, and the service is tried before the receiver is opened
// here.
int run(Session &s, int argc, char **argv)
{
    Options &o = s.opt;
    Parser parser(o);
    int status = kOk;
    const CommandDef *cmd = parser.parse(o, argc, argv, status);
    if (!cmd)
        return status;

    if (!o.virtual_model.empty() && !valid_model_list(o.virtual_model))
        return fail(kUsage,
                    "not a receiver model: \"%s\" (models look like fw4.10, fw4.9.6, fw4.2 or bl3.3; several "
                    "are separated by commas)",
                    o.virtual_model.c_str());
    // --offline lifts the need for a receiver, except for serve, which counts as needing one
    // either way.
    const bool needs_receiver = (cmd->needs_receiver && !o.offline) || cmd->run == cmd_serve;
    if (!o.virtual_model.empty() && !o.receiver.empty() && needs_receiver && !running_virtual(s)) {
        // A virtual receiver is named by its place among the models; the
        // process that opens it directly serves that one only.
        const long count = 1 + std::count(o.virtual_model.begin(), o.virtual_model.end(), ',');
        long k = 0;
        // "virtual-" is eight characters, so substr(8) is the number. The prefix test runs first
        // and keeps substr from throwing on a shorter name. With --virtual=fw4.10,bl3.3 the count
        // is 2, so virtual-2 gives k = 2 and virtual-3 is refused.
        if (o.receiver.rfind("virtual-", 0) != 0 || !parse_number(o.receiver.substr(8), 1, count, k))
            return fail(kNoReceiver, "no receiver \"%s\": the virtual receivers are virtual-1 to virtual-%ld",
                        o.receiver.c_str(), count);
        // The variable counts from 0 while the names count from 1: virtual-2 is stored as "1". It
        // has to be set before exec_virtual is called.
        setenv("NORBA_SIM_ONLY", std::to_string(k - 1).c_str(), 1);
    }
    if (!o.virtual_model.empty() && needs_receiver) {
        // Either this process already runs virtually and goes on with virtual_mode set, or it
        // leaves through exec_virtual. A command that needs no receiver skips this, so --virtual
        // then has no effect beyond the check of its model names.
        s.virtual_mode = running_virtual(s);
        if (!s.virtual_mode)
            return exec_virtual(s, argv);
    }

    const int level = log_level_of(o);
    set_loglevel(level);
    if (!s.console.init(level >= kShowLibraryOutput))
        return fail(kFailed, "cannot set up the output streams");

    // serve and list are marked as needing a receiver but are run here, ahead of the routing and
    // without a receiver opened for them.
    if (!needs_receiver || cmd->run == cmd_serve || cmd->run == cmd_list)
        return cmd->run(s);
    // A running service owns the receiver: the command goes there.
    if (auto routed = through_service(s, cmd->name, argc, argv); routed.has_value())
        return *routed;
    if (int code = open_directly(s); code != kOk)
        return code;
    int code = run_on_receiver(s, *cmd);
    close_receiver(s);
    // Checked only after the receiver is closed, and only on success, so a failed command keeps
    // its own exit status.
    if (s.virtual_mode && code == kOk)
        code = check_virtual_state();
    return code;
}

}  // namespace

// Runs one command on the receiver the caller already holds. args are the words after the program
// name, files_dir is where the caller put the files sent along, and has_receiver returns kOk or
// the status to end with.
int run_forwarded(Session &s, const std::vector<std::string> &args, const std::string &files_dir,
                  const std::function<int(Session &)> &has_receiver)
{
    // The parser skips the first word as the program name, so one has to be supplied.
    std::vector<std::string> words{"norba"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    // The closing null follows the argv convention and is not counted: the parse gets words.size()
    // as argc.
    argv.push_back(nullptr);

    Options &o = s.opt;
    Parser parser(o);
    int status = kOk;
    const CommandDef *cmd = parser.parse(o, static_cast<int>(words.size()), argv.data(), status);
    if (!cmd)
        return status;
    // The service holds its receiver and never opens a path a client names.
    if (!o.virtual_model.empty() || !o.state_file.empty() || !o.socket.empty() || o.direct || !o.receiver.empty())
        return fail(kUsage, "the service takes no --virtual, --state, --socket, --direct or --receiver");
    // list and serve are named separately because their needs_receiver is true and would let them
    // through.
    if (!cmd->needs_receiver || o.offline || cmd->run == cmd_serve || cmd->run == cmd_list)
        return fail(kUsage, "'%s' runs in the client, not in the service", cmd->name);
    // Files come as bytes and are kept in files_dir; no other path is opened.
    for (const std::string *path : {&o.file, &o.save_file}) {
        if (!path->empty() && (files_dir.empty() || path->rfind(files_dir + "/", 0) != 0))
            return fail(kUsage, "the service opens no file that a client names: send the file's bytes in "
                                "\"files\" (see docs/api.md)");
    }
    set_loglevel(log_level_of(o));
    // Asked only once the command has passed every refusal above, so a command line with a usage
    // error gets that error even when no receiver is there.
    if (int code = has_receiver(s); code != kOk)
        return code;
    // Unlike run(), nothing is closed afterwards: the receiver belongs to the caller and serves
    // the next command.
    int code = run_on_receiver(s, *cmd);
    if (s.virtual_mode && code == kOk)
        code = check_virtual_state();
    return code;
}

}  // namespace norbacli

int main(int argc, char **argv)
{
    // Declared outside the try block because finish_json still needs it after an exception.
    norbacli::Session s;
    int status = norbacli::kFailed;
    // Whatever escapes a command ends it with one line, not an abort.
    try {
        status = norbacli::run(s, argc, argv);
    } catch (const std::exception &e) {
        status = norbacli::fail(norbacli::kFailed, "unexpected error: %s", e.what());
    } catch (...) {
        status = norbacli::fail(norbacli::kFailed, "unexpected error");
    }
    // Every way out of run(), an exception included, comes through here, so the JSON output is
    // finished in one place and the exit status is what finish_json returns.
    return norbacli::finish_json(s, status);
}
