// An aiosmtpd server on 127.0.0.1 for the e-mail tests (tests/fixtures/email/smtp_sink.py).
#pragma once
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string.
inline std::string SinkReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Only tests that the path exists; WaitMessage and Count poll with it for each message's "done"
// marker file.
inline bool SinkFileExists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Runs a command line through the shell and returns its exit status.
inline int SinkShell(const std::string &cmd)
{
    // std::system returns a wait status, not an exit code; a shell that ended by a signal or could
    // not be started maps to -1.
    int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Runs smtp_sink.py as a child process that stores messages in a fresh temporary folder. The
// constructor blocks until the child prints its port on stdout. The destructor closes the child's
// stdin, waits for it, and removes the folder. Messages are read back through Path, Read,
// WaitMessage and Count, which look in numbered subfolders.
class SmtpSink
{
  public:
    // extra: further arguments of smtp_sink.py (--auth USER:PASS, --tls CERT KEY).
    explicit SmtpSink(std::vector<std::string> extra = {})
    {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array; dir
        // copies the result before tmpl goes out of scope.
        char tmpl[] = "/tmp/ipcam-smtp-XXXXXX";
        dir = mkdtemp(tmpl);
        // Without IPCAM_FIXTURES the script path is relative, so it resolves against the current
        // working directory.
        const char *fx = std::getenv("IPCAM_FIXTURES");
        std::string script = std::string(fx ? fx : "tests/fixtures") + "/email/smtp_sink.py";
        int in[2], out[2];
        // If either pipe fails, the constructor returns with pid -1 and port 0, so the destructor
        // neither waits for a child nor kills one.
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0)
        {
            // The child takes the pipes as stdin and stdout and closes its copies of the parent's
            // ends, so its stdin reaches end of file once the parent closes stdin_fd.
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            // args keeps the strings alive across execv, whose argv needs non-const char pointers:
            // interpreter, script, folder, then extra.
            std::vector<std::string> args = {"/usr/bin/python3", script, dir};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only if execv fails; _exit skips the atexit handlers and stdio flushing
            // inherited from the parent.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_fd = in[1];
        // Reads the first integer the child prints; if the child dies before printing one, port
        // becomes 0. fclose also closes out[0].
        FILE *f = fdopen(out[0], "r");
        if (f && std::fscanf(f, "%d", &port) != 1)
            port = 0;
        if (f)
            std::fclose(f);
    }
    ~SmtpSink()
    {
        // Closing stdin is the only signal sent before the wait: the loop polls 50 times at 100
        // ms, about five seconds, then SIGKILL and a blocking waitpid reap the child.
        if (stdin_fd >= 0)
            close(stdin_fd);
        if (pid > 0)
        {
            int st;
            for (int i = 0; i < 50 && waitpid(pid, &st, WNOHANG) == 0; i++)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (waitpid(pid, &st, WNOHANG) == 0)
            {
                kill(pid, SIGKILL);
                waitpid(pid, &st, 0);
            }
        }
        SinkShell("rm -rf '" + dir + "'");
    }
    // Folder of message n once it is complete (waits up to timeout_s).
    bool WaitMessage(int n, int timeout_s = 15) const
    {
        // timeout_s × 20 polls of 50 ms make up timeout_s seconds; for example, 15 gives 300
        // polls.
        for (int i = 0; i < timeout_s * 20; i++)
        {
            if (SinkFileExists(Path(n, "done")))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Message n, counted from 0, keeps its files under dir/n/.
    std::string Path(int n, const char *name) const
    {
        return dir + "/" + std::to_string(n) + "/" + name;
    }
    std::string Read(int n, const char *name) const
    {
        return SinkReadFile(Path(n, name));
    }
    // Counts the unbroken run of complete messages 0, 1, 2 …; the first number without a "done"
    // marker ends the count.
    int Count() const
    {
        int n = 0;
        while (SinkFileExists(Path(n, "done")))
            n++;
        return n;
    }

    std::string dir;
    // Stays 0 when no port was read from the child.
    int port = 0;
    pid_t pid = -1;
    int stdin_fd = -1;
};

// A test CA and a server certificate for "localhost" made with the openssl CLI.
struct TestCA
{
    std::string dir;
    // Makes a self-signed CA, then a key and request for localhost signed by it with a
    // subjectAltName, leaving ca.pem, server.pem and server.key in dir. The steps are joined with
    // &&, so ok is true only if every one succeeds.
    TestCA()
    {
        char tmpl[] = "/tmp/ipcam-ca-XXXXXX";
        dir = mkdtemp(tmpl);
        std::string d = "'" + dir + "'";
        std::string cmd =
            "cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA'"
            " 2>/dev/null"
            " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost'"
            " 2>/dev/null"
            " && printf 'subjectAltName=DNS:localhost\\n' > ext.cnf"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
            " -days 2 -extfile ext.cnf 2>/dev/null";
        ok = SinkShell(cmd) == 0;
    }
    ~TestCA()
    {
        SinkShell("rm -rf '" + dir + "'");
    }
    bool ok = false;
};
