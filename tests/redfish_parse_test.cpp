// Redfish transfer URIs into requests: every field written, every other field left zero.
#include <curl/curl.h>
#include <string.h>

#include <string>
#include <thread>

#include "tests/support.h"

using namespace fhtest;

namespace {

constexpr uint32_t kRefused = FILEHANDLE_FAILED;
const char* const kLocal = "/tmp/local/f.bin";

// File mode 1 throughout: an upload hands it on, a download does not.
uint32_t Parse(const char* uri, uint8_t type, ComponentInfo* out) {
    RedfishInfo in = UriRequest(type, kLocal, uri);
    return FILEHANDLE_ParseRedfishStruct(&in, out);
}

// The fields the parser writes, for a readable difference.
std::string Fields(const ComponentInfo& r) {
    return std::to_string(r.ucProtocolType) + " " + r.szIpAdress + " port " +
           std::to_string(r.uiPort) + " user " + r.szUserName + " password " + r.szPassword +
           " read " + r.szReadAddress + " storage " + r.szStorageAddress;
}

class RedfishParseTest : public FhTest {};

}  // namespace

TEST_F(RedfishParseTest, UriTable) {
    const std::string user31(31, 'u'), pass32(32, 'p');
    const std::string longest = "ftp://" + user31 + ":" + pass32 + "@10.0.0.5/f";
    const struct {
        const char* uri;
        uint8_t type;  // 1 download, 2 upload
        uint8_t protocol;
        const char* ip;
        uint32_t port;
        const char* user = "";
        const char* password = "";
        const char* read = nullptr;     // null: the local path where the direction puts it
        const char* storage = nullptr;  // null: as above
    } rows[] = {
        {"sftp://user:pw@192.168.1.10/home/a.bin", 1, 2, "sftp://192.168.1.10/home/a.bin", 0,
         "user", "pw"},
        {"sftp://u:p@[::1]:2222/x", 1, 2, "sftp://[::1]/x", 2222, "u", "p"},
        {"scp://u:pa:ss@10.0.0.1/f", 2, 7, "scp://u:pa:ss@10.0.0.1/f", 0, "u", "pa:ss"},
        {"ftp://:@10.0.0.5/", 1, 8, "ftp://:@10.0.0.5/", 0},
        {"sftp://u:p@ss@10.0.0.5/f", 1, 2, "sftp://10.0.0.5/f", 0, "u", "p@ss"},
        {"sftp://u:p@10.0.0.5/dir/x@abcd/f", 1, 2, "sftp://abcd/f", 0, "u", "p@10.0.0.5/dir/x"},
        {"ftp://u:p@[::1]/x", 1, 8, "ftp://u:p@[::1]/x", 0, "u", "p"},
        {"ftps://u:p@10.0.0.1/f", 1, 8, "ftps://u:p@10.0.0.1/f", 0, "u", "p"},
        {"scp://u:p@10.0.0.1/dir/-x;y%3Bz", 1, 7, "scp://u:p@10.0.0.1/dir/-x;y%3Bz", 0, "u", "p"},
        {"cifs://user:pw@[::1]:4445/share/dir/f", 2, 4, "[::1]", 4445, "user", "pw", kLocal,
         "/share/dir/f"},
        {"cifs://user:pw@10.0.0.2/share/f", 1, 4, "10.0.0.2", 0, "user", "pw", kLocal, "/share/f"},
        {"nfs://10.0.0.1/export/dir/f", 1, 3, "10.0.0.1", 0, "", "", kLocal, "/export/dir/f"},
        {"tftp://[fe80::1]:69/f.bin", 1, 1, "fe80::1", 69, "", "", "f.bin"},
        {"tftp://10.0.0.9/dir/up.bin", 2, 1, "10.0.0.9", 0, "", "", nullptr, "dir/up.bin"},
        // the highest port, for a protocol that libcurl does not check later
        {"nfs://10.0.0.1:65535/f", 2, 3, "10.0.0.1", 65535, "", "", kLocal, "/f"},
        {"http://192.168.1.10:8080/dir/f.bin", 1, 0, "http://192.168.1.10:8080/dir/f.bin", 8080},
        {"https://[fe80::1]:443/f", 1, 0, "https://[fe80::1]/f", 443},
        {"http://fe80::1/f", 1, 0, "http://[fe80::1]/f", 0},
        {"http://cafe.bad/f", 2, 0, "http://cafe.bad/f", 0},
        {"http://10.0.0.1:1/f", 1, 0, "http://10.0.0.1:1/f", 1},
        {"http://10.0.0.1/", 1, 0, "http://10.0.0.1/", 0},
        // no known scheme: a local path
        {"HTTP://10.0.0.1/f", 1, 5, "", 0, "", "", "HTTP://10.0.0.1/f"},
        {"/data/other.bin", 2, 5, "", 0, "", "", "/data/other.bin"},
        // credentials at their limits
        {longest.c_str(), 1, 8, longest.c_str(), 0, user31.c_str(), pass32.c_str()},
    };
    for (const auto& w : rows) {
        SCOPED_TRACE(w.uri);
        ComponentInfo out{};
        ASSERT_EQ(0u, Parse(w.uri, w.type, &out));
        ComponentInfo e{};
        e.ucHandleType = w.type;
        e.ucProtocolType = w.protocol;
        e.ucKeepSourceFlag = w.type == FILEHANDLE_UPLOAD ? 1 : 0;
        e.ucHttpsFlag = strncmp(w.uri, "https:", 6) == 0 ? 1 : 0;
        strcpy(w.type == FILEHANDLE_UPLOAD ? e.szReadAddress : e.szStorageAddress, kLocal);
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
        EXPECT_EQ(Fields(e), Fields(out));
        EXPECT_EQ(0, memcmp(&e, &out, sizeof e)) << "a field outside the table was written";
    }
}

// URIs that do not fit and URIs an attacker would try, in both directions and with
// directions that do not exist. Each is refused with nothing left that could move data
// (host null), or libcurl reads from the request URL exactly the scheme it was given and
// the host the parser validated.
TEST_F(RedfishParseTest, RefusedOrMeanOneThing) {
    const std::string longPath = "http://10.0.0.1/" + std::string(2000, 'a');
    const std::string tooLongUser = "ftp://" + std::string(32, 'u') + ":p@10.0.0.5/f";
    const std::string tooLongPass = "sftp://u:" + std::string(33, 'p') + "@10.0.0.5/f";
    // A host name label holds 63 characters at most (of the letters a host may have here).
    const std::string label63 = std::string(63, 'a') + ".bad";
    const std::string label64 = "http://a" + label63 + "/f", name63 = "http://" + label63 + "/f";
    const char* const refused[] = {
        // not of their pattern (NFS and TFTP requests are not checked by libcurl later)
        "nfs://1.2.3/f", "tftp://1.2.3/f", "tftp://10.0.0.1:0/f", "scp://user@10.0.0.1/f",
        "sftp://u:p@10.0.0.1", "http://10.0.0.1", "http://[FE80::1]/f", "http://server.example/f",
        "http://1.2.3/f", "https://[::1]:0/f", "nfs://10.0.0.1:65536/f",
        "cifs://u:p@10.0.0.1:65536/s/f", "tftp://10.0.0.1:65536/f", label64.c_str(),
        tooLongUser.c_str(), tooLongPass.c_str(),
        // SCP paths that the server's scp would misread
        "scp://u:p@10.0.0.1/a%0Ab", "scp://u:p@10.0.0.1/a%09b", "scp://u:p@10.0.0.1/~/-r",
        "scp://u:p@10.0.0.1/-t",
        // another scheme behind a known prefix
        "sftp-file://u:p@127.0.0.1/etc/shadow", "sftp.file://u:p@127.0.0.1/etc/passwd",
        "ftp-gopher://u:p@127.0.0.1:6379/_INFO", "http-gopher://[::ffff:7f00:1]:6379/_INFO",
        "http-dict://[::1]:11211/stats", "https-file:///etc/passwd", "sftpx://u:p@10.0.0.1/f",
        "httpx://10.0.0.1/f", "ftpes://u:p@10.0.0.1/f", "tftp-x://10.0.0.1/f", "nfsx://10.0.0.1/f",
        "cifsx://u:p@10.0.0.1/s/f", "tftpx://10.0.0.1/f", "nfs+ssh://10.0.0.1/f",
        "cifs-smb://u:p@10.0.0.1/s/f", "https:/host:8443/http://10.0.0.1/f",
        "scp:/u:p@h/scp://u:p@10.0.0.1/f",
        // credentials that would move the host in the URL
        "ftp://u:p@evil.example.com:2121/x@10.0.0.1/f", "ftp://host#:p@10.0.0.1/f",
        "scp://host?:p@10.0.0.1/f", "ftp://u:p\\@10.0.0.1/f", "ftp://u\\x:p@10.0.0.1/f",
        "scp://u:p@10.0.0.1@cafe/f", "ftp://u:p@[::1]:21@cafe/f", "ftp://u:p@ss@10.0.0.5/f",
        "ftp://u:p@10.0.0.5/dir/x@abcd/f", "scp://u:p\x01@10.0.0.1/f", "sftp://r\x7fo:p@10.0.0.1/f",
        // host parts that are not one address
        "sftp://u:p@[localhost]:22/f", "http://[cafe]/f", "http://[::1]:80@cafe/f",
        "http://x[::1]:80/f", "http://[::1]:80x/f", "http://10.0.0.1:80:81/f",
        "http://cafe.bad:80/f", "http://10.0.0.1@evil/f", "http://10.0.0.1:8080@10.0.0.2/f",
        "https://10.0.0.1\\@evil/f", "http://10.0.0.1#@evil/f", "http://10.0.0.1\t/f",
        "http://10.0.0.1:+80/f", "http://10.0.0.1:99999999999999999999/f", "http://127.1/f",
        "http://0177.0.0.1/f", "http://2130706433/f", "http://0x7f.1/f", "http://%31%30.0.0.1/f",
        "http://[fe80::1%25eth0]/f", "http://[fe80::1%eth0]:80/f",
        // texts libcurl refuses or would split: control characters, white space
        "http://10.0.0.1/f\r\nHost: evil", "ftp://u:p@10.0.0.1/f\r\nDELE x", "http://10.0.0.1/a b"};
    const struct {
        const char* uri;
        const char* host;  // what libcurl must connect to
    } accepted[] = {
        {"http://10.0.0.1/f%0d%0aX", "10.0.0.1"},
        {"https://10.0.0.1:443/f@evil", "10.0.0.1"},
        {"http://10.0.0.1/f?x#@evil", "10.0.0.1"},
        {"http://::ffff:127.0.0.1/f", "[::ffff:127.0.0.1]"},
        {"http://[::ffff:7f00:1]:6379/f", "[::ffff:7f00:1]"},
        {"sftp://u:p@[0:0::1]/f", "[::1]"},
        {"sftp://u:p@evil.example.com:2121/x@10.0.0.1/f", "10.0.0.1"},
        {"scp://u:p%40q@10.0.0.1/f", "10.0.0.1"},
        {"ftp://u::p@10.0.0.1:21/f", "10.0.0.1"},
        {"http://10.0.0.1:00080/f", "10.0.0.1"},
        {"http://[::]/f", "[::]"},
        {longPath.c_str(), "10.0.0.1"},
        {name63.c_str(), label63.c_str()},
    };
    // Four threads at once: the parser keeps no state, so every answer is the same.
    auto check = [&] {
        for (uint8_t type : {0, 1, 2, 3, 255}) {
            for (const char* uri : refused) {
                SCOPED_TRACE(std::string(uri) + " type " + std::to_string(type));
                ComponentInfo out{};
                EXPECT_EQ(kRefused, Parse(uri, type, &out));
                EXPECT_STREQ("", out.szIpAdress);
                EXPECT_STREQ("", out.szUserName);
                EXPECT_STREQ("", out.szPassword);
            }
            if (type != FILEHANDLE_DOWNLOAD && type != FILEHANDLE_UPLOAD) {
                continue;  // no direction: refused before the URI is read, as above
            }
            for (const auto& w : accepted) {
                SCOPED_TRACE(std::string(w.uri) + " type " + std::to_string(type));
                ComponentInfo out{};
                ASSERT_EQ(0u, Parse(w.uri, type, &out));
                CURLU* u = curl_url();
                char *scheme = nullptr, *host = nullptr;
                ASSERT_EQ(CURLUE_OK, curl_url_set(u, CURLUPART_URL, out.szIpAdress, 0));
                curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
                curl_url_get(u, CURLUPART_HOST, &host, 0);
                EXPECT_EQ(std::string(w.uri, strstr(w.uri, "://")), scheme);
                EXPECT_STREQ(w.host, host);
                curl_free(scheme);
                curl_free(host);
                curl_url_cleanup(u);
            }
        }
    };
    std::thread threads[] = {std::thread(check), std::thread(check), std::thread(check),
                             std::thread(check)};
    for (auto& t : threads) {
        t.join();
    }
}

TEST_F(RedfishParseTest, NullArgumentsAndUnterminatedTexts) {
    RedfishInfo in = UriRequest(1, kLocal, "http://10.0.0.1/f");
    ComponentInfo out{};
    EXPECT_EQ(FILEHANDLE_IN_NULL_POINTER, FILEHANDLE_ParseRedfishStruct(nullptr, &out));
    EXPECT_EQ(FILEHANDLE_IN_NULL_POINTER, FILEHANDLE_ParseRedfishStruct(&in, nullptr));
    // Unterminated texts are read only within their arrays.
    memset(in.szLocalPath, 'a', sizeof in.szLocalPath);
    memset(in.szRedfishCmd, 'b', sizeof in.szRedfishCmd);
    EXPECT_EQ(0u, FILEHANDLE_ParseRedfishStruct(&in, &out));
    EXPECT_EQ(5, out.ucProtocolType);
    EXPECT_EQ(1023u, strlen(out.szReadAddress));
}

TEST_F(RedfishParseTest, PasswordNeverLoggedInClear) {
    ComponentInfo out{};
    ASSERT_EQ(0u, Parse("ftp://admin:S3cret!pw@10.0.0.5/f", 1, &out));
    EXPECT_STREQ("S3cret!pw", out.szPassword);
    EXPECT_EQ(0u, CountLogged("S3cret!pw"));
    EXPECT_TRUE(Logged(6,
                       "szIpAdress=ftp://admin:***@10.0.0.5/f,szReadAddress=,Port=0,"
                       "szStorageAddress=/tmp/local/f.bin,szUserName=admin,szPassword=******"));
}
