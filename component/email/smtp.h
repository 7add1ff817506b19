// SMTP client of the camera: one e-mail at a time, optional TLS from the start
// of the connection (no STARTTLS), AUTH LOGIN, UTF-8 text in base64 and one
// base64 attachment in a multipart/mixed body.
#pragma once

enum QX_EML_RETURN
{
    QX_EML_Return_OK = 0,
    QX_EML_Return_CreateFail = 2,  // no server, or the message could not be built
    QX_EML_Return_ConnectFail = 4, // lookup, connect, TLS, greeting or EHLO
    QX_EML_Return_AuthFail = 5,
    QX_EML_Return_FromFail = 6,
    QX_EML_Return_RcptFail = 7,
    QX_EML_Return_DataFail = 8,
};

int QX_EML_Initialization(void);

// Sends one e-mail. login/password null: no login. attach_name null or
// attach_size 0: no attachment. text null: no body text. Returns QX_EML_RETURN.
int QX_EML_SendMail(const char *server, const char *sender, const char *subject, const char *login,
                    const char *password, const char *recipients, const char *attach_name, const char *text,
                    const unsigned char *attach_data, int attach_size, int port, int tls);

// The printed text of a result code ("QX_EML_SendMail :: QX_EML_Return_OK", ...).
const char *QX_EML_ResultText(int code);

// Base64 of len bytes with a CR LF after every full 70-character line (a last,
// shorter line gets none). Exposed for the message builder's tests.
#include <string>
std::string QX_EML_Base64Lines(const unsigned char *data, size_t len);
// The line breaking of the above: a CR LF after every full group of 70 characters.
std::string add_lbreak(const std::string &b64);
// Builds the message text as it is sent between DATA and the final dot; empty
// when an argument cannot go into a header. boundary_time is the number in the
// multipart boundary (seconds since 1970).
std::string QX_EML_BuildMessage(const char *sender, const char *recipients, const char *subject,
                                const char *attach_name, const char *text, const unsigned char *attach_data,
                                int attach_size, long boundary_time);
