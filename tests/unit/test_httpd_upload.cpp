// The upload handler's multipart parser with the camera's hooks, fed in pieces
// of every size: the four dropped bytes of an upgrade image, whole files for
// other fields, the size counted before the drop, removal at the request's end.
#include "test_support.h"

#include "httpd_internal.h"
#include "web_server.h"

#include <string>
#include <sys/stat.h>

namespace
{
// Fixture that gives each test a device root with a /data directory for uploads; SetUp asserts
// that the runtime and the upload module start, and TearDown deletes the runtime before the device
// root is taken down.
class UploadParserTest : public DeviceRootTest
{
  protected:
    void SetUp() override
    {
        DeviceRootTest::SetUp();
        ASSERT_EQ(mprCreateMpr("test"), 0);
        ASSERT_EQ(mprUploadInit(), 0);
        ASSERT_EQ(DEV_MakeDirs("/data"), 0);
    }
    void TearDown() override
    {
        mprDeleteMpr();
        DeviceRootTest::TearDown();
    }
    // Builds a body with boundary XyZ: a preamble, a plain "note" field, one file part named by
    // field and holding data, the closing boundary and an epilogue, so the parser must skip text
    // before the first boundary and after the last.
    static std::string Body(const std::string &field, const std::string &data)
    {
        return "preamble\r\n--XyZ\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n"
               "--XyZ\r\nContent-Disposition: form-data; name=\"" +
               field + "\"; filename=\"fw.img\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data +
               "\r\n--XyZ--\r\nepilogue";
    }
};

TEST_F(UploadParserTest, UpgradeDropsFourBytesInEveryPieceSize)
{
    // The CRLF and "--Xy" inside the data start like a boundary but stop short of "XyZ", so the
    // parser must keep them as file bytes even when a piece ends in the middle of the match.
    std::string data = "\xB0\xB1\xB2\xB3\xB4\xB5\r\n--Xy not a boundary";
    struct Case
    {
        std::string field;
        std::string stored;
    };
    // For "upgrade" and "ttest" the stored file lacks the first four bytes (23 of 27), while
    // "image" and "config" keep all 27.
    const Case cases[] = {
        {"upgrade", data.substr(4)}, {"ttest", data.substr(4)}, {"image", data}, {"config", data}};
    for (const auto &c : cases)
        for (size_t piece : {1, 2, 3, 5, 7, 64, 4096})
        {
            SCOPED_TRACE(c.field + " piece " + std::to_string(piece));
            MaRequest rq;
            {
                // The parser lives in its own scope so it is destroyed before the stored file is
                // checked.
                httpd::MultipartParser mp(rq, "XyZ", "/data");
                std::string body = Body(c.field, data);
                for (size_t i = 0; i < body.size(); i += piece)
                    ASSERT_TRUE(mp.feed(body.data() + i, std::min(piece, body.size() - i)));
                ASSERT_TRUE(mp.finish());
            }
            ASSERT_EQ(rq.uploads.size(), 1u);
            const auto &f = rq.uploads[0];
            EXPECT_EQ(f.field, c.field);
            EXPECT_EQ(f.clientFilename, "fw.img");
            EXPECT_EQ(f.contentType, "application/octet-stream");
            // The recorded size is counted before the drop: 27 here even when the file holds 23.
            EXPECT_EQ(f.size, data.size());
            EXPECT_EQ(ReadFile(DEV_Path(f.filename)), c.stored);
            EXPECT_EQ(rq.vars["note"], "hello");
            struct stat st
            {
            };
            ASSERT_EQ(::stat(DEV_Path(f.filename).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            std::string path = DEV_Path(f.filename);
            // Removing the request's uploads deletes the file, checked through the path saved
            // before the call.
            httpd::removeUploads(rq);
            EXPECT_NE(::access(path.c_str(), F_OK), 0);
        }
}

TEST_F(UploadParserTest, HooksClearOldFilesWithoutAShell)
{
    ASSERT_EQ(DEV_MakeDirs("/data/upload/sub"), 0);
    // Old files: one that a config upload clears, and an old image and a subdirectory under
    // /data/upload that an upgrade upload clears.
    for (const char *p : {"/data/Config.img", "/data/upload/old.img", "/data/upload/sub/x"})
    {
        FILE *f = DEV_fopen(p, "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    MaRequest rq;
    {
        httpd::MultipartParser mp(rq, "XyZ", "/data");
        std::string body = Body("config", "abc");
        ASSERT_TRUE(mp.feed(body.data(), body.size()));
        ASSERT_TRUE(mp.finish());
    }
    // The config upload removed Config.img but left /data/upload alone.
    EXPECT_NE(::access(DEV_Path("/data/Config.img").c_str(), F_OK), 0);
    EXPECT_EQ(::access(DEV_Path("/data/upload/old.img").c_str(), F_OK), 0);
    {
        httpd::MultipartParser mp(rq, "XyZ", "/data");
        std::string body = Body("upgrade", "abcdef");
        ASSERT_TRUE(mp.feed(body.data(), body.size()));
        ASSERT_TRUE(mp.finish());
    }
    // The upgrade upload emptied /data/upload, subdirectory included, and kept the directory
    // itself.
    EXPECT_NE(::access(DEV_Path("/data/upload/old.img").c_str(), F_OK), 0);
    EXPECT_NE(::access(DEV_Path("/data/upload/sub").c_str(), F_OK), 0);
    EXPECT_EQ(::access(DEV_Path("/data/upload").c_str(), F_OK), 0);
    httpd::removeUploads(rq);
    // No "rm" in the command log shows the files were removed without running a command.
    EXPECT_EQ(std::string::npos, ReadFile(DEV_Path("/var/log/commands.log")).find("rm"));
}

TEST_F(UploadParserTest, MalformedBodiesAreRefused)
{
    // Each body is wrong in one way; only the field value past the limit expects 413, and the rest
    // expect 400.
    const struct
    {
        const char *name;
        std::string body;
        int status;
    } cases[] = {
        {"file without a name", "--XyZ\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\nx\r\n--XyZ--",
         400},
        {"field without a name", "--XyZ\r\nContent-Disposition: form-data\r\n\r\nx\r\n--XyZ--", 400},
        {"endless part header", "--XyZ\r\n" + std::string(20000, 'h'), 400},
        {"endless preamble", std::string(40000, 'p'), 400},
        {"field value over the limit",
         "--XyZ\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(70000, 'v'), 413},
    };
    for (const auto &c : cases)
    {
        SCOPED_TRACE(c.name);
        MaRequest rq;
        httpd::MultipartParser mp(rq, "XyZ", "/data");
        // finish runs only when feed accepted every byte, so a failure in either one leaves its
        // status on the request.
        bool ok = mp.feed(c.body.data(), c.body.size()) && mp.finish();
        EXPECT_FALSE(ok);
        EXPECT_EQ(rq.status, c.status);
        // Whatever the refused body left behind is removed before the next case.
        httpd::removeUploads(rq);
    }
    MaRequest rq;
    httpd::MultipartParser mp(rq, "XyZ", "/data");
    std::string cut =
        "--XyZ\r\nContent-Disposition: form-data; name=\"upgrade\"; filename=\"a\"\r\n\r\nno end";
    // A body cut off before its closing boundary is accepted while it arrives and refused with 400
    // only at finish.
    EXPECT_TRUE(mp.feed(cut.data(), cut.size()));
    EXPECT_FALSE(mp.finish());
    EXPECT_EQ(rq.status, 400);
}
} // namespace
