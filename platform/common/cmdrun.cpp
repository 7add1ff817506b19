#include "cmdrun.h"

#include "devroot.h"
#include "qx_log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
std::mutex g_lock; // log file, emulation table and boot environment
std::map<std::string, CmdHandler> g_emul;
int g_execute = -1; // -1: not decided yet (read the environment)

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

int exec_real(const CmdArgs &argv, std::string *out)
{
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
        std::vector<char *> args;
        for (auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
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
    if (execute)
        return exec_real(argv, out);
    return 0;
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
