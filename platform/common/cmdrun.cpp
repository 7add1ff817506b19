#include "cmdrun.h"

#include "devroot.h"
#include "qx_log.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{
std::mutex g_lock; // log file, emulation table and boot environment
std::map<std::string, CmdHandler> g_emul;
int g_execute = -1; // -1: not decided yet (read the environment)
bool g_own_uts = false; // the runner made a UTS namespace of its own (host-name changes stay in it)

constexpr const char *kLog = "/var/log/commands.log";
constexpr const char *kBootEnv = "/boot/env";

std::string program_name(const std::string &arg0)
{
    auto pos = arg0.rfind('/');
    return pos == std::string::npos ? arg0 : arg0.substr(pos + 1);
}

// Boot environment file access (caller holds g_lock).
std::map<std::string, std::string> benv_load()
{
    std::map<std::string, std::string> env;
    std::ifstream in(DEV_Path(kBootEnv));
    std::string line;
    while (std::getline(in, line))
    {
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

int benv_store(const std::map<std::string, std::string> &env)
{
    DEV_MakeDirs("/boot");
    std::string path = DEV_Path(kBootEnv);
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        if (!out)
            return -1;
        for (auto &[k, v] : env)
            out << k << '=' << v << '\n';
        if (!out.flush())
            return -1;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : -1;
}

bool valid_env_name(const std::string &n)
{
    if (n.empty())
        return false;
    for (char c : n)
        if (c == '=' || c == '\n' || c == '\r' || static_cast<unsigned char>(c) <= ' ')
            return false;
    return true;
}

int emulate_printenv(const CmdArgs &argv, std::string *out)
{
    auto env = benv_load();
    std::string text;
    int rc = 0;
    if (argv.size() == 1)
    {
        for (auto &[k, v] : env)
            text += k + "=" + v + "\n";
    }
    else
    {
        size_t i = 1;
        bool bare = false;
        if (argv[1] == "-n")
        {
            bare = true;
            i = 2;
        }
        for (; i < argv.size(); ++i)
        {
            auto it = env.find(argv[i]);
            if (it == env.end())
            {
                std::fprintf(stderr, "## Error: \"%s\" not defined\n", argv[i].c_str());
                rc = 1;
                continue;
            }
            text += bare ? it->second + "\n" : it->first + "=" + it->second + "\n";
        }
    }
    if (out)
        *out = text;
    return rc;
}

int emulate_setenv(const CmdArgs &argv)
{
    if (argv.size() < 2 || !valid_env_name(argv[1]))
        return 1;
    std::string value;
    for (size_t i = 2; i < argv.size(); ++i)
    {
        if (i > 2)
            value += ' ';
        value += argv[i];
    }
    if (value.find_first_of("\r\n") != std::string::npos)
        return 1;
    auto env = benv_load();
    if (value.empty())
        env.erase(argv[1]);
    else
        env[argv[1]] = value;
    return benv_store(env) == 0 ? 0 : 1;
}

void append_log(const CmdArgs &argv)
{
    DEV_MakeDirs("/var/log");
    FILE *f = DEV_fopen(kLog, "a");
    if (!f)
        return;
    std::string line = CMD_Format(argv);
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
}

// Every command the runner executes carries this entry in its environment, and
// so does whatever it leaves running in the background (udhcpc -b, dropbear
// go to the background under new process ids): it tells the processes this
// runner started from every other process of the machine.
constexpr const char *kMarkName = "IPCAM_CMD_RUNNER=";

const std::string &runner_mark()
{
    static const std::string mark = [] {
        unsigned long long words[2] = {};
        if (::getrandom(words, sizeof words, 0) != static_cast<ssize_t>(sizeof words))
        {
            // No random source: the process id and the start instant still tell runners apart.
            words[0] = static_cast<unsigned long long>(::getpid());
            words[1] = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        char text[40];
        std::snprintf(text, sizeof text, "%016llx%016llx", words[0], words[1]);
        return std::string(kMarkName) + text;
    }();
    return mark;
}

// The environment of a command: ours with the runner's mark (an inherited mark of
// another runner replaced).
std::vector<std::string> command_environment()
{
    std::vector<std::string> env;
    const size_t n = std::strlen(kMarkName);
    for (char **e = environ; e && *e; ++e)
        if (std::strncmp(*e, kMarkName, n) != 0)
            env.emplace_back(*e);
    env.push_back(runner_mark());
    return env;
}

int exec_real(const CmdArgs &argv, std::string *out)
{
    // Built before fork: the child of a threaded process only calls exec.
    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env = command_environment();
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipefd[2] = {-1, -1};
    if (out && ::pipe2(pipefd, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = ::fork();
    if (pid < 0)
    {
        if (out)
        {
            ::close(pipefd[0]);
            ::close(pipefd[1]);
        }
        return -1;
    }
    if (pid == 0)
    {
        if (out)
            ::dup2(pipefd[1], 1);
        ::execvpe(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (out)
    {
        ::close(pipefd[1]);
        out->clear();
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                out->append(buf, static_cast<size_t>(n));
        ::close(pipefd[0]);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
    return -1;
}

// A /proc file of a process, at most limit bytes; empty when it cannot be read.
std::string proc_file(long pid, const char *name, size_t limit)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/%s", pid, name);
    std::string text;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[4096];
    ssize_t n;
    while (text.size() < limit && ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            text.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

bool carries_mark(long pid)
{
    const std::string env = proc_file(pid, "environ", 1 << 20);
    const std::string &mark = runner_mark();
    for (size_t pos = 0; pos < env.size();)
    {
        size_t end = env.find('\0', pos);
        if (end == std::string::npos)
            end = env.size();
        if (env.compare(pos, end - pos, mark) == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

// Matched as killall does: the kernel keeps 15 characters of a program's name;
// a longer name is compared with the first argument too.
bool has_name(long pid, const std::string &name)
{
    std::string comm = proc_file(pid, "comm", 64);
    if (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    if (name.size() <= 15)
        return comm == name;
    if (comm != name.substr(0, 15))
        return false;
    std::string cmdline = proc_file(pid, "cmdline", 4096);
    return program_name(cmdline.substr(0, cmdline.find('\0'))) == name;
}

// killall NAME... in execute mode: SIGTERM to the processes of those names that
// this runner started (they carry its mark), never to any other process of the
// machine; waits up to two seconds for them to end, so that what comes next
// (a new DHCP client, a new SSH server on the same port) does not meet them.
// 0 when one was signalled, 1 when none was found, as killall.
int stop_started(const CmdArgs &argv)
{
    std::vector<std::string> names;
    for (size_t i = 1; i < argv.size(); ++i)
    {
        if (argv[i].empty() || argv[i][0] == '-')
        {
            std::fprintf(stderr, "killall: option '%s' is not carried out by the command runner\n", argv[i].c_str());
            return 1;
        }
        names.push_back(program_name(argv[i]));
    }
    std::vector<int> ended; // descriptors of the processes signalled
    if (DIR *d = ::opendir("/proc"))
    {
        while (dirent *e = ::readdir(d))
        {
            char *end = nullptr;
            long pid = std::strtol(e->d_name, &end, 10);
            if (pid <= 0 || *end != '\0' || pid == ::getpid())
                continue;
            // Held by a descriptor before it is looked at: the signal can only
            // reach the process examined, never one that took over its id.
            int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
            if (fd < 0)
                continue;
            bool match = false;
            for (auto &n : names)
                match = match || has_name(pid, n);
            if (match && carries_mark(pid) && ::syscall(SYS_pidfd_send_signal, fd, SIGTERM, nullptr, 0) == 0)
                ended.push_back(fd);
            else
                ::close(fd);
        }
        ::closedir(d);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int fd : ended)
    {
        pollfd p{fd, POLLIN, 0};
        for (;;)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != -1 || errno != EINTR)
                break;
        }
        ::close(fd);
    }
    if (ended.empty())
    {
        for (auto &n : names)
            std::fprintf(stderr, "%s: no process found\n", n.c_str());
        return 1;
    }
    return 0;
}

int thread_count()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return -1;
}

// Execute mode makes the runner a UTS namespace of its own, while the process
// has one thread (namespaces belong to threads; every thread started later
// shares it): the host-name command then names that namespace, never the
// machine. Without the right to make one, host-name commands are recorded only.
void own_uts_namespace()
{
    if (!g_own_uts && thread_count() == 1)
        g_own_uts = ::unshare(CLONE_NEWUTS) == 0;
}

// Execute mode asked for by the environment is taken before main, while the
// process is sure to have one thread.
[[maybe_unused]] const bool g_execute_from_environment = [] {
    const char *e = std::getenv("IPCAM_CMD_EXEC");
    g_execute = (e && std::strcmp(e, "1") == 0) ? 1 : 0;
    if (g_execute == 1)
        own_uts_namespace();
    return g_execute == 1;
}();
} // namespace

std::string CMD_Format(const CmdArgs &argv)
{
    std::string s = "[";
    for (size_t i = 0; i < argv.size(); ++i)
    {
        if (i)
            s += ',';
        s += '"';
        for (unsigned char c : argv[i])
        {
            switch (c)
            {
            case '"': s += "\\\""; break;
            case '\\': s += "\\\\"; break;
            case '\n': s += "\\n"; break;
            case '\r': s += "\\r"; break;
            case '\t': s += "\\t"; break;
            default:
                if (c < 0x20)
                {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", c);
                    s += esc;
                }
                else
                    s += static_cast<char>(c);
            }
        }
        s += '"';
    }
    s += ']';
    return s;
}

bool CMD_Parse(const std::string &line, CmdArgs &argv)
{
    argv.clear();
    size_t i = 0, n = line.size();
    if (n < 2 || line[0] != '[')
        return false;
    i = 1;
    if (line[i] == ']')
        return i + 1 == n;
    while (i < n)
    {
        if (line[i] != '"')
            return false;
        ++i;
        std::string a;
        while (i < n && line[i] != '"')
        {
            if (line[i] == '\\')
            {
                if (++i >= n)
                    return false;
                switch (line[i])
                {
                case 'n': a += '\n'; break;
                case 'r': a += '\r'; break;
                case 't': a += '\t'; break;
                case 'u':
                    if (i + 4 >= n)
                        return false;
                    a += static_cast<char>(std::strtol(line.substr(i + 1, 4).c_str(), nullptr, 16));
                    i += 4;
                    break;
                default: a += line[i];
                }
                ++i;
            }
            else
                a += line[i++];
        }
        if (i >= n)
            return false;
        ++i; // closing quote
        argv.push_back(std::move(a));
        if (i < n && line[i] == ',')
        {
            ++i;
            continue;
        }
        if (i < n && line[i] == ']')
            return i + 1 == n;
        return false;
    }
    return false;
}

const char *CMD_LogPath() { return kLog; }

void CMD_SetExecute(bool on)
{
    std::lock_guard lk(g_lock);
    g_execute = on ? 1 : 0;
    if (on)
        own_uts_namespace();
}

bool CMD_Execute()
{
    std::lock_guard lk(g_lock);
    if (g_execute < 0)
    {
        const char *e = std::getenv("IPCAM_CMD_EXEC");
        g_execute = (e && std::strcmp(e, "1") == 0) ? 1 : 0;
    }
    return g_execute == 1;
}

void CMD_SetEmulation(const std::string &program, CmdHandler handler)
{
    std::lock_guard lk(g_lock);
    g_emul[program] = std::move(handler);
}

void CMD_ClearEmulation(const std::string &program)
{
    std::lock_guard lk(g_lock);
    g_emul.erase(program);
}

int CMD_Run(const CmdArgs &argv, std::string *out)
{
    if (out)
        out->clear();
    if (argv.empty() || argv[0].empty())
        return -1;
    bool execute = CMD_Execute();
    std::string prog = program_name(argv[0]);
    CmdHandler handler;
    {
        std::lock_guard lk(g_lock);
        append_log(argv);
        if (prog == "fw_printenv")
            return emulate_printenv(argv, out);
        if (prog == "fw_setenv")
            return emulate_setenv(argv);
        auto it = g_emul.find(prog);
        if (it != g_emul.end())
            handler = it->second;
    }
    if (prog == "sync")
    {
        // Our own saves fsync their files; flushing the whole host is only
        // done where shell actions are carried out for real.
        if (execute)
            ::sync();
        return 0;
    }
    if (handler)
        return handler(argv, out);
    if (!execute)
        return 0;
    // A network namespace shares the machine's processes and host name: these
    // two reach only what belongs to the runner.
    if (prog == "killall")
        return stop_started(argv);
    if (prog == "hostname")
    {
        bool own;
        {
            std::lock_guard lk(g_lock);
            own = g_own_uts;
        }
        if (!own)
            return 0; // recorded only
    }
    return exec_real(argv, out);
}

bool BENV_Get(const std::string &name, std::string &value)
{
    std::lock_guard lk(g_lock);
    auto env = benv_load();
    auto it = env.find(name);
    if (it == env.end())
        return false;
    value = it->second;
    return true;
}

int BENV_Set(const std::string &name, const std::string &value)
{
    if (!valid_env_name(name) || value.find_first_of("\r\n") != std::string::npos)
        return -1;
    std::lock_guard lk(g_lock);
    auto env = benv_load();
    if (value.empty())
        env.erase(name);
    else
        env[name] = value;
    return benv_store(env);
}
