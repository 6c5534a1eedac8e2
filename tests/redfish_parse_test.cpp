// Redfish transfer URIs into requests: every field written, every other field left zero.
#include <curl/curl.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support.h"

using namespace fhtest;

namespace {

constexpr uint32_t kRefused = 0x81000001;
const char* const kLocal = "/tmp/local/f.bin";

struct Row {
    const char* uri;
    uint8_t type;  // 1 download, 2 upload
    uint32_t result;
    uint8_t protocol;
    const char* ip;
    uint32_t port;
    const char* user;
    const char* password;
    const char* read;     // null: the local path where the direction puts it
    const char* storage;  // null: as above
    bool https;
    const char* log;  // a level-2 line the refusal must log, or null
};

RedfishInfo Info(const char* uri, uint8_t type, uint8_t mode = 0) {
    RedfishInfo r{};
    r.ucHandleType = type;
    r.ucFileMode = mode;
    strcpy(r.szLocalPath, kLocal);
    snprintf(r.szRedfishCmd, sizeof r.szRedfishCmd, "%s", uri);
    return r;
}

ComponentInfo Expected(const Row& w) {
    ComponentInfo e{};
    e.ucHandleType = w.type;
    e.ucProtocolType = w.protocol;
    if (w.type == FILEHANDLE_UPLOAD) {
        strcpy(e.szReadAddress, kLocal);
    } else {
        strcpy(e.szStorageAddress, kLocal);
    }
    if (w.read != nullptr) {
        strcpy(e.szReadAddress, w.read);
    }
    if (w.storage != nullptr) {
        strcpy(e.szStorageAddress, w.storage);
    }
    strcpy(e.szIpAdress, w.ip);
    e.uiPort = w.port;
    strcpy(e.szUserName, w.user);
    strcpy(e.szPassword, w.password);
    e.ucHttpsFlag = w.https ? 1 : 0;
    return e;
}

class RedfishParseTest : public FhTest {};

}  // namespace

TEST_F(RedfishParseTest, UriTable) {
    const std::string user31(31, 'u'), user32(32, 'u'), pass32(32, 'p'), pass33(33, 'p');
    const std::string longUser = "ftp://" + user31 + ":" + pass32 + "@10.0.0.5/f";
    const std::string tooLongUser = "ftp://" + user32 + ":p@10.0.0.5/f";
    const std::string tooLongPass = "sftp://u:" + pass33 + "@10.0.0.5/f";
    const Row rows[] = {
        // scheme by scheme
        {"sftp://user:pw@192.168.1.10/home/a.bin", 1, 0, 2, "sftp://192.168.1.10/home/a.bin", 0,
         "user", "pw", nullptr, nullptr, false, nullptr},
        {"sftp://u:p@[::1]:2222/x", 1, 0, 2, "sftp://[::1]/x", 2222, "u", "p", nullptr, nullptr,
         false, nullptr},
        {"scp://u:pa:ss@10.0.0.1/f", 2, 0, 7, "scp://u:pa:ss@10.0.0.1/f", 0, "u", "pa:ss", nullptr,
         nullptr, false, nullptr},
        {"ftp://:@10.0.0.5/", 1, 0, 8, "ftp://:@10.0.0.5/", 0, "", "", nullptr, nullptr, false,
         nullptr},
        {"sftp://u:p@ss@10.0.0.5/f", 1, 0, 2, "sftp://10.0.0.5/f", 0, "u", "p@ss", nullptr, nullptr,
         false, nullptr},
        {"sftp://u:p@10.0.0.5/dir/x@abcd/f", 1, 0, 2, "sftp://abcd/f", 0, "u", "p@10.0.0.5/dir/x",
         nullptr, nullptr, false, nullptr},
        {"ftp://u:p@[::1]/x", 1, 0, 8, "ftp://u:p@[::1]/x", 0, "u", "p", nullptr, nullptr, false,
         nullptr},
        {"ftps://u:p@10.0.0.1/f", 1, 0, 8, "ftps://u:p@10.0.0.1/f", 0, "u", "p", nullptr, nullptr,
         false, nullptr},
        {"scp://u:p@10.0.0.1/dir/-x;y%3Bz", 1, 0, 7, "scp://u:p@10.0.0.1/dir/-x;y%3Bz", 0, "u", "p",
         nullptr, nullptr, false, nullptr},
        {"cifs://user:pw@[::1]:4445/share/dir/f", 2, 0, 4, "[::1]", 4445, "user", "pw", kLocal,
         "/share/dir/f", false, nullptr},
        {"cifs://user:pw@10.0.0.2/share/f", 1, 0, 4, "10.0.0.2", 0, "user", "pw", kLocal,
         "/share/f", false, nullptr},
        {"nfs://10.0.0.1/export/dir/f", 1, 0, 3, "10.0.0.1", 0, "", "", kLocal, "/export/dir/f",
         false, nullptr},
        {"nfs://10.0.0.1/f", 2, 0, 3, "10.0.0.1", 0, "", "", kLocal, "/f", false, nullptr},
        {"tftp://[fe80::1]:69/f.bin", 1, 0, 1, "fe80::1", 69, "", "", "f.bin", nullptr, false,
         nullptr},
        {"tftp://10.0.0.9/dir/up.bin", 2, 0, 1, "10.0.0.9", 0, "", "", nullptr, "dir/up.bin", false,
         nullptr},
        {"http://192.168.1.10:8080/dir/f.bin", 1, 0, 0, "http://192.168.1.10:8080/dir/f.bin", 8080,
         "", "", nullptr, nullptr, false, nullptr},
        {"https://[fe80::1]:443/f", 1, 0, 0, "https://[fe80::1]/f", 443, "", "", nullptr, nullptr,
         true, nullptr},
        {"https://[fe80::1]/f", 1, 0, 0, "https://[fe80::1]/f", 0, "", "", nullptr, nullptr, true,
         nullptr},
        {"http://fe80::1/f", 1, 0, 0, "http://[fe80::1]/f", 0, "", "", nullptr, nullptr, false,
         nullptr},
        {"http://cafe.bad/f", 2, 0, 0, "http://cafe.bad/f", 0, "", "", nullptr, nullptr, false,
         nullptr},
        {"http://10.0.0.1:1/f", 1, 0, 0, "http://10.0.0.1:1/f", 1, "", "", nullptr, nullptr, false,
         nullptr},
        {"http://10.0.0.1:65535/f", 1, 0, 0, "http://10.0.0.1:65535/f", 65535, "", "", nullptr,
         nullptr, false, nullptr},
        {"http://10.0.0.1/", 1, 0, 0, "http://10.0.0.1/", 0, "", "", nullptr, nullptr, false,
         nullptr},
        // no known scheme: a local path
        {"HTTP://10.0.0.1/f", 1, 0, 5, "", 0, "", "", "HTTP://10.0.0.1/f", nullptr, false, nullptr},
        {"/data/other.bin", 2, 0, 5, "", 0, "", "", "/data/other.bin", nullptr, false, nullptr},
        // credentials at their limits
        {longUser.c_str(), 1, 0, 8, longUser.c_str(), 0, user31.c_str(), pass32.c_str(), nullptr,
         nullptr, false, nullptr},
        // refusals
        {"scp://user@10.0.0.1/f", 1, kRefused, 7, "", 0, "", "", nullptr, nullptr, false,
         "regexec() failed: 1"},
        {"sftp://u:p@10.0.0.1", 1, kRefused, 2, "", 0, "", "", nullptr, nullptr, false,
         "regexec() failed: 1"},
        {"http://10.0.0.1", 1, kRefused, 0, "", 0, "", "", nullptr, nullptr, false,
         "regexec() failed: 1"},
        {"http://[FE80::1]/f", 1, kRefused, 0, "", 0, "", "", nullptr, nullptr, false,
         "Ip info parse failed: 1 index: 4."},
        {"http://server.example/f", 1, kRefused, 0, "", 0, "", "", nullptr, nullptr, false,
         "Ip info parse failed: 1 index: 4."},
        {"http://1.2.3/f", 1, kRefused, 0, "", 0, "", "", nullptr, nullptr, false,
         "Check Is Valid IPV4v6Addr failed."},
        {"http://10.0.0.1:0/f", 1, kRefused, 0, "", 0, "", "", nullptr, nullptr, false,
         "Invalid Port=0."},
        {"http://10.0.0.1:65536/f", 1, kRefused, 0, "", 65536, "", "", nullptr, nullptr, false,
         "Invalid Port=65536."},
        {"https://[::1]:0/f", 1, kRefused, 0, "", 0, "", "", nullptr, nullptr, true,
         "Invalid Port=0."},
        {tooLongUser.c_str(), 1, kRefused, 8, "", 0, "", "", nullptr, nullptr, false, nullptr},
        // SCP paths that the server's scp would misread
        {"scp://u:p@10.0.0.1/a%0Ab", 1, kRefused, 7, "", 0, "", "", nullptr, nullptr, false,
         "SCP path refused: control character or leading '-'."},
        {"scp://u:p@10.0.0.1/a%09b", 2, kRefused, 7, "", 0, "", "", nullptr, nullptr, false,
         "SCP path refused: control character or leading '-'."},
        {"scp://u:p@10.0.0.1/~/-r", 1, kRefused, 7, "", 0, "", "", nullptr, nullptr, false,
         "SCP path refused: control character or leading '-'."},
        {"scp://u:p@10.0.0.1/-t", 2, kRefused, 7, "", 0, "", "", nullptr, nullptr, false,
         "SCP path refused: control character or leading '-'."},
        {tooLongPass.c_str(), 1, kRefused, 2, "", 0, "", "", nullptr, nullptr, false, nullptr},
    };
    for (const Row& w : rows) {
        SCOPED_TRACE(w.uri);
        ResetAll();
        RedfishInfo in = Info(w.uri, w.type);
        ComponentInfo out{};
        ASSERT_EQ(w.result, FILEHANDLE_ParseRedfishStruct(&in, &out));
        if (w.log != nullptr) {
            EXPECT_TRUE(Logged(2, w.log));
        }
        if (w.result != 0) {
            // Nothing that could move data: no credentials, no host.
            EXPECT_STREQ("", out.szUserName);
            EXPECT_STREQ("", out.szPassword);
            EXPECT_STREQ("", out.szIpAdress);
            continue;
        }
        ComponentInfo e = Expected(w);
        EXPECT_EQ(e.ucProtocolType, out.ucProtocolType);
        EXPECT_STREQ(e.szIpAdress, out.szIpAdress);
        EXPECT_EQ(e.uiPort, out.uiPort);
        EXPECT_STREQ(e.szUserName, out.szUserName);
        EXPECT_STREQ(e.szPassword, out.szPassword);
        EXPECT_STREQ(e.szReadAddress, out.szReadAddress);
        EXPECT_STREQ(e.szStorageAddress, out.szStorageAddress);
        EXPECT_EQ(e.ucHttpsFlag, out.ucHttpsFlag);
        EXPECT_EQ(0, memcmp(&e, &out, sizeof e)) << "a field outside the table was written";
    }
}

// URIs an attacker would try. Each is refused (host null), or libcurl reads from the
// request URL exactly the scheme it was given and the host the parser validated.
TEST_F(RedfishParseTest, HostileUrisMeanOneThing) {
    const std::string longPath = "http://10.0.0.1/" + std::string(2000, 'a');
    const struct {
        const char* uri;
        const char* host;  // what libcurl must connect to, or null: refused
    } rows[] = {
        // another scheme behind a known prefix
        {"sftp-file://u:p@127.0.0.1/etc/shadow", nullptr},
        {"sftp.file://u:p@127.0.0.1/etc/passwd", nullptr},
        {"ftp-gopher://u:p@127.0.0.1:6379/_INFO", nullptr},
        {"http-gopher://[::ffff:7f00:1]:6379/_INFO", nullptr},
        {"http-dict://[::1]:11211/stats", nullptr},
        {"https-file:///etc/passwd", nullptr},
        {"sftpx://u:p@10.0.0.1/f", nullptr},
        {"httpx://10.0.0.1/f", nullptr},
        {"ftpes://u:p@10.0.0.1/f", nullptr},
        {"tftp-x://10.0.0.1/f", nullptr},
        {"nfs+ssh://10.0.0.1/f", nullptr},
        {"cifs-smb://u:p@10.0.0.1/s/f", nullptr},
        {"https:/host:8443/http://10.0.0.1/f", nullptr},
        {"scp:/u:p@h/scp://u:p@10.0.0.1/f", nullptr},
        // credentials that would move the host in the URL
        {"ftp://u:p@evil.example.com:2121/x@10.0.0.1/f", nullptr},
        {"ftp://host#:p@10.0.0.1/f", nullptr},
        {"scp://host?:p@10.0.0.1/f", nullptr},
        {"ftp://u:p\\@10.0.0.1/f", nullptr},
        {"ftp://u\\x:p@10.0.0.1/f", nullptr},
        {"scp://u:p@10.0.0.1@cafe/f", nullptr},
        {"ftp://u:p@[::1]:21@cafe/f", nullptr},
        {"ftp://u:p@ss@10.0.0.5/f", nullptr},
        {"ftp://u:p@10.0.0.5/dir/x@abcd/f", nullptr},
        {"scp://u:p\x01@10.0.0.1/f", nullptr},
        {"sftp://r\x7fo:p@10.0.0.1/f", nullptr},
        // host parts that are not one address
        {"sftp://u:p@[localhost]:22/f", nullptr},
        {"http://[cafe]/f", nullptr},
        {"http://[::1]:80@cafe/f", nullptr},
        {"http://x[::1]:80/f", nullptr},
        {"http://[::1]:80x/f", nullptr},
        {"http://10.0.0.1:80:81/f", nullptr},
        {"http://cafe.bad:80/f", nullptr},
        {"http://10.0.0.1@evil/f", nullptr},
        {"http://10.0.0.1:8080@10.0.0.2/f", nullptr},
        {"https://10.0.0.1\\@evil/f", nullptr},
        {"http://10.0.0.1#@evil/f", nullptr},
        {"http://10.0.0.1\t/f", nullptr},
        {"http://10.0.0.1:+80/f", nullptr},
        {"http://10.0.0.1:99999999999999999999/f", nullptr},
        {"http://127.1/f", nullptr},
        {"http://0177.0.0.1/f", nullptr},
        {"http://2130706433/f", nullptr},
        {"http://0x7f.1/f", nullptr},
        {"http://%31%30.0.0.1/f", nullptr},
        {"http://[fe80::1%25eth0]/f", nullptr},
        {"http://[fe80::1%eth0]:80/f", nullptr},
        // texts libcurl refuses or would split: control characters, white space
        {"http://10.0.0.1/f\r\nHost: evil", nullptr},
        {"ftp://u:p@10.0.0.1/f\r\nDELE x", nullptr},
        {"http://10.0.0.1/a b", nullptr},
        // accepted: the validated host is the one libcurl reads
        {"http://10.0.0.1/f%0d%0aX", "10.0.0.1"},
        {"https://10.0.0.1:443/f@evil", "10.0.0.1"},
        {"http://10.0.0.1/f?x#@evil", "10.0.0.1"},
        {"http://::ffff:127.0.0.1/f", "[::ffff:127.0.0.1]"},
        {"http://[::ffff:7f00:1]:6379/f", "[::ffff:7f00:1]"},
        {"sftp://u:p@[0:0::1]/f", "[::1]"},
        {"sftp://u:p@10.0.0.5/dir/x@abcd/f", "abcd"},
        {"sftp://u:p@evil.example.com:2121/x@10.0.0.1/f", "10.0.0.1"},
        {"scp://u:p%40q@10.0.0.1/f", "10.0.0.1"},
        {"ftp://u::p@10.0.0.1:21/f", "10.0.0.1"},
        {"ftps://u:p@10.0.0.1/f", "10.0.0.1"},
        {"http://10.0.0.1:00080/f", "10.0.0.1"},
        {"http://[::]/f", "[::]"},
        {longPath.c_str(), "10.0.0.1"},
    };
    // Four threads at once: the parser keeps no state, so every answer is the same.
    auto check = [&rows] {
        for (const auto& w : rows) {
            SCOPED_TRACE(w.uri);
            RedfishInfo in = Info(w.uri, 1);
            ComponentInfo out{};
            uint32_t rc = FILEHANDLE_ParseRedfishStruct(&in, &out);
            if (w.host == nullptr) {
                EXPECT_EQ(kRefused, rc);
                EXPECT_STREQ("", out.szIpAdress);
                EXPECT_STREQ("", out.szPassword);
                continue;
            }
            ASSERT_EQ(0u, rc);
            CURLU* u = curl_url();
            ASSERT_EQ(CURLUE_OK, curl_url_set(u, CURLUPART_URL, out.szIpAdress, 0));
            char *scheme = nullptr, *host = nullptr;
            curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
            curl_url_get(u, CURLUPART_HOST, &host, 0);
            EXPECT_EQ(std::string(w.uri, strstr(w.uri, "://")), scheme);
            EXPECT_STREQ(w.host, host);
            curl_free(scheme);
            curl_free(host);
            curl_url_cleanup(u);
        }
    };
    std::vector<std::thread> threads(4);
    for (auto& t : threads) {
        t = std::thread(check);
    }
    for (auto& t : threads) {
        t.join();
    }
}

TEST_F(RedfishParseTest, DirectionAndArguments) {
    ComponentInfo out{};
    RedfishInfo in = Info("http://10.0.0.1/f", 2, 1);
    ASSERT_EQ(0u, FILEHANDLE_ParseRedfishStruct(&in, &out));
    EXPECT_EQ(1, out.ucKeepSourceFlag);  // upload hands the file mode on
    out = ComponentInfo{};
    in = Info("http://10.0.0.1/f", 1, 1);
    ASSERT_EQ(0u, FILEHANDLE_ParseRedfishStruct(&in, &out));
    EXPECT_EQ(0, out.ucKeepSourceFlag);  // a download does not
    for (uint8_t type : {0, 3, 255}) {
        ResetAll();
        in = Info("http://10.0.0.1/f", type);
        out = ComponentInfo{};
        EXPECT_EQ(kRefused, FILEHANDLE_ParseRedfishStruct(&in, &out));
        EXPECT_TRUE(Logged(2, "invalid ucHandleType: " + std::to_string(type)));
    }
    EXPECT_EQ(0xbc000001u, FILEHANDLE_ParseRedfishStruct(nullptr, &out));
    EXPECT_EQ(0xbc000001u, FILEHANDLE_ParseRedfishStruct(&in, nullptr));
    // Unterminated texts are read only within their arrays.
    memset(in.szLocalPath, 'a', sizeof in.szLocalPath);
    memset(in.szRedfishCmd, 'b', sizeof in.szRedfishCmd);
    in.ucHandleType = 1;
    out = ComponentInfo{};
    EXPECT_EQ(0u, FILEHANDLE_ParseRedfishStruct(&in, &out));
    EXPECT_EQ(5, out.ucProtocolType);
    EXPECT_EQ(1023u, strlen(out.szReadAddress));
}

TEST_F(RedfishParseTest, PasswordNeverLoggedInClear) {
    RedfishInfo in = Info("ftp://admin:S3cret!pw@10.0.0.5/f", 1);
    ComponentInfo out{};
    ASSERT_EQ(0u, FILEHANDLE_ParseRedfishStruct(&in, &out));
    EXPECT_STREQ("S3cret!pw", out.szPassword);
    EXPECT_EQ(0u, CountLogged("S3cret!pw"));
    EXPECT_TRUE(Logged(6,
                       "szIpAdress=ftp://admin:***@10.0.0.5/f,szReadAddress=,Port=0,"
                       "szStorageAddress=/tmp/local/f.bin,szUserName=admin,szPassword=******"));
}
