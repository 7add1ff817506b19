// ONVIF bridge throughput: GetDeviceInformation with a fresh UsernameToken
// digest per request from 16 concurrent clients through QX_ONVIF_process
// (SOAP parse, WS-Security check, handler, serialization; the web server's
// HTTP layer is not part of it). Prints requests per second and latency
// percentiles. bench_onvif [seconds] [clients]
#include "devroot.h"
#include "initval.h"
#include "onvif/onvif_bridge.h"
#include "sysclock.h"
#include "users/userman.h"
#include "userman_build.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
// Encodes n bytes as Base64 with OpenSSL. The buffer holds 4 characters for each started 3-byte
// group, plus the NUL that EVP_EncodeBlock writes, and is then cut to the returned length: the
// 20-byte digest gives 28 characters in a 29-byte buffer.
std::string b64(const unsigned char *p, size_t n)
{
    std::string out(4 * ((n + 2) / 3) + 1, '\0');
    int k = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), p, static_cast<int>(n));
    out.resize(static_cast<size_t>(k));
    return out;
}

// Builds one GetDeviceInformation SOAP request for admin with a WS-Security UsernameToken digest,
// Base64(SHA-1(raw nonce bytes + Created string + password)). Each call takes a new random nonce
// and the current UTC time, so each request carries its own token.
std::string request(const char *password)
{
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    long long now = onvif_utc_now();
    time_t t = static_cast<time_t>(now);
    struct tm tm;
    gmtime_r(&t, &tm);
    char created[32];
    // Created is UTC in whole seconds with a Z suffix; the same string goes into the digest and
    // into the Created element, so both always agree.
    std::strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string all(reinterpret_cast<char *>(nonce), sizeof nonce);
    all += created;
    all += password;
    unsigned char md[20];
    unsigned int len = 0;
    EVP_Digest(all.data(), all.size(), md, &len, EVP_sha1(), nullptr);
    return std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\">"
                       "<s:Header><Security xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
                       "oasis-200401-wss-wssecurity-secext-1.0.xsd\"><UsernameToken><Username>admin</Username>"
                       "<Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-"
                       "profile-1.0#PasswordDigest\">") +
           b64(md, 20) + "</Password><Nonce>" + b64(nonce, sizeof nonce) +
           "</Nonce><Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-utility-1.0.xsd\">" +
           created +
           "</Created></UsernameToken></Security></s:Header><s:Body>"
           "<GetDeviceInformation xmlns=\"http://www.onvif.org/ver10/device/wsdl\"/></s:Body></s:Envelope>";
}

struct Reply
{
    std::string text;
};
// Output callback for QX_ONVIF_process: the opaque pointer is the Reply passed with the request,
// and each call appends its piece, so the whole HTTP response builds up however many calls the
// bridge makes.
void collect(void *request, const char *data, int n, ONVIF_REQUEST_CONTEXT *)
{
    static_cast<Reply *>(request)->text.append(data, static_cast<size_t>(n));
}
} // namespace

int main(int argc, char **argv)
{
    // atof accepts fractional durations such as 0.5.
    double seconds = argc > 1 ? std::atof(argv[1]) : 5;
    int clients = argc > 2 ? std::atoi(argv[2]) : 16;
    char tmpl[] = "/tmp/ipcam-bench-onvif-XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    DEV_SetRoot(tmpl);
    DEV_PrepareRoot();
    INI_BuildStaticDefaults(&gInitVal);
    {
        std::string zeros(0x20000, '\0');
        FILE *f = DEV_fopen("/config/config.cfg", "wb");
        std::fwrite(zeros.data(), 1, zeros.size(), f);
        std::fclose(f);
    }
    USERMAN_Init();
    QX_ONVIF_Init();
    std::fprintf(stderr, "bench_onvif: %d clients, %.1f s\n", clients, seconds);
    // Requests are prepared beforehand so that the clients measure the bridge.
    std::atomic<bool> stop{false};
    std::atomic<long> errors{0};
    // One latency list per client, so each thread pushes to its own vector without a lock; the
    // lists are merged only after every thread is joined.
    std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            auto &mine = lat[static_cast<size_t>(c)];
            while (!stop)
            {
                // The request is built before t0, so its SHA-1 and string building fall outside
                // the measured latency.
                std::string body = request(IPCAM_ADMIN_DEFAULT_PASSWORD);
                Reply reply;
                auto t0 = std::chrono::steady_clock::now();
                QX_ONVIF_process("/onvif/device_service", "", body.data(), static_cast<int>(body.size()), collect,
                                 &reply, "127.0.0.1");
                auto t1 = std::chrono::steady_clock::now();
                mine.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
                // A reply counts as good only when it starts with the 200 status line and contains
                // a SerialNumber element from the handler.
                if (reply.text.compare(0, 15, "HTTP/1.1 200 OK") != 0 ||
                    reply.text.find("SerialNumber") == std::string::npos)
                {
                    // errors++ yields the old count, so only the first bad reply is printed, cut
                    // to 1500 characters.
                    if (errors++ == 0)
                        std::fprintf(stderr, "bad reply: %.1500s\n", reply.text.c_str());
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    // Elapsed runs from before the threads start until after all joins, so it also covers thread
    // start-up and the requests still in flight when stop was set.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::vector<double> all;
    for (auto &v : lat)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // Nearest-rank percentile on the sorted list: index floor(p*n), clamped to n-1. With 1000
    // samples, p99 reads element 990 and p50 element 500; an empty run gives 0.
    auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, size_t(p * all.size()))]; };
    std::printf("GetDeviceInformation (UsernameToken digest), %d clients: %zu requests in %.2f s = %.0f req/s; "
                "latency p50 %.2f ms, p99 %.2f ms, max %.2f ms; %ld bad replies\n",
                clients, all.size(), elapsed, all.size() / elapsed, pct(0.50), pct(0.99),
                all.empty() ? 0.0 : all.back(), errors.load());
    std::string cmd = std::string("rm -rf '") + tmpl + "'";
    if (std::system(cmd.c_str()) != 0)
        return 1;
    // The exit status is 1 when the temporary root cannot be removed or when any reply was bad.
    return errors ? 1 : 0;
}
