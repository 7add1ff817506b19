// Stand-alone front end of the DynDNS-style client: option table and parser,
// input files, debug output, user switch, background start, stop signals and
// the loop of update passes. The dyndns_client program is a call of
// dyn_dns_main; the client layers are those of dyndns.cpp.
#include "dyndns.h"

#include "devroot.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace
{
// Bounds for the update period in seconds: every period option is clamped into 30 to 864000, which
// is 10 days.
constexpr int kMinPeriodSec = 30;
constexpr int kMaxPeriodSec = 864000;
constexpr int kMaxInputDepth = 4;          // input files naming input files
constexpr long kMaxInputFile = 1024 * 1024; // bytes read from one input file
// Longest user name or password accepted, checked before the copy whatever size the context fields
// have.
constexpr size_t kMaxCredential = 50;
constexpr const char *kVersion = "1.0";

// ---- option values ------------------------------------------------------------------------
bool to_long(const char *text, long lo, long hi, long *out)
{
    // A null or empty text is refused before strtol, which would otherwise report 0 with nothing
    // parsed.
    if (!text || !*text)
        return false;
    errno = 0;
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    // Accepts only a whole base-10 number inside lo..hi inclusive: trailing characters (*end),
    // overflow (errno) and out-of-range values fail, and *out is left untouched. For example,
    // "80x" and "70000" for a port both return false.
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Copies src including its terminator only when it fits: a length n needs cap of at least n+1, so
// 15 characters fit a 16-byte field and 16 do not. On failure dst is left unchanged and
// RC_DYNDNS_BUFFER_TOO_SMALL_FIELD is returned.
int put_text(char *dst, size_t cap, const char *src)
{
    size_t n = std::strlen(src);
    if (n >= cap)
        return RC_DYNDNS_BUFFER_TOO_SMALL_FIELD;
    std::memcpy(dst, src, n + 1);
    return 0;
}

// "name[:port]" (port 80 when absent).
int put_host_port(const char *text, char *name, size_t cap, uint16_t *port)
{
    // The last colon splits name from port. "example.org:8080" gives name "example.org" and port
    // 8080, while ":8080", an empty host, is refused.
    const char *colon = std::strrchr(text, ':');
    std::string host = colon ? std::string(text, static_cast<size_t>(colon - text)) : std::string(text);
    long p = 80;
    if (host.empty() || (colon && !to_long(colon + 1, 1, 65535, &p)))
        return RC_DYNDNS_INVALID_OPTION_VALUE;
    int rc = put_text(name, cap, host.c_str());
    // The port is stored only when the name fits, so a failed option leaves both fields as they
    // were.
    if (!rc)
        *port = static_cast<uint16_t>(p);
    return rc;
}

// Example: 5 becomes 30, 900000 becomes 864000, and 120 stays 120.
int clamp_period(long sec) { return static_cast<int>(sec < kMinPeriodSec ? kMinPeriodSec : sec > kMaxPeriodSec ? kMaxPeriodSec : sec); }

// ---- option table -------------------------------------------------------------------------
using OptionHandler = int (*)(DYNDNS_CONTEXT *ctx, char **args, int depth);

// A command-line or input-file option. arg_count is the number of words after the name that are
// handed to handler as its args array; the handler returns 0 or an error code that stops parsing.
struct DYNDNS_OPTION
{
    const char *name;
    int arg_count;
    OptionHandler handler;
    const char *help;
};

// Declared ahead because the parsers recurse: --input_file calls read_input_file, which calls
// parse_words, whose table holds opt_input_file. opt_help also needs print_help before its
// definition.
int parse_words(DYNDNS_CONTEXT *ctx, int argc, char **argv, int depth);
int read_input_file(DYNDNS_CONTEXT *ctx, const char *path, int depth);
void print_help();

int opt_help(DYNDNS_CONTEXT *ctx, char **, int)
{
    print_help();
    // abort makes get_config_data and dyn_dns_main return without starting any pass, and the
    // return code stays 0.
    ctx->abort = true;
    return 0;
}

int opt_username(DYNDNS_CONTEXT *ctx, char **a, int)
{
    return std::strlen(a[0]) > kMaxCredential ? RC_DYNDNS_BUFFER_TOO_SMALL_FIELD
                                               : put_text(ctx->username, sizeof ctx->username, a[0]);
}

int opt_password(DYNDNS_CONTEXT *ctx, char **a, int)
{
    return std::strlen(a[0]) > kMaxCredential ? RC_DYNDNS_BUFFER_TOO_SMALL_FIELD
                                               : put_text(ctx->password, sizeof ctx->password, a[0]);
}

int opt_alias(DYNDNS_CONTEXT *ctx, char **a, int)
{
    if (ctx->alias_count >= DYNDNS_MAX_ALIAS)
        return RC_DYNDNS_TOO_MANY_ALIASES;
    // The first comma splits host from hash. "home.example.org,abc" stores host "home.example.org"
    // and hash "abc", and a missing hash is stored as an empty string.
    const char *comma = std::strchr(a[0], ',');
    std::string host = comma ? std::string(a[0], static_cast<size_t>(comma - a[0])) : std::string(a[0]);
    if (host.empty())
        return RC_DYNDNS_INVALID_OPTION_VALUE;
    int i = ctx->alias_count;
    int rc = put_text(ctx->alias[i], sizeof ctx->alias[i], host.c_str());
    if (!rc)
        rc = put_text(ctx->alias_hash[i], sizeof ctx->alias_hash[i], comma ? comma + 1 : "");
    if (rc)
        return rc;
    // The count grows only after both parts fit, so a failed alias leaves its slot free for the
    // next one.
    ++ctx->alias_count;
    return 0;
}

// Each nested file is read one level deeper; read_input_file refuses depths above kMaxInputDepth,
// which ends loops of files naming each other.
int opt_input_file(DYNDNS_CONTEXT *ctx, char **a, int depth) { return read_input_file(ctx, a[0], depth + 1); }

int opt_ip_server_name(DYNDNS_CONTEXT *ctx, char **a, int)
{
    int rc = put_host_port(a[0], ctx->checkip_server, sizeof ctx->checkip_server, &ctx->checkip_port);
    // Takes two words: a[0] is NAME[:PORT] and a[1] is the request path, which is copied only when
    // the server part was accepted.
    return rc ? rc : put_text(ctx->checkip_path, sizeof ctx->checkip_path, a[1]);
}

int opt_dyndns_server_name(DYNDNS_CONTEXT *ctx, char **a, int)
{
    return put_host_port(a[0], ctx->update_server, sizeof ctx->update_server, &ctx->update_port);
}

int opt_dyndns_server_url(DYNDNS_CONTEXT *ctx, char **a, int)
{
    return put_text(ctx->update_path, sizeof ctx->update_path, a[0]);
}

int opt_dyndns_system(DYNDNS_CONTEXT *ctx, char **a, int)
{
    // Scans the system table up to the entry whose id is -1 and matches the key exactly.
    for (const DYNDNS_SYSTEM *s = get_dyndns_system_table(); s->id != -1; ++s)
        if (std::strcmp(s->key, a[0]) == 0)
        {
            ctx->system = s;
            return 0;
        }
    return RC_DYNDNS_INVALID_OPTION_VALUE;
}

int opt_proxy_server(DYNDNS_CONTEXT *ctx, char **a, int)
{
    return put_host_port(a[0], ctx->proxy_server, sizeof ctx->proxy_server, &ctx->proxy_port);
}

int opt_update_period(DYNDNS_CONTEXT *ctx, char **a, int)
{
    long ms;
    // Milliseconds are truncated to whole seconds and then clamped. 45500 gives 45 s, and 5000
    // gives 5 s, which becomes 30 s.
    if (!to_long(a[0], 0, 1000L * kMaxPeriodSec * 10, &ms))
        return RC_DYNDNS_INVALID_OPTION_VALUE;
    ctx->update_period_sec = clamp_period(ms / 1000);
    return 0;
}

int opt_update_period_sec(DYNDNS_CONTEXT *ctx, char **a, int)
{
    long sec;
    if (!to_long(a[0], 0, 1L << 30, &sec))
        return RC_DYNDNS_INVALID_OPTION_VALUE;
    ctx->update_period_sec = clamp_period(sec);
    return 0;
}

int opt_forced_update_period(DYNDNS_CONTEXT *ctx, char **a, int)
{
    long sec;
    if (!to_long(a[0], 0, 1L << 30, &sec))
        return RC_DYNDNS_INVALID_OPTION_VALUE;
    // Not clamped, unlike the update period; get_config_data divides it by the update period to
    // get forced_update_times.
    ctx->forced_update_period_sec = static_cast<int>(sec);
    return 0;
}

int opt_log_file(DYNDNS_CONTEXT *ctx, char **a, int) { return put_text(ctx->log_file, sizeof ctx->log_file, a[0]); }

int opt_background(DYNDNS_CONTEXT *ctx, char **, int)
{
    ctx->run_in_background = true;
    return 0;
}

int opt_verbose(DYNDNS_CONTEXT *ctx, char **a, int)
{
    long level;
    if (!to_long(a[0], 0, 100, &level))
        return RC_DYNDNS_INVALID_OPTION_VALUE;
    ctx->debug_level = static_cast<int>(level);
    return 0;
}

int opt_iterations(DYNDNS_CONTEXT *ctx, char **a, int)
{
    long n;
    if (!to_long(a[0], 0, 1L << 30, &n))
        return RC_DYNDNS_INVALID_OPTION_VALUE;
    ctx->total_iterations = static_cast<int>(n);
    return 0;
}

int opt_syslog(DYNDNS_CONTEXT *ctx, char **, int)
{
    ctx->syslog = true;
    return 0;
}

// "uid[:gid]"; without a group the user's own group (the uid when it has none).
int opt_change_persona(DYNDNS_CONTEXT *ctx, char **a, int)
{
    const char *colon = std::strchr(a[0], ':');
    std::string user = colon ? std::string(a[0], static_cast<size_t>(colon - a[0])) : std::string(a[0]);
    long uid, gid;
    if (!to_long(user.c_str(), 0, 65535 * 65536L, &uid) || (colon && !to_long(colon + 1, 0, 65535 * 65536L, &gid)))
        return RC_DYNDNS_INVALID_OPTION_VALUE;
    if (!colon)
    {
        struct passwd pw, *found = nullptr;
        char buf[1024];
        // With no group given, the group comes from the password entry of that uid. When no entry
        // is found, the uid itself is used, so "1000" gives 1000:1000 unless the entry names
        // another group.
        gid = getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) == 0 && found ? pw.pw_gid : uid;
    }
    ctx->uid = static_cast<int>(uid);
    ctx->gid = static_cast<int>(gid);
    // Only recorded here; dyn_dns_main switches user after opening the debug output and before
    // going to the background.
    ctx->change_persona = true;
    return 0;
}

int opt_version(DYNDNS_CONTEXT *ctx, char **, int)
{
    std::printf("dyndns_client %s\n", kVersion);
    ctx->abort = true;
    return 0;
}

// Searched linearly by exact name, so no prefixes are matched. Short forms share the handler of
// their long form, and print_help lists the entries in this order.
const DYNDNS_OPTION kOptions[] = {
    {"--help", 0, opt_help, "this page"},
    {"-h", 0, opt_help, "this page"},
    {"--username", 1, opt_username, "NAME: the service's user name (at most 50 characters)"},
    {"-u", 1, opt_username, "NAME: as --username"},
    {"--password", 1, opt_password, "TEXT: the service's password (at most 50 characters)"},
    {"-p", 1, opt_password, "TEXT: as --password"},
    {"--alias", 1, opt_alias, "HOST[,HASH]: a host name to update (at most 10)"},
    {"-a", 1, opt_alias, "HOST[,HASH]: as --alias"},
    {"--input_file", 1, opt_input_file, "PATH: read further options from a file"},
    {"--ip_server_name", 2, opt_ip_server_name, "NAME[:PORT] PATH: the check-IP server and its path"},
    {"--dyndns_server_name", 1, opt_dyndns_server_name, "NAME[:PORT]: the update server"},
    {"--dyndns_server_url", 1, opt_dyndns_server_url, "PATH: the update path"},
    {"--dyndns_system", 1, opt_dyndns_system, "KEY: the service (see below)"},
    {"--proxy_server", 1, opt_proxy_server, "NAME[:PORT]: an HTTP proxy for both servers"},
    {"--update_period", 1, opt_update_period, "MS: time between checks (30 s to 10 days)"},
    {"--update_period_sec", 1, opt_update_period_sec, "S: time between checks (30 s to 10 days)"},
    {"--forced_update_period", 1, opt_forced_update_period, "S: send an update at least this often"},
    {"--log_file", 1, opt_log_file, "PATH: debug output to this file"},
    {"--background", 0, opt_background, "run in the background"},
    {"--verbose", 1, opt_verbose, "LEVEL: debug output level"},
    {"--iterations", 1, opt_iterations, "N: stop after N successful passes (0: no limit)"},
    {"--syslog", 0, opt_syslog, "debug output to the system log"},
    {"--change_persona", 1, opt_change_persona, "UID[:GID]: run as this user and group"},
    {"--version", 0, opt_version, "print the version"},
};

void print_help()
{
    std::printf("dyndns_client: keeps dynamic-DNS host names pointing at this network's public address.\n"
                "usage: dyndns_client [OPTION ARGUMENT...]; without options they are read from %s\n\n",
                DYNDNS_DEFAULT_INPUT_FILE);
    for (const DYNDNS_OPTION &o : kOptions)
        std::printf("  %-24s %s\n", o.name, o.help);
    std::printf("\nservices (--dyndns_system):\n");
    for (const DYNDNS_SYSTEM *s = get_dyndns_system_table(); s->id != -1; ++s)
        std::printf("  %s\n", s->key);
}

int parse_words(DYNDNS_CONTEXT *ctx, int argc, char **argv, int depth)
{
    // Index 0 is the program name and is skipped; read_input_file inserts one so that file words
    // go through the same loop.
    for (int i = 1; i < argc;)
    {
        const DYNDNS_OPTION *opt = nullptr;
        for (const DYNDNS_OPTION &o : kOptions)
            if (std::strcmp(o.name, argv[i]) == 0)
                opt = &o;
        if (!opt)
        {
            std::fprintf(stderr, "dyndns_client: unknown option '%.64s'\n", argv[i]);
            return RC_CMD_PARSER_INVALID_OPTION;
        }
        // argc - i - 1 is the number of words left after the option. "--alias" given as the last
        // word has 0 left and fails here.
        if (argc - i - 1 < opt->arg_count)
        {
            std::fprintf(stderr, "dyndns_client: option %s needs %d argument(s)\n", opt->name, opt->arg_count);
            return RC_CMD_PARSER_INVALID_OPTION_ARGUMENT;
        }
        int rc = opt->handler(ctx, argv + i + 1, depth);
        if (rc)
        {
            std::fprintf(stderr, "dyndns_client: bad value for %s (error %d)\n", opt->name, rc);
            return rc;
        }
        // Skips the option and its arguments, so a value is never taken for an option name.
        i += 1 + opt->arg_count;
    }
    return 0;
}

int read_input_file(DYNDNS_CONTEXT *ctx, const char *path, int depth)
{
    if (depth > kMaxInputDepth)
    {
        std::fprintf(stderr, "dyndns_client: input files nested deeper than %d\n", kMaxInputDepth);
        return RC_DYNDNS_INVALID_OPTION_VALUE;
    }
    FILE *f = std::fopen(path, "r");
    if (!f)
    {
        std::fprintf(stderr, "dyndns_client: cannot open input file %.200s: %s\n", path, std::strerror(errno));
        return RC_FILE_IO_OPEN_ERROR;
    }
    std::string text;
    char chunk[4096];
    size_t n;
    // Reading stops once more than kMaxInputFile bytes are held. The size check after the loop
    // then turns such a file into a read error instead of parsing a cut-off text.
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0 && static_cast<long>(text.size()) <= kMaxInputFile)
        text.append(chunk, n);
    bool bad = std::ferror(f) || static_cast<long>(text.size()) > kMaxInputFile;
    std::fclose(f);
    if (bad)
    {
        std::fprintf(stderr, "dyndns_client: cannot read input file %.200s\n", path);
        return RC_FILE_IO_READ_ERROR;
    }
    std::vector<std::string> words;
    // Splits the text into option words. A failure here can only be a line that is too long, which
    // is what the message reports.
    int rc = dyn_dns_split_input(text.data(), text.size(), &words);
    if (rc)
    {
        std::fprintf(stderr, "dyndns_client: a line of %.200s is longer than %zu characters\n", path,
                     DYNDNS_INPUT_LINE_MAX);
        return rc;
    }
    std::vector<char *> argv;
    // argv entries must be non-const char*. static keeps the name alive, and the word pointers
    // stay valid because words outlives parse_words.
    static char program[] = "dyndns_client";
    argv.push_back(program);
    for (std::string &w : words)
        argv.push_back(w.data());
    return parse_words(ctx, static_cast<int>(argv.size()), argv.data(), depth);
}

// ---- debug output -------------------------------------------------------------------------
FILE *g_log = nullptr;
// g_syslog, g_log and g_level are set once by dyn_dns_main after the options are parsed and read
// by every debug call.
bool g_syslog = false;
int g_level = 0;

// Debug output of the given level (0 is always written); never credentials.
void debug(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void debug(int level, const char *fmt, ...)
{
    // A message is written only when its level is at most the configured one; level 0 passes at
    // any setting.
    if (level > g_level)
        return;
    va_list ap;
    va_start(ap, fmt);
    if (g_syslog)
        vsyslog(level == 0 ? LOG_NOTICE : LOG_DEBUG, fmt, ap);
    else
    {
        FILE *out = g_log ? g_log : stdout;
        std::vfprintf(out, fmt, ap);
        std::fputc('\n', out);
        // Flushed per message so the file keeps each line even if the process is stopped by a
        // signal or runs detached.
        std::fflush(out);
    }
    va_end(ap);
}

// ---- stop signals -------------------------------------------------------------------------
std::atomic<bool> g_run{true};
// Lets the signal handler reach the running context. It is set before the handlers are installed
// and cleared after the passes.
DYNDNS_CONTEXT *volatile g_registered = nullptr;

extern "C" void on_stop_signal(int)
{
    // Sets both the global flag and the context's cmd, so stop_requested sees a stop through
    // either path.
    g_run.store(false);
    if (g_registered)
        g_registered->cmd = 1;
}

bool stop_requested(const DYNDNS_CONTEXT *ctx) { return !g_run.load() || ctx->cmd == 1; }

void install_stop_signals()
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: a sleep ends at once
    // Each of these five signals ends the run; none of them terminates the process directly once
    // installed.
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGALRM, SIGTERM})
        sigaction(sig, &sa, nullptr);
}

int change_persona(const DYNDNS_CONTEXT *ctx)
{
    // Supplementary groups go first (only root has any to drop).
    if (geteuid() == 0 && setgroups(0, nullptr) != 0)
        return RC_OS_CHANGE_PERSONA_FAILURE;
    // setgid has to come before setuid, because after giving up root the process could no longer
    // change its group.
    if (setgid(static_cast<gid_t>(ctx->gid)) != 0 || setuid(static_cast<uid_t>(ctx->uid)) != 0)
        return RC_OS_CHANGE_PERSONA_FAILURE;
    return 0;
}

// Sleeps the update period in command-check steps, leaving on a stop.
void wait_period(const DYNDNS_CONTEXT *ctx)
{
    // A non-positive check period falls back to 1 s. With a 120 s period and a 10 s step there are
    // at most 12 sleeps, and a stop is checked before each one.
    int step = ctx->cmd_check_period > 0 ? ctx->cmd_check_period : 1;
    for (int waited = 0; waited < ctx->update_period_sec && !stop_requested(ctx); waited += step)
    {
        // Caps the millisecond count so that step * 1000 cannot overflow int.
        os_sleep_ms(step > INT_MAX / 1000 ? INT_MAX : step * 1000);
    }
}

int run_passes(DYNDNS_CONTEXT *ctx)
{
    int rc = 0, updates = 0;
    while (!stop_requested(ctx))
    {
        // Re-initialised at the start of every pass, so each pass starts from a fresh connection
        // setup.
        dyn_dns_init(ctx);
        const char *name = nullptr;
        int port = 0;
        // The name may stay null, and an empty string is printed then.
        http_client_get_remote_name(&ctx->checkip_client, &name);
        http_client_get_port(&ctx->checkip_client, &port);
        debug(2, "checking the address at %s:%d", name ? name : "", port);
        rc = dyn_dns_check_my_ip(ctx);
        if (!rc)
        {
            debug(1, "address %s%s", ctx->my_ip, ctx->ip_changed ? " (changed)" : "");
            rc = dyn_dns_update_ip(ctx);
        }
        if (!rc)
        {
            ++updates;
            ++ctx->times_since_last_update;
            debug(1, "pass %d done", updates);
        }
        else
            debug(0, "pass failed (error %d)", rc);
        // RC_DYNDNS_RSP_NOTOK ends the loop at once; other failures are retried after the normal
        // wait.
        if (rc == RC_DYNDNS_RSP_NOTOK)
            break;
        // total_iterations of 0 means no limit. With 3, the loop ends after the third successful
        // pass, and failed passes do not count.
        if (ctx->total_iterations && updates >= ctx->total_iterations)
            break;
        wait_period(ctx);
    }
    if (stop_requested(ctx))
        debug(1, "stop requested");
    // Returns the code of the last pass, so a stop after a failed pass still reports that failure.
    return rc;
}
} // namespace

int get_default_config_data(DYNDNS_CONTEXT *ctx)
{
    // The system table entry with id 3 is the default service; without such an entry configuration
    // fails.
    ctx->system = get_dns_system_by_id(3);
    if (!ctx->system)
        return RC_DYNDNS_INVALID_DNS_SYSTEM_DEFAULT;
    ctx->update_period_sec = 120;
    // 2592000 s is 30 days.
    ctx->forced_update_period_sec = 2592000;
    return 0;
}

int get_cmd_parse_data(DYNDNS_CONTEXT *ctx, int argc, char **argv) { return parse_words(ctx, argc, argv, 0); }

int dyn_dns_read_input_file(DYNDNS_CONTEXT *ctx, const char *path) { return read_input_file(ctx, path, 0); }

// Splits input-file text into words. Spaces, tabs, CR and NUL separate words, '#' starts a comment
// to the end of the line, and a backslash takes the next character literally. The first word of
// each line gets "--" when it lacks a leading '-', so the line "username bob" yields "--username",
// "bob". A line longer than DYNDNS_INPUT_LINE_MAX characters, comment text included, fails with
// RC_FILE_IO_OUT_OF_BUFFER.
int dyn_dns_split_input(const char *text, size_t length, std::vector<std::string> *words)
{
    size_t line_len = 0;
    bool comment = false, first = true, in_word = false, escape = false;
    std::string word;
    auto end_word = [&] {
        if (in_word)
        {
            // in_word is only set after a character was added, so word[0] exists here.
            if (first && word[0] != '-')
                word.insert(0, "--");
            words->push_back(word);
            word.clear();
            first = false;
        }
        in_word = false;
    };
    for (size_t i = 0; i < length; ++i)
    {
        char c = text[i];
        if (c == '\n')
        {
            // A newline ends the word, the comment and any pending escape, so a backslash at the
            // end of a line is dropped.
            end_word();
            line_len = 0;
            comment = escape = false;
            first = true;
            continue;
        }
        if (++line_len > DYNDNS_INPUT_LINE_MAX)
            return RC_FILE_IO_OUT_OF_BUFFER;
        if (comment)
            continue;
        if (escape)
        {
            escape = false;
            if (c != '\0')
            {
                word += c;
                in_word = true;
            }
            continue;
        }
        if (c == '\\')
            escape = true;
        else if (c == '#')
        {
            end_word();
            comment = true;
        }
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\0')
            end_word();
        else
        {
            word += c;
            in_word = true;
        }
    }
    end_word();
    return 0;
}

int get_config_data(DYNDNS_CONTEXT *ctx, int argc, char **argv)
{
    // Without arguments the options come only from the default input file; with arguments that
    // file is not read.
    int rc = argc <= 1 ? read_input_file(ctx, DEV_Path(DYNDNS_DEFAULT_INPUT_FILE).c_str(), 0)
                       : get_cmd_parse_data(ctx, argc, argv);
    if (rc || ctx->abort)
        return rc;
    const DYNDNS_SYSTEM *sys = ctx->system;
    // Fields left empty by the options are filled from the chosen service's entry. The check-IP
    // path is copied only together with its server.
    if (!ctx->update_server[0] && sys->update_server)
        put_text(ctx->update_server, sizeof ctx->update_server, sys->update_server);
    if (!ctx->update_path[0] && sys->update_path)
        put_text(ctx->update_path, sizeof ctx->update_path, sys->update_path);
    if (!ctx->checkip_server[0] && sys->checkip_server)
    {
        put_text(ctx->checkip_server, sizeof ctx->checkip_server, sys->checkip_server);
        put_text(ctx->checkip_path, sizeof ctx->checkip_path, sys->checkip_path);
    }
    if (ctx->update_port == 0)
        ctx->update_port = 80;
    if (ctx->checkip_port == 0)
        ctx->checkip_port = 80;
    if (!ctx->update_server[0] || !ctx->checkip_server[0] || ctx->alias_count == 0)
    {
        std::fprintf(stderr, "dyndns_client: the update server, the check-IP server and a host name are needed\n");
        return RC_DYNDNS_INVALID_OR_MISSING_PARAMETERS;
    }
    // Number of update periods per forced period. The defaults give 2592000 / 120 = 21600.
    ctx->forced_update_times = ctx->forced_update_period_sec / (ctx->update_period_sec > 0 ? ctx->update_period_sec : 1);
    return 0;
}

int dyn_dns_main(int argc, char **argv)
{
    // Reset so that a second call in the same process is not ended by a stop from the first.
    g_run.store(true);
    DYNDNS_CONTEXT *ctx = nullptr;
    int rc = dyn_dns_construct(&ctx);
    if (rc)
        return rc;
    rc = get_default_config_data(ctx);
    if (!rc)
        rc = get_config_data(ctx, argc, argv);
    if (rc || ctx->abort)
    {
        dyn_dns_destruct(ctx);
        return rc;
    }
    // The debug globals are set only after parsing, so messages before this point go to stderr and
    // not through debug.
    g_level = ctx->debug_level;
    if (ctx->syslog)
    {
        openlog("dyndns_client", LOG_PID, LOG_DAEMON);
        g_syslog = true;
    }
    else if (ctx->log_file[0])
    {
        g_log = std::fopen(ctx->log_file, "a");
        if (!g_log)
        {
            std::fprintf(stderr, "dyndns_client: cannot open log file %.200s: %s\n", ctx->log_file, std::strerror(errno));
            dyn_dns_destruct(ctx);
            return RC_FILE_IO_OPEN_ERROR;
        }
    }
    dyn_dns_print_hello();
    if (ctx->change_persona)
    {
        rc = change_persona(ctx);
        if (rc)
        {
            debug(0, "cannot run as %d:%d: %s", ctx->uid, ctx->gid, std::strerror(errno));
            std::fprintf(stderr, "dyndns_client: cannot run as %d:%d: %s\n", ctx->uid, ctx->gid, std::strerror(errno));
        }
        else
            debug(1, "running as uid %d gid %d", static_cast<int>(getuid()), static_cast<int>(getgid()));
    }
    // A persona failure leaves rc set, which skips the background start and all passes.
    if (!rc && ctx->run_in_background)
    {
        // Flushes all streams before fork, so buffered output is not written by both processes.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0)
        {
            std::fprintf(stderr, "dyndns_client: cannot start in the background: %s\n", std::strerror(errno));
            rc = RC_OS_FORK_FAILURE;
        }
        else if (pid > 0)
        {
            // The parent prints the child's pid and returns 0, leaving the passes to the child.
            std::printf("pid %d\n", static_cast<int>(pid));
            std::fflush(stdout);
            if (g_log)
                std::fclose(g_log);
            dyn_dns_destruct(ctx);
            return 0;
        }
        else
        {
            // The child starts a new session so that it is detached from the controlling terminal.
            setsid();
            int null = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (null >= 0)
            {
                // Standard output stays only while debug output goes there.
                dup2(null, STDIN_FILENO);
                if (g_log || g_syslog)
                {
                    dup2(null, STDOUT_FILENO);
                    dup2(null, STDERR_FILENO);
                }
                close(null);
            }
        }
    }
    if (!rc)
    {
        // The client layers get the same stop flag that the signal handler clears.
        ctx->run = &g_run;
        g_registered = ctx;
        install_stop_signals();
        rc = dyn_dns_init(ctx);
        if (!rc)
            rc = get_encoded_user_passwd(ctx);
        if (!rc)
            rc = run_passes(ctx);
        // Cleared before the context is destroyed, so a later signal does not write into freed
        // memory.
        g_registered = nullptr;
    }
    if (g_log)
    {
        std::fclose(g_log);
        g_log = nullptr;
    }
    if (g_syslog)
        closelog();
    dyn_dns_destruct(ctx);
    return rc;
}
