/*
 * Turns the command line's own CLI11 definition into a bash or zsh completion script or a roff
 * manual page, and prints it on the session's output. The top-level app must be handed over with
 * set_reference_app before cmd_completion runs, and define_completion binds the SHELL argument to
 * a global that cmd_completion reads to pick the form. options_of and commands_of first flatten
 * the live CLI11 objects into Opt, Positional and Command records, so the generators do little
 * with CLI11 itself. For a script, script_data writes those records as shell variables and a fixed
 * block of shell logic that reads them is appended; for the manual, man_page formats the same
 * records as text.
 */
#include "reference.h"

#include <norba/translate.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "commands.h"
#include "operations.h"

namespace norbacli {

namespace {

// Borrowed, not owned: the app has to stay alive until cmd_completion has run. Null until
// set_reference_app is called.
const CLI::App *g_app = nullptr;
// Filled by the parser through the binding in define_completion, whose check restricts it to the
// names in kShells.
std::string g_shell;

// Both the accepted values of SHELL and what the scripts offer for it. A name added here also
// needs a branch in cmd_completion, where whatever is not bash or zsh gets the manual page.
constexpr const char *kShells[] = {"bash", "zsh", "man"};

// The receiver versions the library has a driver for, as --virtual names
// them; --virtual takes others of the same form too.
constexpr const char *kModels[] = {
    "fw1.0", "fw2.0", "fw2.1", "fw2.1-marvox", "fw3.0", "fw3.9", "fw4.0", "fw4.1", "fw4.2", "fw4.3", "fw4.4",
    "fw4.5", "fw4.6", "fw4.7", "fw4.8", "fw4.9", "fw4.10", "bl1.0", "bl2.0", "bl3.0", "bl3.1", "bl3.2", "bl3.3",
};

struct ExitStatus {
    int code;
    const char *meaning;
};
// The rows of the manual's EXIT STATUS section, printed in this order. The texts are written by
// hand, so a new status shows up in the manual once it has a row here.
constexpr ExitStatus kExitStatuses[] = {
    {kOk, "success"},
    {kFailed, "the operation failed (time-out, refused by the receiver, unreadable or invalid file, ...)"},
    {kUsage, "usage error: unknown command or option, bad argument, unknown key name"},
    {kNoReceiver, "no receiver found"},
    {kUnsupported, "not supported by this receiver's firmware or bootloader"},
};

// ---- the command line as the generators see it

enum class Kind { None, File, Key, Setting, Model, Shell };

// The placeholder name of a value or argument is what decides its completion, matched exactly and
// in upper case: FILE, IMAGE and OUT_FILE complete to files, while FILES or file give None.
// Renaming a placeholder in a command's definition therefore changes its completion too.
Kind kind_of(const std::string &name)
{
    if (name == "FILE" || name == "IMAGE" || (name.size() > 4 && name.ends_with("_FILE")))
        return Kind::File;
    if (name == "KEY")
        return Kind::Key;
    if (name == "NAME")
        return Kind::Setting;
    if (name == "MODEL")
        return Kind::Model;
    if (name == "SHELL")
        return Kind::Shell;
    return Kind::None;
}

// These words are the labels that the case statements of kBashLogic and kZshLogic match, so a
// change here has to be made in both scripts. None needs a word of its own and not an empty
// string: the scripts take an empty answer to mean that the option has no value, and would then
// count the value as a positional word.
const char *kind_word(Kind k)
{
    switch (k) {
    case Kind::File: return "file";
    case Kind::Key: return "key";
    case Kind::Setting: return "setting";
    case Kind::Model: return "model";
    case Kind::Shell: return "shell";
    case Kind::None: break;
    }
    return "none";
}

// One option, or in man_page also a positional argument dressed as one so that both print as the
// same kind of entry.
struct Opt {
    // Short names come first, then long ones, so back() is a long name whenever there is one;
    // usage() and the tests for "--help" depend on that order.
    std::vector<std::string> names;  // "-y", "--yes"
    std::string value;               // name of its value; empty for a flag
    // Such a value has to be attached with "=", so the scripts never take the following word for
    // it.
    bool value_optional = false;     // --name[=VALUE]
    Kind kind = Kind::None;
    std::string description;
    // Shown in the manual; the completion scripts do not use it.
    std::string default_value;
};

struct Positional {
    std::string name;
    Kind kind = Kind::None;
    // 0 marks an argument that may be left out, which usage() puts in brackets.
    int min = 0;
    int max = 1;  // CLI::detail::expected_max_vector_size: unbounded
    std::string description;
};

// A visible subcommand with its own options; the global ones are kept apart, since they apply to
// each command.
struct Command {
    std::string name;
    std::string summary;
    std::string example;
    std::vector<Opt> opts;
    std::vector<Positional> args;
};

// CLI11 appends the descriptions of an option's checks to its type name after a colon, so "INT:INT
// in [1 - 5]" gives "INT". Without a colon find() returns npos and the whole text is kept.
std::string before_colon(const std::string &text)
{
    return text.substr(0, text.find(':'));
}

// The first upper-case word of text: MODEL of "[=MODEL]".
std::string upper_word(const std::string &text)
{
    // An underscore counts inside a word but cannot start one, and the first other character after
    // the word ends it: "[=STATE_FILE]" gives "STATE_FILE". Text without upper-case letters gives
    // an empty string.
    std::string word;
    for (char c : text) {
        if (std::isupper(static_cast<unsigned char>(c)) || (c == '_' && !word.empty()))
            word += c;
        else if (!word.empty())
            break;
    }
    return word;
}

// Reads one app's named options; positional arguments are left to positionals_of. An empty group
// is how CLI11 hides an option, and hidden ones must not reach the scripts or the manual.
std::vector<Opt> options_of(const CLI::App &app)
{
    std::vector<Opt> opts;
    for (const CLI::Option *o : app.get_options([](const CLI::Option *x) { return x->nonpositional(); })) {
        if (o->get_group().empty())
            continue;  // hidden
        Opt r;
        for (const auto &s : o->get_snames())
            r.names.push_back("-" + s);
        for (const auto &l : o->get_lnames())
            r.names.push_back("--" + l);
        // A flag that may take a value says so in its option text
        // ("[=MODEL]"); the others name their value by its type.
        if (o->get_option_text().rfind("[=", 0) == 0) {
            // When the text holds no upper-case word, value stays empty and value_optional false,
            // so the option is treated as a plain flag.
            r.value = upper_word(o->get_option_text());
            r.value_optional = !r.value.empty();
        } else if (o->get_type_size_max() > 0) {
            r.value = before_colon(o->get_type_name());
        }
        // Needs r.value settled by the branches above; a flag's empty value gives None.
        r.kind = kind_of(r.value);
        // Setting names are the positional NAME of get and set; an option's
        // NAME names something else (capture --name: a button).
        if (r.kind == Kind::Setting)
            r.kind = Kind::None;
        r.description = o->get_description();
        r.default_value = o->get_default_str();
        opts.push_back(std::move(r));
    }
    return opts;
}

// Reads the positional arguments in the order CLI11 returns them; word_kinds and usage() take that
// order as the order on the command line.
std::vector<Positional> positionals_of(const CLI::App &app)
{
    std::vector<Positional> args;
    for (const CLI::Option *o : app.get_options([](const CLI::Option *x) { return x->get_positional(); })) {
        Positional p;
        p.name = o->get_name(true);
        p.kind = kind_of(p.name);
        // An argument that is not required may be absent altogether, whatever count CLI11 expects
        // once it is given, so its minimum is 0. A required one counts as at least 1 even if its
        // expected minimum is 0.
        p.min = o->get_required() ? std::max(1, o->get_expected_min()) : 0;
        p.max = o->get_expected_max();
        p.description = o->get_description();
        args.push_back(std::move(p));
    }
    return args;
}

// CLI11 stands for "any number" with a very large constant. Test with this before using max as a
// count: a loop up to it would run practically without end.
bool unbounded(const Positional &p)
{
    return p.max >= CLI::detail::expected_max_vector_size;
}

// Takes the direct subcommands of the app, leaving out those hidden by an empty group.
std::vector<Command> commands_of(const CLI::App &app)
{
    std::vector<Command> cmds;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *x) { return !x->get_group().empty(); })) {
        Command c;
        c.name = sub->get_name();
        c.summary = sub->get_description();
        c.example = sub->get_footer();
        // Drops the heading of the footer: "Example:\n  norba info" becomes "  norba info". The 2
        // skips the colon and the line break; a footer without such a heading is kept whole.
        if (auto colon = c.example.find(":\n"); colon != std::string::npos)
            c.example.erase(0, colon + 2);
        c.opts = options_of(*sub);
        c.args = positionals_of(*sub);
        cmds.push_back(std::move(c));
    }
    return cmds;
}

// Merges the names of both key tables, since a completion script cannot know which generation of
// receiver is plugged in. The set removes names found in both and sorts the rest.
std::vector<std::string> key_names()
{
    std::set<std::string> names;
    for (int table : {NB_KEYS_V2, NB_KEYS_V1}) {
        const int n = nb_key_name_count(table);
        for (int i = 0; i < n; ++i) {
            if (const char *name = nb_key_name_at(table, i))
                names.insert(name);
        }
    }
    return {names.begin(), names.end()};
}

// The completion of each positional word of a command, in order; the last
// one repeats when the argument takes any number of words. Only file
// arguments complete in every word: a setting name or key is the first word
// of its argument, what follows it is an index or a value.
std::string word_kinds(const Command &c)
{
    // A KEY taking one word gives "key", a NAME taking up to three gives "setting none none", a
    // FILE without limit "file*", and a KEY without limit "key none*". The scripts use the number
    // of positional words already typed as an index into this list.
    std::string out;
    for (const auto &p : c.args) {
        const int words = unbounded(p) ? 1 : std::max(p.max, 1);
        for (int i = 0; i < words; ++i) {
            if (!out.empty())
                out += ' ';
            out += kind_word(i == 0 || p.kind == Kind::File ? p.kind : Kind::None);
        }
        // The star tells the scripts to reuse this entry for words past the end of the list.
        // Nothing can follow an argument that takes all remaining words, so the loop stops here.
        if (unbounded(p)) {
            out += p.kind == Kind::File ? "*" : " none*";
            break;
        }
    }
    return out;
}

// The scripts split these lists at blanks again, so a word must not contain one itself.
std::string joined(const std::vector<std::string> &words)
{
    std::string out;
    for (const auto &w : words)
        out += (out.empty() ? "" : " ") + w;
    return out;
}

// Takes an array of C strings such as kModels as well as a container.
template <typename T>
std::string joined_names(const T &items)
{
    std::vector<std::string> words(std::begin(items), std::end(items));
    return joined(words);
}

std::string option_names(const std::vector<Opt> &opts)
{
    std::vector<std::string> names;
    for (const auto &o : opts)
        names.insert(names.end(), o.names.begin(), o.names.end());
    return joined(names);
}

// Options that take a value, each with what the value completes to:
// "--state=file --wait=none".
std::string value_options(const std::vector<Opt> &opts)
{
    // Each spelling of an option gets its own entry, because the scripts look up the word exactly
    // as it was typed. "?=" marks an optional value, which the scripts complete when it is
    // attached with "=".
    std::vector<std::string> out;
    for (const auto &o : opts) {
        if (o.value.empty())
            continue;
        for (const auto &n : o.names)
            out.push_back(n + (o.value_optional ? "?=" : "=") + kind_word(o.kind));
    }
    return joined(out);
}

// Single-quoted for both shells: no word of the command line holds a quote,
// but a description may.
std::string quoted(const std::string &text)
{
    // A quote cannot be escaped inside single quotes, so each one closes the string, adds an
    // escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The data both scripts share: what the command line defines, as shell
// assignments. The logic that reads it is fixed text.
std::string script_data(const std::vector<Opt> &globals, const std::vector<Command> &cmds, bool zsh)
{
    // The variable names written here are the interface to kBashLogic and kZshLogic; rename them
    // in all three places together.
    std::string out;
    auto line = [&out](const std::string &s) { out += s + "\n"; };
    std::vector<std::string> names;
    for (const auto &c : cmds)
        names.push_back(c.name);
    line("_norba_commands=" + quoted(joined(names)));
    line("_norba_global_opts=" + quoted(option_names(globals)));
    line("_norba_global_values=" + quoted(value_options(globals)));
    line("_norba_keys=" + quoted(joined(key_names())));
    line("_norba_settings=" + quoted(joined(known_setting_names())));
    line("_norba_models=" + quoted(joined_names(kModels)));
    std::vector<std::string> shells(std::begin(kShells), std::end(kShells));
    line("_norba_shells=" + quoted(joined(shells)));
    // -A makes the arrays associative, keyed by command name, and -g keeps them global when the
    // script is loaded from inside a function, as completion systems do. The declaration has to
    // come before the assignments below.
    const char *decl = zsh ? "typeset -gA" : "declare -gA";
    line(std::string(decl) + " _norba_opts _norba_values _norba_words _norba_summary");
    for (const auto &c : cmds) {
        line("_norba_opts[" + c.name + "]=" + quoted(option_names(c.opts)));
        line("_norba_values[" + c.name + "]=" + quoted(value_options(c.opts)));
        line("_norba_words[" + c.name + "]=" + quoted(word_kinds(c)));
        line("_norba_summary[" + c.name + "]=" + quoted(c.summary));
    }
    return out;
}

// Walks the words before the cursor: the command, the count of positional
// words given to it, and an option still waiting for its value. Then picks
// what the word under the cursor completes to.
constexpr const char *kBashLogic = R"BASH(
# _norba_value_kind OPTION SPEC...: what OPTION's value completes to, empty
# when OPTION takes no value; optional values (--virtual[=MODEL]) only after =.
_norba_value_kind()
{
    local opt=$1 spec
    shift
    for spec in "$@"; do
        case $spec in
        "$opt="*) printf '%s' "${spec#*=}"; return 0 ;;
        "$opt?="*) [[ $_norba_attached ]] && printf '%s' "${spec#*=}"; return 0 ;;
        esac
    done
    return 1
}

_norba()
{
    local line=${COMP_LINE:0:COMP_POINT} cur=""
    local -a w
    read -ra w <<< "$line"
    if [[ $line != *[[:space:]] && ${#w[@]} -gt 0 ]]; then
        cur=${w[${#w[@]}-1]}
        unset 'w[${#w[@]}-1]'
    fi
    local cmd="" pending="" n=0 i word kind="" prefix="" _norba_attached=""
    for ((i = 1; i < ${#w[@]}; i++)); do
        word=${w[i]}
        if [[ $pending ]]; then
            pending=""
            continue
        fi
        case $word in
        --) ;;
        -*=*) ;;
        -*)
            [[ -n $(_norba_value_kind "$word" $_norba_global_values ${cmd:+${_norba_values[$cmd]}}) ]] &&
                pending=$word
            ;;
        *)
            if [[ -z $cmd ]]; then
                cmd=$word
            else
                ((n++))
            fi
            ;;
        esac
    done

    if [[ $pending ]]; then
        kind=$(_norba_value_kind "$pending" $_norba_global_values ${cmd:+${_norba_values[$cmd]}})
    elif [[ $cur == -*=* ]]; then
        _norba_attached=1
        kind=$(_norba_value_kind "${cur%%=*}" $_norba_global_values ${cmd:+${_norba_values[$cmd]}})
        [[ $COMP_WORDBREAKS == *=* ]] || prefix=${cur%%=*}=
        cur=${cur#*=}
    elif [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$_norba_global_opts ${cmd:+${_norba_opts[$cmd]}}" -- "$cur"))
        return 0
    elif [[ -z $cmd ]]; then
        COMPREPLY=($(compgen -W "$_norba_commands" -- "$cur"))
        return 0
    else
        local -a kinds
        read -ra kinds <<< "${_norba_words[$cmd]}"
        if ((n < ${#kinds[@]})); then
            kind=${kinds[n]}
        elif ((${#kinds[@]})) && [[ ${kinds[${#kinds[@]}-1]} == *'*' ]]; then
            kind=${kinds[${#kinds[@]}-1]}
        fi
        kind=${kind%'*'}
    fi

    case $kind in
    file)
        compopt -o filenames 2>/dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
        ;;
    key) COMPREPLY=($(compgen -W "$_norba_keys" -- "$cur")) ;;
    setting) COMPREPLY=($(compgen -W "$_norba_settings" -- "$cur")) ;;
    model) COMPREPLY=($(compgen -W "$_norba_models" -- "$cur")) ;;
    shell) COMPREPLY=($(compgen -W "$_norba_shells" -- "$cur")) ;;
    *) COMPREPLY=() ;;
    esac
    if [[ $prefix ]]; then
        COMPREPLY=("${COMPREPLY[@]/#/$prefix}")
    fi
    return 0
}
complete -F _norba norba
)BASH";

// The same walk as kBashLogic in zsh's terms, so a change to the rules belongs in both. zsh counts
// words from 1, hence the start at 2 and kinds[n+1], and it does not split unquoted variables,
// hence the ${=...} forms. compset moves the part up to "=" out of the word being matched, which
// bash does with its prefix variable. The closing call is needed because zsh loads a #compdef file
// as the body of the function: the first completion both defines _norba and runs it.
constexpr const char *kZshLogic = R"ZSH(
_norba_value_kind() {
  local opt=$1 spec
  shift
  for spec in "$@"; do
    case $spec in
      ("$opt="*) print -r -- "${spec#*=}"; return 0 ;;
      ("$opt?="*) [[ -n $_norba_attached ]] && print -r -- "${spec#*=}"; return 0 ;;
    esac
  done
  return 1
}

_norba() {
  local cmd= pending= word kind= _norba_attached=
  local -i n=0 i
  local -a specs
  for (( i = 2; i < CURRENT; i++ )); do
    word=${words[i]}
    if [[ -n $pending ]]; then
      pending=
      continue
    fi
    specs=(${=_norba_global_values} ${=cmd:+${_norba_values[$cmd]}})
    case $word in
      (--|-*=*) ;;
      (-*) [[ -n $(_norba_value_kind "$word" $specs) ]] && pending=$word ;;
      (*) if [[ -z $cmd ]]; then cmd=$word; else (( n++ )); fi ;;
    esac
  done
  specs=(${=_norba_global_values} ${=cmd:+${_norba_values[$cmd]}})

  local cur=${words[CURRENT]}
  if [[ -n $pending ]]; then
    kind=$(_norba_value_kind "$pending" $specs)
  elif [[ $cur == -*=* ]]; then
    _norba_attached=1
    kind=$(_norba_value_kind "${cur%%=*}" $specs)
    compset -P '*='
  elif [[ $cur == -* ]]; then
    compadd -- ${=_norba_global_opts} ${=cmd:+${_norba_opts[$cmd]}}
    return
  elif [[ -z $cmd ]]; then
    local -a described
    local c
    for c in ${=_norba_commands}; do
      described+=("$c:${_norba_summary[$c]}")
    done
    _describe -t commands 'norba command' described
    return
  else
    local -a kinds=(${=_norba_words[$cmd]})
    if (( n < $#kinds )); then
      kind=${kinds[n+1]}
    elif (( $#kinds )) && [[ ${kinds[-1]} == *'*' ]]; then
      kind=${kinds[-1]}
    fi
    kind=${kind%\*}
  fi

  case $kind in
    (file) _files ;;
    (key) compadd -- ${=_norba_keys} ;;
    (setting) compadd -- ${=_norba_settings} ;;
    (model) compadd -- ${=_norba_models} ;;
    (shell) compadd -- ${=_norba_shells} ;;
  esac
}

_norba "$@"
)ZSH";

// ---- the manual page

// Text for roff: backslashes escaped, and a line that would start with a
// control character guarded.
std::string roff(const std::string &text)
{
    // Apply this once to each piece of plain text: a second pass would escape the backslashes of
    // the first and print them. Requests such as .PP must stay outside it, as their leading dot
    // would be guarded and shown as text.
    std::string out;
    // The text is assumed to start a line. If it lands in mid-line instead, the guard does no
    // harm, since \& prints with no width: ".cfg" becomes "\&.cfg" and still reads ".cfg".
    bool line_start = true;
    for (char c : text) {
        if (line_start && (c == '.' || c == '\''))
            out += "\\&";
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else
            out += c;
        line_start = c == '\n';
    }
    return out;
}

// text as a sentence: with a full stop at its end.
std::string sentence(const std::string &text)
{
    // Takes unescaped text, since it calls roff() itself. Empty text stays empty and does not
    // become a lone full stop.
    return roff(text) + (text.empty() || text.back() == '.' ? "" : ".");
}

std::string bold(const std::string &text)
{
    // Takes unescaped text as well. \fR goes back to roman and not to the font in use before, so
    // bold() and italic() cannot be nested.
    return "\\fB" + roff(text) + "\\fR";
}

std::string italic(const std::string &text)
{
    return "\\fI" + roff(text) + "\\fR";
}

std::string option_heading(const Opt &o)
{
    std::string out;
    for (const auto &n : o.names)
        out += (out.empty() ? "" : ", ") + bold(n);
    // Gives "--virtual[=MODEL]" for an optional value, "--state FILE" for a required one and just
    // the names for a flag.
    if (o.value_optional)
        out += "[=" + italic(o.value) + "]";
    else if (!o.value.empty())
        out += " " + italic(o.value);
    return out;
}

std::string option_entries(const std::vector<Opt> &opts)
{
    std::string out;
    for (const auto &o : opts) {
        std::string text = o.description;
        // A default is worth showing where the option must be given a value; for flags and
        // optional values it is left out. It is added before sentence() so that the full stop
        // comes after the bracket.
        if (!o.default_value.empty() && !o.value.empty() && !o.value_optional)
            text += " (default: " + o.default_value + ")";
        // .TP takes the next line as the entry's tag and what follows as its indented text, so the
        // heading has to stay on one line.
        out += ".TP\n" + option_heading(o) + "\n" + sentence(text) + "\n";
    }
    return out;
}

std::string usage(const Command &c)
{
    std::string out = bold("norba " + c.name);
    for (const auto &p : c.args) {
        // The dots mean that more than one word is accepted: an optional NAME taking up to three
        // words prints as [NAME...], a required single FILE as FILE.
        std::string a = italic(p.name) + (unbounded(p) || p.max > 1 ? "..." : "");
        out += " " + (p.min > 0 ? a : "[" + a + "]");
    }
    for (const auto &o : c.opts) {
        // The test for no names comes first because back() on an empty vector is undefined.
        if (o.names.empty() || o.names.back() == "--help")
            continue;
        out += " [" + bold(o.names.back()) + (o.value.empty() ? "" : " " + italic(o.value)) + "]";
    }
    return out;
}

std::string example_block(const std::string &example)
{
    // .nf turns off filling, so the example's line breaks survive; .fi and .RE at the end undo it
    // and the indent.
    std::string out = ".PP\n.RS 4\n.nf\n";
    std::string text = example;
    // Examples come indented under their "Example:" heading.
    size_t pos = 0;
    // Text ending in a line break leaves pos at its size, so the loop ends without adding an empty
    // last line.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // Each line loses all its leading blanks, so indentation within an example is not kept.
        // For a line of blanks alone the search returns npos and the line becomes empty.
        line.erase(0, line.find_first_not_of(' '));
        out += roff(line) + "\n";
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return out + ".fi\n.RE\n";
}

// Builds the page from top to bottom; fixed sections are written here, while options, commands and
// examples come from the records.
std::string man_page(const CLI::App &app, const std::vector<Opt> &globals, const std::vector<Command> &cmds)
{
    std::string description = app.get_description();
    // Drops a lead such as "norba: ", because the NAME section writes the program's name itself.
    if (auto colon = description.find(": "); colon != std::string::npos)
        description.erase(0, colon + 2);

    std::string out;
    out += ".\\\" Generated by 'norba completion man' from the command line's definition.\n";
    // The version is joined to the text around it as adjacent string literals, so
    // NORBA_CLI_VERSION has to be a literal too.
    out += ".TH NORBA 1 \"\" \"norba " NORBA_CLI_VERSION "\" \"User Commands\"\n";
    out += ".SH NAME\nnorba \\- " + roff(description) + "\n";
    out += ".SH SYNOPSIS\n" + bold("norba") + " [" + italic("GLOBAL OPTIONS") + "] " + italic("COMMAND") + " [" +
           italic("ARGUMENTS") + "] [" + italic("OPTIONS") + "]\n";
    out += ".SH DESCRIPTION\n" + roff(
        "norba drives a USB infrared remote-control receiver through libnorba. The receiver learns the IR signals "
        "of ordinary remote controls and replays each learned button to the computer as a keyboard, media, system "
        "or browser key; newer receivers also transmit IR signals and capture raw IR packets.\n") +
        ".PP\n" + roff(
        "With --virtual, every command runs against the virtual receiver instead, whose state persists between "
        "runs in a state file: norba re-executes itself with libnorba_sim.so, found beside libnorba, preloaded.\n") +
        ".PP\n" + roff(
        "A command's own output (tables, results, JSON) goes to standard output; prompts, progress notes, errors "
        "and the library's log go to standard error.\n");
    out += ".SH GLOBAL OPTIONS\n" + roff("Global options may come before or after the command.\n") +
           option_entries(globals);
    out += ".SH COMMANDS\n";
    for (const auto &c : cmds) {
        out += ".SS \"" + c.name + "\"\n" + usage(c) + "\n.PP\n" + sentence(c.summary) + "\n";
        // The arguments go first, as entries with an empty value, so their heading is the bare
        // name with no value after it; their defaults are not shown.
        std::vector<Opt> opts;
        for (const auto &p : c.args)
            opts.push_back(Opt{{p.name}, {}, false, p.kind, p.description, {}});
        // --help would repeat under each command, so it is dropped here; the global list above is
        // printed unfiltered.
        for (const auto &o : c.opts) {
            if (o.names.empty() || o.names.back() != "--help")
                opts.push_back(o);
        }
        // A command with neither arguments nor options gets no empty indented block.
        if (!opts.empty())
            out += ".RS 4\n" + option_entries(opts) + ".RE\n";
        if (!c.example.empty())
            out += example_block(c.example);
    }
    out += ".SH EXIT STATUS\n";
    for (const auto &e : kExitStatuses)
        out += ".TP\n.B " + std::to_string(e.code) + "\n" + roff(e.meaning) + "\n";
    out += ".SH ENVIRONMENT\n"
           ".TP\n.B XDG_STATE_HOME\n" +
           roff("When it holds an absolute path, norba keeps its state under $XDG_STATE_HOME/norba.\n") +
           ".TP\n.B HOME\n" +
           roff("Without XDG_STATE_HOME, the state directory is ~/.local/state/norba.\n") +
           ".TP\n.B LD_PRELOAD\n" +
           roff("Kept, after the virtual receiver, when norba --virtual re-executes itself.\n");
    out += ".SH FILES\n"
           ".TP\n" + italic("~/.local/state/norba/") + "\n" +
           roff("The state directory (under $XDG_STATE_HOME/norba/ when that is set).\n") +
           ".TP\n" + italic("~/.local/state/norba/backups/") + "\n" +
           roff("Timestamped backups that format, load and normalize save of a real receiver's configuration "
                "before they change it; norba load BACKUP restores one.\n") +
           ".TP\n" + italic("~/.local/state/norba/virtual-MODEL.state") + "\n" +
           roff("The virtual receiver's state between runs, unless --state names another file; its backups are "
                "saved beside it.\n") +
           ".TP\n" + italic(NORBA_UDEV_RULES_FILE) + "\n" +
           roff("udev rules that give the logged-in user access to the receiver.\n");
    // Gathers the examples already shown under their commands once more, in the same order.
    out += ".SH EXAMPLES\n";
    for (const auto &c : cmds) {
        if (!c.example.empty())
            out += example_block(c.example);
    }
    // The udevadm line is joined to its requests and does not pass through roff(), so its hyphens
    // are escaped by hand.
    out += ".SH NOTES\n" +
           roff("As root norba reaches the receiver at once. Other users need the udev rules (FILES above), which "
                "give the logged-in user access to every receiver identity, in firmware and in bootloader, "
                "through hidraw and raw USB. After installing them, make udev read them and apply them to a "
                "plugged receiver:\n") +
           ".PP\n.RS 4\n.nf\nudevadm control \\-\\-reload\\-rules && udevadm trigger\n.fi\n.RE\n";
    out += ".SH SEE ALSO\n.BR udev (7),\n.BR udevadm (8)\n";
    return out;
}

}  // namespace

// Stores the address and reads nothing yet: the definition is walked when cmd_completion runs, so
// commands added after this call are included.
void set_reference_app(const CLI::App &app)
{
    g_app = &app;
}

void define_completion(CLI::App &c, Options &)
{
    std::vector<std::string> shells(std::begin(kShells), std::end(kShells));
    // The value goes to g_shell and not to Options. The check rejects other names while parsing,
    // so cmd_completion needs no error branch for an unknown shell.
    c.add_option("SHELL", g_shell, "bash or zsh for its completion script, man for the manual page (roff)")
        ->required()
        ->check(CLI::IsMember(shells));
}

// Uses the session just for its output stream and asks nothing of a receiver.
int cmd_completion(Session &s)
{
    // Reached when the command runs without set_reference_app having been called.
    if (!g_app)
        return fail(kFailed, "the command line is not defined");
    // The options of the top-level app are the global ones; those of a subcommand stay with its
    // Command.
    const std::vector<Opt> globals = options_of(*g_app);
    const std::vector<Command> cmds = commands_of(*g_app);
    std::string text;
    if (g_shell == "bash") {
        text = "# bash completion for norba, generated by 'norba completion bash'.\n" +
               script_data(globals, cmds, false) + kBashLogic;
    } else if (g_shell == "zsh") {
        text = "#compdef norba\n# zsh completion for norba, generated by 'norba completion zsh'.\n" +
               script_data(globals, cmds, true) + kZshLogic;
    } else {
        text = man_page(*g_app, globals, cmds);
    }
    // fputs may leave the text in the stream's buffer, so a full disk or a closed pipe can show up
    // as late as the flush. Checking both keeps a cut-off script from ending with a success
    // status.
    if (std::fputs(text.c_str(), s.out()) < 0 || std::fflush(s.out()) != 0)
        return fail(kFailed, "cannot write the output");
    return kOk;
}

}  // namespace norbacli
