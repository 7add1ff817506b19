// E-mail jobs of the event side and the test e-mail.
#include "email_notify.h"

#include "evt_settings.h"
#include "initval.h"
#include "qx_log.h"
#include "smtp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <unistd.h>

namespace
{
// The shown producers and the send thread use only queue 0, but EmailSendQueuePut's total also
// counts queue 1.
constexpr int kQueues = 4;
// Put refuses a job once a queue holds 4 (copied) or 2 (borrowed) jobs, so with 5 slots head never
// overwrites an unread slot.
constexpr int kRing = 5;

// A ring of parallel arrays that share one slot index. head is the next slot to fill, tail the
// next to read and count the number filled; all of them are read and written under lock.
struct EmailSendQueue
{
    unsigned char *data[kRing] = {};
    int size[kRing] = {};
    int code[kRing] = {};
    RTC_TIME time[kRing] = {};
    int attach[kRing] = {};
    short kind[kRing] = {};
    int tail = 0;
    int head = 0;
    int count = 0;
    std::mutex lock;
};

EmailSendQueue gsEmailSendQueue[kQueues];
std::mutex gThreadStartLock;
// Read and set only under gThreadStartLock in StartThread.
int nEmailSendThreadLive = 0;

struct EventName
{
    int code;
    const char *type;
    const char *subject_en;
    const char *subject_ko;
};

// Looked up by NameOf in order; 10/30, 11/31 and 13/33 share a name, and any other code gets
// kUnknown.
const EventName kEventNames[] = {
    {1, "LocalSensor1", "Event Notification - LocalSensor1", "이벤트 알림 - 센서1"},
    {2, "LocalSensor2", "Event Notification - LocalSensor2", "이벤트 알림 - 센서2"},
    {3, "LocalSensor3", "Event Notification - LocalSensor3", "이벤트 알림 - 센서3"},
    {4, "LocalSensor4", "Event Notification - LocalSensor4", "이벤트 알림 - 센서4"},
    {10, "Videoloss", "Event Notification - Videoloss", "이벤트 알림 - 비디오로스"},
    {30, "Videoloss", "Event Notification - Videoloss", "이벤트 알림 - 비디오로스"},
    {11, "Motion", "Event Notification - Motion", "이벤트 알림 - 움직임감지"},
    {31, "Motion", "Event Notification - Motion", "이벤트 알림 - 움직임감지"},
    {12, "Disconnect", "Event Notification - Disconnect", "이벤트 알림 - 연결종료"},
    {13, "AudioDetection", "Event Notification - AudioDetection", "이벤트 알림 - 오디오감지"},
    {33, "AudioDetection", "Event Notification - AudioDetection", "이벤트 알림 - 오디오감지"},
    {14, "LineCrossing", "Event Notification - LineCrossing", "이벤트 알림 - 라인침범"},
    {15, "Intrusion", "Event Notification - Intrusion", "이벤트 알림 - 영역침범"},
    {16, "Tampering", "Event Notification - Tampering", "이벤트 알림 - 탬퍼링"},
    {21, "RemoteSensor1", "Event Notification - RemoteSensor1", "이벤트 알림 - 원격센서1"},
    {22, "RemoteSensor2", "Event Notification - RemoteSensor2", "이벤트 알림 - 원격센서2"},
    {23, "RemoteSensor3", "Event Notification - RemoteSensor3", "이벤트 알림 - 원격센서3"},
    {24, "RemoteSensor4", "Event Notification - RemoteSensor4", "이벤트 알림 - 원격센서4"},
};
const EventName kUnknown = {0, "Unknown", "Event Notification - Unknown", "이벤트 알림 - Unknown"};

const EventName &NameOf(int code)
{
    for (auto &e : kEventNames)
        if (e.code == code)
            return e;
    return kUnknown;
}

// Arguments are address, system id and event type, then the time as century, year, month, day,
// hour, minute and second. The two %02d fields make the year, e.g. century 20 and year 5 print as
// "2005".
const char kTextEn[] = "This E-mail was automatically generated on an event from a video server or IP camera.\n\n"
                       " Address : %s\n System id : %s\n Event type : %s\n"
                       " Event time : %02d%02d-%02d-%02d %d:%02d:%02d\n\n"
                       "This E-mail is sending purpose only. Please do not reply.\n";
// The time comes first and again after the event type; SendJob passes the same job time for both.
const char kTextEnCont[] =
    "This E-mail was automatically generated on an event from a video server or IP camera.\n\n"
    "-- This mail carries the next video clip for the previous event at %02d%02d-%02d-%02d %d:%02d:%02d --\n"
    "   (Video clip attached to one mail is limitted to 2MB.)\n\n"
    " Address : %s\n System id : %s\n Event type : %s (Continued)\n"
    " Event time : %02d%02d-%02d-%02d %d:%02d:%02d\n\n"
    "This E-mail is sending purpose only. Please do not reply.\n";
// Chosen only for Korean when video attachment is off; English uses kTextEn whether or not a clip
// is attached.
const char kTextKoNoAttach[] = "이 메일은 자동으로 발송된 것입니다..\n\n 주소 : %s\n 시스템아이디 : %s\n 이벤트 종류 : %s\n"
                               " 이벤트 시간 : %02d%02d-%02d-%02d %d:%02d:%02d\n\n"
                               "이 메일은 송신 전용이므로 회신할 수 없습니다.\n";
const char kTextKo[] = "이 메일은 자동으로 발송된 것입니다.\n\n 주소 : %s\n 시스템아이디 : %s\n 이벤트 종류 : %s\n"
                       " 이벤트 시간 : %02d%02d-%02d-%02d %d:%02d:%02d\n\n"
                       "이 메일은 송신 전용이므로 회신할 수 없습니다.\n";
const char kTextKoCont[] =
    "이 메일은 자동으로 발송된 것입니다.\n\n"
    "-- 이 메일에 포함된 비디오 클립은 %02d%02d-%02d-%02d %d:%02d:%02d에 발송된 것과 연속된 것입니다. --\n"
    "   (하나의 이메일에 포함되는 비디오클립은 최대 2MB입니다.)\n\n"
    " 주소 : %s\n 시스템아이>디 : %s\n 이벤트 종류 : %s (계속)\n"
    " 이벤트 시간 : %02d%02d-%02d-%02d %d:%02d:%02d\n\n"
    "이 메일은 송신 전용이므로 회신할 수 없습니다.\n";
// Appended, instead of any attachment, to jobs whose code was above 100.
const char kWarnEn[] = "Warning : Video clip is not attached because dual encode is disabled.\n";
const char kWarnKo[] = "경고 : 듀얼인코드가 설정되지 않아 비디오클립이 첨부되지 않았습니다.\n";

std::string Format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The first vsnprintf measures the text and consumes ap, so the copy ap2 is needed for the second
// pass. The size n + 1 lets vsnprintf write its terminator into the slot std::string keeps after
// the last character. A formatting error (n < 0) yields "".
std::string Format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0)
        std::vsnprintf(out.data(), (size_t)n + 1, fmt, ap2);
    va_end(ap2);
    return out;
}

std::string SenderText(const std::string &address)
{
    std::string sender = FieldText(gInitVal.EVT_EMAILSENDER);
    if (sender.empty())
        sender = "mailer@" + address;
    return sender;
}

// Every producer calls this before queueing. The first call resets queue 0 and spawns the send
// thread, and the lock makes concurrent first calls start only one thread. Once the flag is set,
// later calls return at once.
void StartThread()
{
    std::lock_guard<std::mutex> g(gThreadStartLock);
    if (nEmailSendThreadLive)
        return;
    EmailSendQueueInit(0);
    nEmailSendThreadLive = 1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0)
    {
        std::printf("Attribute creation failed\n");
        return;
    }
    if (pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) != 0)
        std::printf("Setting detached attribute failed\n");
    pthread_t th;
    if (pthread_create(&th, &attr, EmailSendThreadFunction, nullptr) != 0)
        std::printf("EmailSendThread creation failed\n");
    else
        pthread_setname_np(th, "EmailSend");
    pthread_attr_destroy(&attr);
}

// Sends one job with the settings of this moment.
void SendJob(unsigned char *data, int size, int code, const RTC_TIME &t, int attach)
{
    // These statics persist across jobs without a lock; SendJob is called only from the send
    // thread.
    static std::string previous_name;
    static int continuation = 0;

    std::string server = FieldText(gInitVal.EVT_EMAILSERVER);
    std::string dest = FieldText(gInitVal.EVT_EMAILDEST);
    std::string login = FieldText(gInitVal.EVT_EMAILID);
    std::string pass = FieldText(gInitVal.EVT_EMAILPASS);
    std::string address = EML_AddressText();
    std::string systemid = FieldText(gInitVal.SYS_SYSTEMID);
    bool warned = false;
    // A code above 100 marks a job sent without a clip: 111 becomes 11 ("Motion"), the warning
    // text is appended and nothing is attached.
    if (code > 100)
    {
        code -= 100;
        warned = true;
    }
    bool korean = gInitVal.SYS_LANGUAGE == 2;
    const EventName &name = NameOf(code);
    int vattach = gInitVal.EVT_EMAILVATTACH;
    int month = t.month + 1;
    // The name is built from the address, event type and job time, with month counted from 0
    // (hence month + 1), and ends in .jpg for JPEG jobs and .avi for clips. Two jobs with the same
    // address, type and second get the same name.
    std::string attach_name = Format(attach ? "%s_%s_%02d%02d%02d_%02d%02d%02d.jpg" : "%s_%s_%02d%02d%02d_%02d%02d%02d.avi",
                                     address.c_str(), name.type, t.year, month, t.day, t.hour, t.minute, t.second);
    // A name equal to the previous job's marks a continuation, which selects the "Continued" text
    // when attachments are on.
    bool continued = attach_name == previous_name;
    if (continued)
        continuation++;
    else
    {
        previous_name = attach_name;
        continuation = 0;
    }
    std::string sender = SenderText(address);
    std::string text;
    if (vattach != 0 && continued)
        text = Format(korean ? kTextKoCont : kTextEnCont, t.century, t.year, month, t.day, t.hour, t.minute, t.second,
                      address.c_str(), systemid.c_str(), name.type, t.century, t.year, month, t.day, t.hour,
                      t.minute, t.second);
    else
        text = Format(korean ? (vattach == 0 ? kTextKoNoAttach : kTextKo) : kTextEn, address.c_str(),
                      systemid.c_str(), name.type, t.century, t.year, month, t.day, t.hour, t.minute, t.second);
    const unsigned char *att = nullptr;
    int att_size = 0;
    const char *att_name = nullptr;
    // A warned job never attaches; otherwise the data is attached only when attachments are on and
    // the job carries bytes.
    if (warned)
        text += korean ? kWarnKo : kWarnEn;
    else if (vattach != 0 && data && size > 0)
    {
        att = data;
        att_size = size;
        att_name = attach_name.c_str();
    }
    // Without authentication, login and password are passed as null.
    bool auth = gInitVal.EVT_EMAILAUTHENT != 0;
    int r = QX_EML_SendMail(server.c_str(), sender.c_str(), korean ? name.subject_ko : name.subject_en,
                            auth ? login.c_str() : nullptr, auth ? pass.c_str() : nullptr, dest.c_str(), att_name,
                            text.c_str(), att, att_size, gInitVal.EVT_EMAILPORT,
                            gInitVal.EVT_EMAILSSL);
    // The result is only printed; the job is not retried, and the send thread frees its data after
    // this returns.
    std::printf("EmailSendThreadFunction :: QX_EML_SendMail return %d\n", r);
}
} // namespace

std::string EML_AddressText(void)
{
    if (gInitVal.NET_DDNSREGISTER != 0 && !(dwCurrentRuntimeError & 0x01))
        return FieldText(gInitVal.NET_CURRENTDOMAIN);
    uint32_t ip = gInitVal.NET_CURRENTIP;
    return Format("%d.%d.%d.%d", (int)(ip >> 24), (int)(ip >> 16 & 0xff), (int)(ip >> 8 & 0xff), (int)(ip & 0xff));
}

// Resets the indices without freeing buffers still held; returns 1, or -1 for a bad queue number.
int EmailSendQueueInit(int queue)
{
    if (queue < 0 || queue >= kQueues)
        return -1;
    auto &q = gsEmailSendQueue[queue];
    std::lock_guard<std::mutex> g(q.lock);
    q.head = q.tail = q.count = 0;
    return 1;
}

// Frees every pending buffer from tail onward, including borrowed clips, whose ownership the queue
// took.
int EmailSendQueueClear(int queue)
{
    if (queue < 0 || queue >= kQueues)
        return -1;
    auto &q = gsEmailSendQueue[queue];
    std::lock_guard<std::mutex> g(q.lock);
    while (q.count > 0)
    {
        std::free(q.data[q.tail]);
        q.data[q.tail] = nullptr;
        q.tail = (q.tail + 1) % kRing;
        q.count--;
    }
    q.head = q.tail = 0;
    return 1;
}

// With copy 1, the bytes are duplicated and the caller keeps its buffer; otherwise the queue takes
// the pointer itself. Both the target queue's count and the combined count of queues 0 and 1 must
// stay below the limit. Example: copy 0 with one job in each of queues 0 and 1 gives a total of 2
// and is refused. Returns the new count.
int EmailSendQueuePut(int queue, int size, unsigned char *data, int code, RTC_TIME time, int attach, int copy,
                      short kind)
{
    if (queue < 0 || queue >= kQueues || size < 0)
        return -1;
    int limit = copy == 1 ? 4 : 2;
    // Lock order: queue 0, queue 1, then the queue itself.
    std::scoped_lock both(gsEmailSendQueue[0].lock, gsEmailSendQueue[1].lock);
    std::unique_lock<std::mutex> lq(gsEmailSendQueue[queue].lock, std::defer_lock);
    if (queue > 1)
        lq.lock();
    auto &q = gsEmailSendQueue[queue];
    if (q.count >= limit)
        return -1;
    int c1 = gsEmailSendQueue[1].count;
    int total = gsEmailSendQueue[0].count + c1;
    if (total >= limit)
    {
        LOG_ERR("total_queue_number %d(%d,%d) skip nID %d", total, gsEmailSendQueue[0].count, c1, queue);
        return -1;
    }
    unsigned char *stored = nullptr;
    // A size of 0 stores a null pointer whatever data is, so nothing needs freeing later.
    if (size > 0)
    {
        if (copy == 1)
        {
            stored = static_cast<unsigned char *>(std::malloc((size_t)size));
            if (!stored)
                return -1;
            std::memcpy(stored, data, (size_t)size);
        }
        else
            stored = data;
    }
    q.data[q.head] = stored;
    q.size[q.head] = size;
    q.code[q.head] = code;
    q.time[q.head] = time;
    q.attach[q.head] = attach;
    q.kind[q.head] = kind;
    q.head = (q.head + 1) % kRing;
    q.count++;
    return q.count;
}

// Ownership of *data passes to the caller: the slot is cleared so EmailSendQueueClear cannot free
// it again. Returns the count left, or -1 when the queue is empty.
int EmailSendQueueGet(int queue, int *size, unsigned char **data, int *code, RTC_TIME *time, int *attach, short *kind)
{
    if (queue < 0 || queue >= kQueues)
        return -1;
    auto &q = gsEmailSendQueue[queue];
    std::lock_guard<std::mutex> g(q.lock);
    if (q.count <= 0)
        return -1;
    *size = q.size[q.tail];
    *data = q.data[q.tail];
    *code = q.code[q.tail];
    *time = q.time[q.tail];
    *attach = q.attach[q.tail];
    *kind = q.kind[q.tail];
    q.data[q.tail] = nullptr;
    q.tail = (q.tail + 1) % kRing;
    q.count--;
    return q.count;
}

int EmailSendQueueGetNum(int queue)
{
    if (queue < 0 || queue >= kQueues)
        return -1;
    auto &q = gsEmailSendQueue[queue];
    std::lock_guard<std::mutex> g(q.lock);
    return q.count;
}

int EventRecEmailSendWithoutVideo(int code)
{
    StartThread();
    RTC_TIME t{};
    QX_ETC_RTC_GetTime(&t);
    // A zero-size copied job carries no data, so SendJob sends text only.
    return EmailSendQueuePut(0, 0, nullptr, code, t, 0, 1, 0);
}

int EventRecEmailSendWithJPEG(int code, const unsigned char *jpeg, int size)
{
    std::printf("EventRecEmailSendWithJPEG\n");
    StartThread();
    RTC_TIME t{};
    QX_ETC_RTC_GetTime(&t);
    // The JPEG is copied (copy 1), so the caller may reuse its buffer at once; attach 1 gives the
    // file a .jpg name.
    return EmailSendQueuePut(0, size, const_cast<unsigned char *>(jpeg), code, t, 1, 1, 0);
}

// The clip is queued without copying. If the queue refuses it, it is freed here, so the caller
// gives up the buffer either way. The two ints are reinterpreted byte for byte as the job time.
int EventRecEmailCallback(int rec_id, unsigned char *clip, int size, int code, int time0, int time1)
{
    std::printf("EventRecEmailCallback\n");
    StartThread();
    RTC_TIME t;
    int words[2] = {time0, time1};
    std::memcpy(&t, words, sizeof t);
    int r = EmailSendQueuePut(0, size, clip, code, t, 0, 0, 0);
    if (r < 0)
        std::free(clip);
    return r;
}

// Polls queue 0 every 100 ms and sends jobs one at a time in queue order, freeing each buffer
// after its send.
void *EmailSendThreadFunction(void *)
{
    for (;;)
    {
        if (EmailSendQueueGetNum(0) <= 0)
        {
            usleep(100 * 1000);
            continue;
        }
        int size = 0, code = 0, attach = 0;
        unsigned char *data = nullptr;
        RTC_TIME t{};
        short kind = 0;
        if (EmailSendQueueGet(0, &size, &data, &code, &t, &attach, &kind) < 0)
            continue;
        SendJob(data, size, code, t, attach);
        std::free(data);
    }
    return nullptr;
}

// Sends on the calling thread, without the queue, and returns QX_EML_SendMail's result; the call
// blocks for as long as the mail transfer takes.
int EmailTestSend(void)
{
    std::string server = FieldText(gInitVal.EVT_EMAILSERVER);
    std::string dest = FieldText(gInitVal.EVT_EMAILDEST);
    std::string login = FieldText(gInitVal.EVT_EMAILID);
    std::string pass = FieldText(gInitVal.EVT_EMAILPASS);
    std::string address = EML_AddressText();
    bool korean = gInitVal.SYS_LANGUAGE == 2;
    std::string text = Format(korean ? "시험용으로 %s(으)로 부터 발송된 메일 입니다.\n"
                                     : "This is a test E-mail from the video server or IP camera : %s\n",
                              address.c_str());
    std::string sender = SenderText(address);
    bool auth = gInitVal.EVT_EMAILAUTHENT != 0;
    return QX_EML_SendMail(server.c_str(), sender.c_str(), korean ? "테스트 이메일" : "Test Email",
                           auth ? login.c_str() : nullptr, auth ? pass.c_str() : nullptr, dest.c_str(), nullptr,
                           text.c_str(), nullptr, 0, gInitVal.EVT_EMAILPORT,
                           gInitVal.EVT_EMAILSSL);
}

// Uses only its arguments, no settings. A null login or password becomes "" rather than null, and
// a null text gives the body "\n".
int EmailTestSendwithParam(const char *server, int port, const char *login, const char *password,
                           const char *recipients, const char *sender, const char *subject, const char *text, int tls)
{
    std::string body = std::string(text ? text : "") + "\n";
    return QX_EML_SendMail(server, sender, subject, login ? login : "", password ? password : "", recipients,
                           nullptr, body.c_str(), nullptr, 0, port, tls);
}
