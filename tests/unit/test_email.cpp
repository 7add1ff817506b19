// SMTP client and e-mail notification against a scripted peer and aiosmtpd.
#include "email_notify.h"
#include "initval.h"
#include "smtp.h"
#include "smtp_sink.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <thread>

namespace
{
// Encodes with encode64 into a 256-byte buffer; needed returns the encoded length used for the
// string. The inputs here are short: 105 bytes give 140 characters.
std::string B64(const std::string &s)
{
    char out[256];
    int needed = 0;
    encode64(s.data(), (unsigned)s.size(), out, sizeof out, &needed);
    return std::string(out, (size_t)needed);
}

// A peer that answers with a fixed list of replies and records what it gets.
class ScriptedServer
{
  public:
    // replies[0] is the greeting; then one reply per command. Each reply is sent
    // as written; a reply may hold several lines and "|" splits it into two TCP
    // writes 200 ms apart.
    explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies))
    {
        // Binds to loopback with port 0 from the zeroed address, so the kernel picks a free port,
        // which getsockname reads back into port.
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        // A backlog of 1, and Run accepts only once, so each server serves a single conversation.
        listen(fd_, 1);
        th_ = std::thread([this] { Run(); });
    }
    // shutdown on the listening socket makes a still-waiting accept return, so Join does not block
    // when the client never connected.
    ~ScriptedServer()
    {
        shutdown(fd_, SHUT_RDWR);
        Join();
        close(fd_);
    }
    // Waits until the peer has finished the conversation.
    void Join()
    {
        if (th_.joinable())
            th_.join();
    }
    int port = 0;
    // Commands are compared case-sensitively as the client sent them, so Run looks for "data" and
    // "quit" in lower case.
    std::vector<std::string> commands; // each command line without CR LF
    std::string message;               // what came between DATA and the final dot

  private:
    // Splits only at the first '|'. The 200 ms pause sends the first part in a separate write, so
    // the client must keep reading until the reply is complete.
    void Send(int c, const std::string &r)
    {
        auto bar = r.find('|');
        if (bar == std::string::npos)
        {
            send(c, r.data(), r.size(), MSG_NOSIGNAL);
            return;
        }
        send(c, r.data(), bar, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send(c, r.data() + bar + 1, r.size() - bar - 1, MSG_NOSIGNAL);
    }
    // Bytes after the delimiter stay in buf for the next call. It returns false on close, error or
    // the 5 s receive timeout.
    bool ReadUntil(int c, std::string &buf, const std::string &end, std::string &out)
    {
        for (;;)
        {
            auto p = buf.find(end);
            if (p != std::string::npos)
            {
                out = buf.substr(0, p);
                buf.erase(0, p + end.size());
                return true;
            }
            char tmp[4096];
            ssize_t n = recv(c, tmp, sizeof tmp, 0);
            if (n <= 0)
                return false;
            buf.append(tmp, (size_t)n);
        }
    }
    // Sends the greeting, then for each command line records it and sends the next reply. It stops
    // after recording "quit" or when no replies remain, so a refused step ends the session.
    void Run()
    {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        size_t next = 0;
        std::string buf, line;
        if (next < replies_.size())
            Send(c, replies_[next++]);
        while (ReadUntil(c, buf, "\r\n", line))
        {
            commands.push_back(line);
            if (line == "quit" || next >= replies_.size())
                break;
            const std::string &r = replies_[next++];
            Send(c, r);
            // After a 354 reply to DATA, the message is read up to CR LF "." CR LF. The CR LF that
            // the delimiter took is put back, "." is recorded as a command, and the next reply
            // answers the message.
            if (line == "data" && r.rfind("354", 0) == 0)
            {
                std::string body;
                if (!ReadUntil(c, buf, "\r\n.\r\n", body))
                    break;
                message = body + "\r\n";
                commands.push_back(".");
                if (next < replies_.size())
                    Send(c, replies_[next++]);
            }
        }
        close(c);
    }
    std::vector<std::string> replies_;
    int fd_ = -1;
    std::thread th_;
};

class EmailTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        INI_BuildStaticDefaults(&gInitVal);
        gInitVal.NET_CURRENTIP = 0xC0A80064; // 192.168.0.100
        gInitVal.NET_DDNSREGISTER = 0;
        QX_EML_Initialization();
    }
    static void SetText(char *field, size_t n, const std::string &v)
    {
        std::memset(field, 0, n);
        // Zero-fills first and copies at most n - 1 bytes, so the field always stays terminated.
        std::memcpy(field, v.data(), std::min(v.size(), n - 1));
    }
    void PointAt(const SmtpSink &sink, const std::string &server = "127.0.0.1")
    {
        SetText(gInitVal.EVT_EMAILSERVER, sizeof gInitVal.EVT_EMAILSERVER, server);
        gInitVal.EVT_EMAILPORT = (uint16_t)sink.port;
    }
};
} // namespace

TEST_F(EmailTest, DialogueWithLoginSendsEveryCommandInOrder)
{
    // Twelve replies: greeting, a multi-line EHLO reply split in two writes, two AUTH LOGIN
    // prompts, the login result, MAIL, three RCPT, DATA, the message and QUIT.
    ScriptedServer srv({"220 scripted\r\n", "250-scripted|\r\n250-AUTH LOGIN\r\n250 SIZE 100000\r\n",
                        "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n", "250 ok\r\n", "250 ok\r\n",
                        "250 ok\r\n", "250 ok\r\n", "354 go on\r\n", "250 queued\r\n", "221 bye\r\n"});
    // The recipient list mixes ';', ',' and ", " separators; each address gets its own rcpt
    // command, while the To header keeps the list as given.
    int r = QX_EML_SendMail("127.0.0.1", "Camera One <cam@example.org>", "Hello", "user", "s3cret",
                            "a@example.org;b@example.org, c@example.org", nullptr, "text", nullptr, 0, srv.port, 0);
    EXPECT_EQ(r, QX_EML_Return_OK);
    srv.Join();
    std::vector<std::string> want = {"EHLO ipcamera",
                                     "AUTH LOGIN",
                                     B64("user"),
                                     B64("s3cret"),
                                     "mail from: <cam@example.org>",
                                     "rcpt to: <a@example.org>",
                                     "rcpt to: <b@example.org>",
                                     "rcpt to: <c@example.org>",
                                     "data",
                                     ".",
                                     "quit"};
    EXPECT_EQ(srv.commands, want);
    EXPECT_NE(srv.message.find("From: Camera One <cam@example.org>\r\n"), std::string::npos);
    EXPECT_NE(srv.message.find("To: a@example.org;b@example.org, c@example.org\r\n"), std::string::npos);
}

// The client tries AUTH LOGIN when credentials are given. A 502 reply lets it go on without login,
// but 535 after the password is AuthFail. Greeting and EHLO failures give ConnectFail, and a
// refused DATA or a refused message gives DataFail.
TEST_F(EmailTest, RefusedStepsGiveTheirCodes)
{
    struct Case
    {
        const char *name;
        std::vector<std::string> replies;
        int want;
    } cases[] = {
        {"auth login not offered: goes on without login",
         {"220 x\r\n", "250 x\r\n", "502 no\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 ok\r\n", "221 x\r\n"},
         QX_EML_Return_OK},
        {"greeting refused", {"554 go away\r\n"}, QX_EML_Return_ConnectFail},
        {"EHLO refused", {"220 x\r\n", "500 what\r\n"}, QX_EML_Return_ConnectFail},
        {"password refused",
         {"220 x\r\n", "250 x\r\n", "334 a\r\n", "334 b\r\n", "535 bad\r\n"},
         QX_EML_Return_AuthFail},
        {"sender refused", {"220 x\r\n", "250 x\r\n", "502 no\r\n", "550 no\r\n"}, QX_EML_Return_FromFail},
        {"recipient refused",
         {"220 x\r\n", "250 x\r\n", "502 no\r\n", "250 ok\r\n", "550 unknown\r\n"},
         QX_EML_Return_RcptFail},
        {"data refused",
         {"220 x\r\n", "250 x\r\n", "502 no\r\n", "250 ok\r\n", "250 ok\r\n", "554 no\r\n"},
         QX_EML_Return_DataFail},
        {"message refused",
         {"220 x\r\n", "250 x\r\n", "502 no\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "552 too big\r\n"},
         QX_EML_Return_DataFail},
    };
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedServer srv(c.replies);
        EXPECT_EQ(QX_EML_SendMail("127.0.0.1", "cam@example.org", "s", "u", "p", "a@example.org", nullptr, "t",
                                  nullptr, 0, srv.port, 0),
                  c.want);
    }
}

TEST_F(EmailTest, HeaderInjectionAndBadArgumentsAreRefusedBeforeConnecting)
{
    // The server would accept a full session, but it accepts one connection only, so an empty
    // command list at the end shows that no case connected.
    ScriptedServer srv({"220 x\r\n", "250 x\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n", "250 ok\r\n"});
    struct Case
    {
        const char *server, *sender, *subject, *rcpt, *attach_name;
        int want;
    } cases[] = {
        {"", "a@b.c", "s", "x@y.z", nullptr, QX_EML_Return_CreateFail},
        {"127.0.0.1", "a@b.c", "s\r\nBcc: victim@example.org", "x@y.z", nullptr, QX_EML_Return_CreateFail},
        {"127.0.0.1", "a@b.c\r\nBcc: v@e.org", "s", "x@y.z", nullptr, QX_EML_Return_CreateFail},
        {"127.0.0.1", "a@b.c", "s", "x@y.z\nrcpt to: <v@e.org>", nullptr, QX_EML_Return_CreateFail},
        {"127.0.0.1", "a@b.c", "s", "x@y.z", "pic\r\n.jpg", QX_EML_Return_CreateFail},
        {"127.0.0.1", "a@b.c", "s", "x@y.z", "a\".jpg", QX_EML_Return_CreateFail},
        {"127.0.0.1", "a@b.c", "s", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa@toolong.org",
         nullptr, QX_EML_Return_RcptFail},
    };
    const unsigned char jpg[3] = {1, 2, 3};
    for (auto &c : cases)
    {
        SCOPED_TRACE(c.subject);
        EXPECT_EQ(QX_EML_SendMail(c.server, c.sender, c.subject, nullptr, nullptr, c.rcpt, c.attach_name, "t", jpg,
                                  3, srv.port, 0),
                  c.want);
    }
    EXPECT_EQ(QX_EML_SendMail("127.0.0.1", "a@b.c", "s", "user\r\nRSET", "pw", "x@y.z", nullptr, "t", nullptr, 0,
                              srv.port, 0),
              QX_EML_Return_CreateFail);
    EXPECT_TRUE(srv.commands.empty());
}

TEST_F(EmailTest, MessageLayout)
{
    // 105 bytes are 140 base64 characters: two full lines, each ended by CR LF,
    // then the CR LF that ends the text.
    std::string text(105, 'x');
    // No subject gives "(No Subject)". The base64 text is wrapped at 70 characters per line.
    std::string m = QX_EML_BuildMessage("a@b.c", "x@y.z", nullptr, nullptr, text.c_str(), nullptr, 0, 0);
    std::string b64 = B64(text);
    ASSERT_EQ(b64.size(), 140u);
    EXPECT_NE(m.find("Subject: (No Subject)\r\n"), std::string::npos);
    EXPECT_NE(m.find("\r\n\r\n" + b64.substr(0, 70) + "\r\n" + b64.substr(70) + "\r\n\r\n"), std::string::npos);
    EXPECT_EQ(m.substr(m.size() - 4), "\r\n\r\n");

    const unsigned char data[4] = {0xff, 0xd8, 0x00, 0x01};
    // The last argument numbers the boundary: 1234 gives "AA1234BB". The attachment keeps only the
    // file name, pic.jpg, and the message ends with the 14-byte closing boundary.
    m = QX_EML_BuildMessage("a@b.c", "x@y.z", "s", "/tmp/pic.jpg", "hi", data, 4, 1234);
    EXPECT_NE(m.find("MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n boundary=\"AA1234BB\"\r\n\r\n\r\n"),
              std::string::npos);
    EXPECT_NE(m.find("Content-Disposition: attachment; filename=\"pic.jpg\"\r\n"), std::string::npos);
    EXPECT_EQ(m.substr(m.size() - 14), "--AA1234BB--\r\n");
    // Without text and attachment the message ends after the headers.
    m = QX_EML_BuildMessage("a@b.c", "x@y.z", "s", nullptr, nullptr, nullptr, 0, 0);
    EXPECT_EQ(m, "From: a@b.c\r\nTo: x@y.z\r\nSubject: s\r\n");
}

TEST_F(EmailTest, TestEmailReachesTheServer)
{
    SmtpSink sink;
    ASSERT_GT(sink.port, 0);
    PointAt(sink);
    // Recipients are split at ','; the sink lists one per line.
    SetText(gInitVal.EVT_EMAILDEST, 64, "one@example.org,two@example.org");
    EXPECT_EQ(EmailTestSend(), QX_EML_Return_OK);
    ASSERT_TRUE(sink.WaitMessage(0));
    EXPECT_EQ(sink.Read(0, "subject"), "Test Email");
    EXPECT_EQ(sink.Read(0, "body"), "This is a test E-mail from the video server or IP camera : 192.168.0.100\n");
    // With no sender configured, the envelope sender is "mailer@" plus the current address.
    EXPECT_EQ(sink.Read(0, "from"), "mailer@192.168.0.100");
    EXPECT_EQ(sink.Read(0, "rcpt"), "one@example.org\ntwo@example.org");

    // The configured sender, the DDNS domain as address text, Korean texts.
    SetText(gInitVal.EVT_EMAILSENDER, 64, "Gate Camera <gate@example.org>");
    SetText(gInitVal.NET_CURRENTDOMAIN, 64, "cam.example.net");
    // DDNS registration puts the domain in place of the address, and language 2 gives the Korean
    // subject and body; the envelope sender is the address part of the configured sender.
    gInitVal.NET_DDNSREGISTER = 1;
    gInitVal.SYS_LANGUAGE = 2;
    EXPECT_EQ(EmailTestSend(), QX_EML_Return_OK);
    ASSERT_TRUE(sink.WaitMessage(1));
    EXPECT_EQ(sink.Read(1, "subject"), "테스트 이메일");
    EXPECT_EQ(sink.Read(1, "body"), "시험용으로 cam.example.net(으)로 부터 발송된 메일 입니다.\n");
    EXPECT_EQ(sink.Read(1, "from"), "gate@example.org");
}

TEST_F(EmailTest, AuthLoginWithAiosmtpd)
{
    SmtpSink sink({"--auth", "camuser:Pa55word"});
    ASSERT_GT(sink.port, 0);
    // A wrong password gives AuthFail and delivers nothing, so Count shows only the second mail
    // arrived.
    EXPECT_EQ(QX_EML_SendMail("127.0.0.1", "cam@example.org", "wrong", "camuser", "nope", "x@example.org", nullptr,
                              "t", nullptr, 0, sink.port, 0),
              QX_EML_Return_AuthFail);
    EXPECT_EQ(QX_EML_SendMail("127.0.0.1", "cam@example.org", "right", "camuser", "Pa55word", "x@example.org",
                              nullptr, "t", nullptr, 0, sink.port, 0),
              QX_EML_Return_OK);
    ASSERT_TRUE(sink.WaitMessage(0));
    EXPECT_EQ(sink.Read(0, "subject"), "right");
    EXPECT_EQ(sink.Count(), 1);
}

TEST_F(EmailTest, ImplicitTlsChecksTheCertificate)
{
    TestCA ca;
    ASSERT_TRUE(ca.ok);
    // The sink serves TLS from the first byte; the last argument 1 of QX_EML_SendMail selects TLS.
    SmtpSink sink({"--tls", ca.dir + "/server.pem", ca.dir + "/server.key"});
    ASSERT_GT(sink.port, 0);
    // Not trusted yet: the test CA is not among the trusted certificates.
    setenv("SSL_CERT_FILE", "/nonexistent", 1);
    EXPECT_EQ(QX_EML_SendMail("localhost", "cam@example.org", "untrusted", nullptr, nullptr, "x@example.org",
                              nullptr, "t", nullptr, 0, sink.port, 1),
              QX_EML_Return_ConnectFail);
    setenv("SSL_CERT_FILE", (ca.dir + "/ca.pem").c_str(), 1);
    // Trusted, but the certificate names localhost, not the address.
    EXPECT_EQ(QX_EML_SendMail("127.0.0.1", "cam@example.org", "wrong name", nullptr, nullptr, "x@example.org",
                              nullptr, "t", nullptr, 0, sink.port, 1),
              QX_EML_Return_ConnectFail);
    EXPECT_EQ(QX_EML_SendMail("localhost", "cam@example.org", "over tls", nullptr, nullptr, "x@example.org",
                              nullptr, "secret text", nullptr, 0, sink.port, 1),
              QX_EML_Return_OK);
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(sink.WaitMessage(0));
    EXPECT_EQ(sink.Read(0, "subject"), "over tls");
    EXPECT_EQ(sink.Read(0, "body"), "secret text");
    EXPECT_EQ(sink.Count(), 1);
    // A plain mail after a TLS mail goes over a plain socket.
    SmtpSink plain;
    EXPECT_EQ(QX_EML_SendMail("127.0.0.1", "cam@example.org", "plain", nullptr, nullptr, "x@example.org", nullptr,
                              "t", nullptr, 0, plain.port, 0),
              QX_EML_Return_OK);
}

TEST_F(EmailTest, EventMailWithJpegAttachment)
{
    SmtpSink sink;
    ASSERT_GT(sink.port, 0);
    PointAt(sink);
    SetText(gInitVal.EVT_EMAILDEST, 64, "ops@example.org");
    SetText(gInitVal.SYS_SYSTEMID, 16, "Gate-7");
    // Attachment setting 5 attaches the JPEG; code 11 is reported as "Motion".
    gInitVal.EVT_EMAILVATTACH = 5;
    // The picture holds 0xff and zero bytes, so comparing attach.bin shows the bytes arrive
    // unchanged.
    std::string jpeg = "\xff\xd8\xff\xe0" + std::string(3000, '\x5a') + std::string("\x00\x01\x02", 3) + "\xff\xd9";
    ASSERT_GE(EventRecEmailSendWithJPEG(11, reinterpret_cast<const unsigned char *>(jpeg.data()), (int)jpeg.size()),
              1);
    ASSERT_TRUE(sink.WaitMessage(0));
    EXPECT_EQ(sink.Read(0, "subject"), "Event Notification - Motion");
    EXPECT_EQ(sink.Read(0, "rcpt"), "ops@example.org");
    std::string body = sink.Read(0, "body");
    EXPECT_NE(body.find(" Address : 192.168.0.100\n System id : Gate-7\n Event type : Motion\n"), std::string::npos)
        << body;
    // The attachment is named address_Motion_ then two 6-digit groups and .jpg.
    EXPECT_TRUE(std::regex_match(sink.Read(0, "attach.name"),
                                 std::regex(R"(192\.168\.0\.100_Motion_\d{6}_\d{6}\.jpg)")))
        << sink.Read(0, "attach.name");
    EXPECT_EQ(sink.Read(0, "attach.bin"), jpeg);

    // A clip wanted while its stream is off: code + 100, warning, no attachment.
    gInitVal.EVT_EMAILVATTACH = 2;
    ASSERT_GE(EventRecEmailSendWithoutVideo(111), 1);
    ASSERT_TRUE(sink.WaitMessage(1));
    EXPECT_EQ(sink.Read(1, "subject"), "Event Notification - Motion");
    EXPECT_NE(sink.Read(1, "body").find("Warning : Video clip is not attached because dual encode is disabled.\n"),
              std::string::npos);
    EXPECT_FALSE(SinkFileExists(sink.Path(1, "attach.bin")));
}

TEST_F(EmailTest, QueueLimits)
{
    RTC_TIME t{};
    unsigned char b[2] = {1, 2};
    // Queue 2 holds four entries; Put returns the new count and -1 on the fifth. Clear returns 1
    // and leaves the queue empty.
    for (int i = 1; i <= 4; i++)
        EXPECT_EQ(EmailSendQueuePut(2, 2, b, 11, t, 1, 1, 0), i);
    EXPECT_EQ(EmailSendQueuePut(2, 2, b, 11, t, 1, 1, 0), -1);
    EXPECT_EQ(EmailSendQueueClear(2), 1);
    EXPECT_EQ(EmailSendQueueGetNum(2), 0);
    // EmailSendQueueInit returns -1 for 4.
    EXPECT_EQ(EmailSendQueueInit(4), -1);

    int size, code, attach;
    unsigned char *data;
    short kind;
    // Get on an empty queue returns -1. After one Put, it returns 0 with the size, code, kind and
    // a copy of the data, which the test releases with free.
    EXPECT_EQ(EmailSendQueueGet(3, &size, &data, &code, &t, &attach, &kind), -1);
    EXPECT_EQ(EmailSendQueuePut(3, 2, b, 31, t, 1, 1, 7), 1);
    EXPECT_EQ(EmailSendQueueGet(3, &size, &data, &code, &t, &attach, &kind), 0);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(code, 31);
    EXPECT_EQ(kind, 7);
    EXPECT_EQ(std::memcmp(data, b, 2), 0);
    std::free(data);
}

TEST_F(EmailTest, NoServerConfigured)
{
    // SetUp's defaults name no mail server, so the test mail gives CreateFail, as an empty server
    // argument does.
    EXPECT_EQ(EmailTestSend(), QX_EML_Return_CreateFail);
}
