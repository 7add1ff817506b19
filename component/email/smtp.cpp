// SMTP client (QX_EML_*): one mail at a time in the whole process.
#include "smtp.h"

#include "evt_external.h"
#include "qx_log.h"
#include "sysclock.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#ifndef IPCAM_SMTP_CLIENT_NAME
// The client name sent after EHLO; a build can define IPCAM_SMTP_CLIENT_NAME to replace this
// default.
#define IPCAM_SMTP_CLIENT_NAME "ipcamera"
#endif

namespace
{
// Taken by QX_EML_SendMail for the whole send, network waits included, so a second caller blocks
// until the first mail has finished or failed.
std::mutex gEmlLock; // at most one mail in progress
// Limit for the non-blocking connect to finish, in milliseconds.
constexpr int kConnectTimeoutMs = 4000;
// Limit for each write wait and for a whole server reply, in milliseconds.
constexpr int kIoTimeoutMs = 10000;
// Bytes of one reply, its complete lines and any unread rest counted together; a longer reply
// makes ReadReply fail.
constexpr size_t kMaxReply = 8192;    // a whole (multi-line) reply
// Recipients longer than this are refused before any connection is opened.
constexpr size_t kMaxAddress = 63;    // one recipient address

// True for a CR or an LF anywhere in s; null counts as none.
bool HasLineBreak(const char *s)
{
    return s && std::strpbrk(s, "\r\n") != nullptr;
}

// Bytes below 0x20 (tab included) and DEL count as control; bytes of 0x80 and above pass, so UTF-8
// text is allowed.
bool HasControl(const char *s)
{
    if (!s)
        return false;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p)
        if (*p < 0x20 || *p == 0x7f)
            return true;
    return false;
}

// The buffer holds 4 characters per started group of 3 bytes plus one for a terminator, then
// shrinks to the count encode64 reports; for len 5 that is 4*2+1 = 9 bytes.
std::string Base64(const unsigned char *data, size_t len)
{
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int needed = 0;
    encode64(data, (unsigned)len, out.data(), (unsigned)out.size(), &needed);
    out.resize((size_t)needed);
    return out;
}

// The address between '<' and '>' when the text has '<', else the whole text.
std::string SenderAddress(const char *sender)
{
    // With no '>' after the '<', the address runs to the end of the text: "Cam <a@b" gives "a@b".
    std::string_view s(sender);
    auto lt = s.find('<');
    if (lt == std::string_view::npos)
        return std::string(s);
    auto gt = s.find('>', lt + 1);
    return std::string(s.substr(lt + 1, gt == std::string_view::npos ? std::string_view::npos : gt - lt - 1));
}

// Splits on ';', ',' and spaces and drops empty pieces: "a@x; b@y,," gives ["a@x", "b@y"].
std::vector<std::string> SplitRecipients(const char *recipients)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = recipients; ; ++p)
    {
        if (*p == '\0' || *p == ';' || *p == ',' || *p == ' ')
        {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
            if (*p == '\0')
                break;
        }
        else
            cur.push_back(*p);
    }
    return out;
}

// One connection to the server, plain or TLS, with time limits on every wait.
class Connection
{
  public:
    // Shutdown and free run in reverse order of creation: the TLS session, its context, then the
    // socket.
    ~Connection()
    {
        if (ssl_)
        {
            SSL_shutdown(ssl_);
            SSL_free(ssl_);
        }
        if (ctx_)
            SSL_CTX_free(ctx_);
        if (fd_ >= 0)
            close(fd_);
    }

    // Only IPv4 is looked up, and only the first address returned is tried.
    bool Connect(const char *server, int port)
    {
        struct addrinfo hints{}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(server, nullptr, &hints, &res) != 0 || !res)
        {
            std::printf("gethostbyname error\n");
            return false;
        }
        struct sockaddr_in addr;
        std::memcpy(&addr, res->ai_addr, sizeof addr);
        freeaddrinfo(res);
        addr.sin_port = htons((uint16_t)port);
        // The port from the caller replaces whatever the lookup result held, as getaddrinfo got no
        // service name.
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
        // A non-blocking connect usually returns EINPROGRESS; the result is then known only after
        // the socket becomes writable.
        if (connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 && errno != EINPROGRESS)
        {
            std::printf("connect failure\n");
            return false;
        }
        if (!Wait(POLLOUT, kConnectTimeoutMs))
        {
            std::printf("connect failure\n");
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Writability alone does not mean success: SO_ERROR holds the outcome of the pending
        // connect, for example a refused connection.
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0)
        {
            std::printf("connect failure\n");
            return false;
        }
        // The socket stays non-blocking: every read and write below waits with poll.
        return true;
    }

    // TLS at once on the new connection; the certificate must chain to the
    // trusted certificates and name the configured server.
    bool StartTls(const char *server)
    {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_)
        {
            std::printf("SSL_CTX_new return NULL\n");
            return false;
        }
        // TLS 1.0 and 1.1 servers are refused.
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        if (SSL_CTX_set_default_verify_paths(ctx_) != 1)
        {
            std::printf("ctx create failed\n");
            return false;
        }
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        ssl_ = SSL_new(ctx_);
        if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1)
        {
            std::printf("ctx create failed\n");
            return false;
        }
        // An IPv4 literal is checked against the certificate's IP entries; a name is checked
        // against its DNS names and also sent as SNI.
        struct in_addr probe;
        if (inet_pton(AF_INET, server, &probe) == 1)
        {
            X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
            if (X509_VERIFY_PARAM_set1_ip_asc(param, server) != 1)
                return false;
        }
        else
        {
            SSL_set_tlsext_host_name(ssl_, server);
            if (SSL_set1_host(ssl_, server) != 1)
                return false;
        }
        for (;;)
        {
            // On the non-blocking socket the handshake returns WANT_READ or WANT_WRITE until data
            // can move; each such case waits up to 10 s and tries again.
            int r = SSL_connect(ssl_);
            if (r == 1)
                break;
            int e = SSL_get_error(ssl_, r);
            short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
            if (!ev)
            {
                // Any other error ends the handshake; a failed certificate check is reported with
                // OpenSSL's reason text.
                long v = SSL_get_verify_result(ssl_);
                if (v != X509_V_OK)
                    std::printf("SSL_connect error: %s\n", X509_verify_cert_error_string(v));
                else
                    std::printf("SSL_connect error\n");
                return false;
            }
            if (!Wait(ev, kIoTimeoutMs))
            {
                std::printf("select error [res=%d]\n", 0);
                return false;
            }
        }
        return true;
    }

    bool WriteAll(std::string_view data)
    {
        size_t done = 0;
        while (done < data.size())
        {
            // Each pass writes at most 1 MiB, so a chunk size always fits the int and size types
            // of the calls below.
            size_t chunk = std::min<size_t>(data.size() - done, 1 << 20);
            if (ssl_)
            {
                size_t n = 0;
                int r = SSL_write_ex(ssl_, data.data() + done, chunk, &n);
                if (r == 1)
                {
                    done += n;
                    continue;
                }
                int e = SSL_get_error(ssl_, r);
                // A TLS write can need to read first, so the wait follows what OpenSSL asks for
                // rather than always waiting for writability.
                short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
                if (!ev || !Wait(ev, kIoTimeoutMs))
                    return false;
            }
            else
            {
                ssize_t n = send(fd_, data.data() + done, chunk, MSG_NOSIGNAL);
                if (n > 0)
                {
                    done += (size_t)n;
                    continue;
                }
                // A zero return or EAGAIN, EWOULDBLOCK or EINTR means try again after the socket
                // is writable.
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    return false;
                if (!Wait(POLLOUT, kIoTimeoutMs))
                    return false;
            }
        }
        return true;
    }

    // One whole reply: lines "ddd-..." continue it, the line "ddd ..." (or "ddd")
    // ends it. Returns the final line's three-digit code, or "" on a time-out,
    // a closed connection, an over-long reply or a malformed line.
    std::string ReadReply()
    {
        // One deadline covers the whole reply, however many lines and reads it takes.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs);
        std::string reply;
        for (;;)
        {
            size_t eol;
            // pending_ keeps bytes read past the end of a reply, so they start the next ReadReply.
            while ((eol = pending_.find('\n')) != std::string::npos)
            {
                std::string line = pending_.substr(0, eol);
                pending_.erase(0, eol + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                // Lines are gathered only so their size counts against kMaxReply.
                reply += line + "\n";
                if (line.size() < 3 || !isdigit((unsigned char)line[0]) || !isdigit((unsigned char)line[1]) ||
                    !isdigit((unsigned char)line[2]))
                    return "";
                // For "250-SIZE 1000\r\n250 OK\r\n" the first line continues the reply and the
                // second returns "250".
                if (line.size() == 3 || line[3] == ' ')
                    return line.substr(0, 3);
                if (line[3] != '-')
                    return "";
            }
            // Checked only after all complete lines are used, so an over-long reply fails before
            // more is read.
            if (pending_.size() + reply.size() > kMaxReply)
            {
                std::printf("lack of memory\n");
                return "";
            }
            // The time left is given to each wait, so slow pieces cannot stretch the reply past
            // the deadline.
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0)
                return "";
            char buf[256];
            if (ssl_)
            {
                size_t n = 0;
                // 256 bytes at most per read; the loop reads again at once while data keeps
                // arriving.
                int r = SSL_read_ex(ssl_, buf, sizeof buf, &n);
                if (r == 1)
                {
                    pending_.append(buf, n);
                    continue;
                }
                int e = SSL_get_error(ssl_, r);
                short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
                if (!ev)
                {
                    std::printf("SSL_read error [res=%d]\n", e);
                    return "";
                }
                if (!Wait(ev, left))
                    return "";
            }
            else
            {
                // recv returning 0 means the server closed the connection.
                ssize_t n = recv(fd_, buf, sizeof buf, 0);
                if (n > 0)
                {
                    pending_.append(buf, (size_t)n);
                    continue;
                }
                if (n == 0)
                {
                    std::printf("Connect is closed\n");
                    return "";
                }
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                {
                    std::printf("select error[res=%d\n", errno);
                    return "";
                }
                if (!Wait(POLLIN, left))
                    return "";
            }
        }
    }

    // Writes a command and checks the reply's code.
    bool Command(std::string_view cmd, const char *expect)
    {
        if (!WriteAll(cmd))
            return false;
        // A failed read returns "", which never equals an expected code, so a time-out counts as a
        // wrong reply.
        return ReadReply() == expect;
    }

  private:
    bool Wait(short events, int timeout_ms)
    {
        // POLLERR and POLLHUP count as ready, so the following read or write meets and reports the
        // error itself.
        struct pollfd p{fd_, events, 0};
        for (;;)
        {
            // A signal restarts the poll with the full timeout again.
            int r = poll(&p, 1, timeout_ms);
            if (r < 0 && errno == EINTR)
                continue;
            // Zero means the time ran out.
            return r > 0 && !(p.revents & POLLNVAL);
        }
    }

    int fd_ = -1;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    std::string pending_;
};

// Prints the result text and hands the code back, so each return in QX_EML_SendMail can both log
// and return.
int Finish(int code)
{
    std::printf("%s\n", QX_EML_ResultText(code));
    return code;
}

int Dialogue(Connection &c, const char *sender, const char *login, const char *password,
             const std::vector<std::string> &rcpts, const std::string &message)
{
    // The server speaks first; only a 220 greeting lets the dialogue go on.
    if (c.ReadReply() != "220")
        return QX_EML_Return_ConnectFail;
    if (!c.Command(std::string("EHLO ") + IPCAM_SMTP_CLIENT_NAME + "\r\n", "250"))
    {
        std::printf("EHLO failed\n");
        return QX_EML_Return_ConnectFail;
    }
    // Without a password no login is tried, whatever login holds.
    if (password)
    {
        // The mechanism name goes in capitals: SASL names are upper-case, and
        // some servers match them exactly.
        if (c.Command("AUTH LOGIN\r\n", "334"))
        {
            // A null login is sent as the base64 of an empty text.
            const char *id = login ? login : "";
            if (!c.Command(Base64(reinterpret_cast<const unsigned char *>(id), std::strlen(id)) + "\r\n", "334"))
            {
                std::printf("login id failed\n");
                return QX_EML_Return_AuthFail;
            }
            if (!c.Command(Base64(reinterpret_cast<const unsigned char *>(password), std::strlen(password)) + "\r\n",
                           "235"))
            {
                std::printf("login password failed\n");
                return QX_EML_Return_AuthFail;
            }
        }
    }
    // Only the address part of sender goes into MAIL FROM; the whole sender text stays in the From
    // header.
    std::string from = SenderAddress(sender);
    if (!c.Command("mail from: <" + from + ">\r\n", "250"))
    {
        std::printf("mail from failed %s\n", from.c_str());
        return QX_EML_Return_FromFail;
    }
    // The first recipient the server refuses ends the dialogue; no recipient after it is tried.
    for (auto &r : rcpts)
    {
        std::string cmd = "rcpt to: <" + r + ">\r\n";
        if (!c.Command(cmd, "250"))
        {
            std::printf("rcpt to: <%s> failed\n", r.c_str());
            return QX_EML_Return_RcptFail;
        }
    }
    if (!c.Command("data\r\n", "354"))
        return QX_EML_Return_DataFail;
    // The built message ends with CR LF, so the ".\r\n" after it stands on a line of its own.
    if (!c.WriteAll(message))
        return QX_EML_Return_DataFail;
    if (!c.Command(".\r\n", "250"))
        return QX_EML_Return_DataFail;
    // The QUIT reply is not read; the mail counts as sent once the final dot got 250.
    c.WriteAll("quit\r\n");
    return QX_EML_Return_OK;
}
} // namespace

// Codes outside QX_EML_RETURN give the "unknown" text.
const char *QX_EML_ResultText(int code)
{
    switch (code)
    {
    case QX_EML_Return_OK:
        return "QX_EML_SendMail :: QX_EML_Return_OK";
    case QX_EML_Return_CreateFail:
        return "QX_EML_SendMail :: QX_EML_Return_CreateFail";
    case QX_EML_Return_ConnectFail:
        return "QX_EML_SendMail :: QX_EML_Return_ConnectFail";
    case QX_EML_Return_AuthFail:
        return "QX_EML_SendMail :: QX_EML_Return_AuthFail";
    case QX_EML_Return_FromFail:
        return "QX_EML_SendMail :: QX_EML_Return_FromFail";
    case QX_EML_Return_RcptFail:
        return "QX_EML_SendMail :: QX_EML_Return_RcptFail";
    case QX_EML_Return_DataFail:
        return "QX_EML_SendMail :: QX_EML_Return_DataFail";
    }
    return "QX_EML_SendMail :: unknown";
}

std::string QX_EML_Base64Lines(const unsigned char *data, size_t len)
{
    return add_lbreak(Base64(data, len));
}

// For a 75-character input this gives 70 characters, CR LF, then 5 characters with no line end;
// 140 characters give two lines, each with CR LF.
std::string add_lbreak(const std::string &b64)
{
    std::string out;
    // Room for the text, two bytes per full 70-character line, and two spare.
    out.reserve(b64.size() + b64.size() / 70 * 2 + 2);
    for (size_t i = 0; i < b64.size(); i += 70)
    {
        size_t n = std::min<size_t>(70, b64.size() - i);
        out.append(b64, i, n);
        if (n == 70)
            out += "\r\n";
    }
    return out;
}

std::string QX_EML_BuildMessage(const char *sender, const char *recipients, const char *subject,
                                const char *attach_name, const char *text, const unsigned char *attach_data,
                                int attach_size, long boundary_time)
{
    // Header texts must not open a header of their own; the attachment name
    // also goes between quotes.
    if (HasControl(sender) || HasControl(recipients) || HasControl(subject) || HasControl(attach_name) ||
        (attach_name && std::strchr(attach_name, '"')))
        return "";
    std::string m;
    m += std::string("From: ") + sender + "\r\n";
    m += std::string("To: ") + recipients + "\r\n";
    // A null subject becomes "(No Subject)"; an empty one gives an empty Subject header.
    m += subject ? std::string("Subject: ") + subject + "\r\n" : std::string("Subject: (No Subject)\r\n");
    // Without all of a name, data and a positive size, the mail is plain text with no MIME parts.
    bool attach = attach_name && attach_data && attach_size > 0;
    // Read only inside the branches that check text first, so strlen never gets null.
    auto textLines = [&]() {
        return QX_EML_Base64Lines(reinterpret_cast<const unsigned char *>(text), std::strlen(text));
    };
    if (!attach)
    {
        // With no text and no attachment, only From, To and Subject are returned.
        if (text)
        {
            m += "Content-Type: text/plain; charset=UTF-8\r\n";
            m += "Content-Transfer-Encoding: base64\r\n\r\n";
            m += textLines() + "\r\n";
        }
        return m;
    }
    char boundary[40];
    // The boundary is built from the time given: 12345 gives "AA12345BB".
    std::snprintf(boundary, sizeof boundary, "AA%ldBB", boundary_time);
    // The base name of the attachment.
    const char *base = std::strrchr(attach_name, '/');
    // "/tmp/snap.jpg" is named "snap.jpg" in the mail.
    base = base ? base + 1 : attach_name;
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: multipart/mixed;\r\n";
    m += std::string(" boundary=\"") + boundary + "\"\r\n\r\n\r\n";
    if (text)
    {
        m += std::string("--") + boundary + "\r\n";
        m += "Content-Type: text/plain; charset=\"UTF-8\"\r\n";
        m += "Content-Transfer-Encoding: base64\r\n\r\n";
        m += textLines() + "\r\n";
    }
    // The attachment part always follows, with or without a text part before it.
    m += std::string("\r\n--") + boundary + "\r\n";
    m += std::string("Content-Type: application/octet-stream; name=\"") + base + "\"\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += std::string("Content-Disposition: attachment; filename=\"") + base + "\"\r\n\r\n";
    m += QX_EML_Base64Lines(attach_data, (size_t)attach_size) + "\r\n";
    // The closing boundary has two dashes after it, ending the multipart body.
    m += std::string("\r\n--") + boundary + "--\r\n";
    return m;
}

// Nothing to set up: gEmlLock is a namespace-level mutex; always returns 0.
int QX_EML_Initialization(void)
{
    // The lock is a function-local static mutex, ready before the first mail.
    return 0;
}

int QX_EML_SendMail(const char *server, const char *sender, const char *subject, const char *login,
                    const char *password, const char *recipients, const char *attach_name, const char *text,
                    const unsigned char *attach_data, int attach_size, int port, int tls)
{
    std::lock_guard<std::mutex> lock(gEmlLock);
    // All checks up to the port run before any connection, so refused input never reaches the
    // network.
    if (!server || !*server || HasControl(server))
        return Finish(QX_EML_Return_CreateFail);
    if (!sender)
        sender = "";
    if (!recipients)
        recipients = "";
    // The login goes out in base64 lines; it must not carry a line break.
    if (HasLineBreak(login) || HasLineBreak(password))
        return Finish(QX_EML_Return_CreateFail);
    std::string from = SenderAddress(sender);
    // A sender address with its own '<' or '>' could break out of the MAIL FROM brackets, so it is
    // refused.
    if (from.find_first_of("<>") != std::string::npos)
        return Finish(QX_EML_Return_CreateFail);
    // The clock value makes the boundary differ between mails sent at different seconds.
    std::string message = QX_EML_BuildMessage(sender, recipients, subject, attach_name, text, attach_data,
                                              attach_size, (long)CLK_Time());
    // An empty result means BuildMessage refused a header text.
    if (message.empty())
    {
        std::printf("create_mail :: refused header text\n");
        return Finish(QX_EML_Return_CreateFail);
    }
    // Recipients are split here for RCPT TO; the To header keeps the caller's text as given.
    std::vector<std::string> rcpts = SplitRecipients(recipients);
    for (auto &r : rcpts)
        if (r.size() > kMaxAddress || r.find_first_of("<>") != std::string::npos)
        {
            std::printf("rcpt to: address refused\n");
            return Finish(QX_EML_Return_RcptFail);
        }
    // Checked before the cast in Connect, which would otherwise wrap a value like 65536 to port 0.
    if (port <= 0 || port > 65535)
        return Finish(QX_EML_Return_ConnectFail);

    // The connection is closed by its destructor on every return below.
    Connection c;
    if (!c.Connect(server, port))
        return Finish(QX_EML_Return_ConnectFail);
    // TLS begins right after the TCP connect, before the server's greeting is read.
    if (tls && !c.StartTls(server))
        return Finish(QX_EML_Return_ConnectFail);
    return Finish(Dialogue(c, sender, login, password, rcpts, message));
}
