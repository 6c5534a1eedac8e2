// fhxfer: move one file through the file-transfer task library and watch it happen; list,
// follow and delete tasks from any process; read the failure events and the diagnostic
// log. `fhxfer help` lists the commands, `fhxfer help COMMAND` (or COMMAND --help)
// describes one. Every command takes --json and then prints one JSON document on
// standard output (watch: one per line and refresh).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/raii.h"
#include "common/redact.h"
#include "frontend/filehandle_ulanddl.h"
#include "platform/bmc_platform.h"

namespace {

using Json = nlohmann::ordered_json;

// Exit status, one per failure class (also in `fhxfer help`).
enum Exit {
    kExitOk = 0,
    kExitUsage = 1,    // the command line is wrong
    kExitRefused = 2,  // the library rejected the request (URI, parameters, protocol)
    kExitFailed = 3,   // the transfer failed at the remote end or on the way
    kExitLookup = 4,   // no such task, or its record cannot be read
    kExitLocal = 5,    // the local file is missing, unreadable or cannot be written
    kExitBusy = 6,     // no task could start: every slot in use, no task database
};

const char kExitHelp[] =
    "exit status:\n"
    "  0  success\n"
    "  1  usage: the command line is wrong\n"
    "  2  refused: the library rejected the request before any data moved (URI,\n"
    "     parameters, protocol, local path rules)\n"
    "  3  failed: the transfer failed at the remote end or on the way (host, remote\n"
    "     file, credentials, network, share)\n"
    "  4  lookup: no such task, or its record or a log cannot be read\n"
    "  5  local: the local file is missing, unreadable or cannot be written\n"
    "  6  busy: no task could start (all ten task slots in use, no task database)\n";

// The failure class of a library result code. `started`: the code is a finished task's
// (the request was taken), not the entry's answer.
int ExitFor(uint32_t result, bool started) {
    switch (result) {
        case 0:
            return kExitOk;
        case FILEHANDLE_E_LOCAL_FILE:
        case FILEHANDLE_IN_LOCAL_FILE:
            return kExitLocal;
        case FILEHANDLE_E_START_FAILED:
        case FILEHANDLE_E_NO_DB:
        case FILEHANDLE_E_DB_WRITE:
        case FILEHANDLE_E_DB_READ:
        case FILEHANDLE_E_NO_TASK:
        case FILEHANDLE_E_ENTRY_NO_DB:
            return kExitBusy;
        case FILEHANDLE_E_PROGRESS:
        case FILEHANDLE_E_BAD_TARGET:
        case FILEHANDLE_E_NO_PROGRESS_PATH:
        case FILEHANDLE_E_NO_PROGRESS_FILE:
            return kExitLookup;
        case FILEHANDLE_E_PARAMETER:
            return kExitRefused;
        default:
            return started ? kExitFailed : kExitRefused;
    }
}

std::string Hex(uint32_t v) {
    char b[16];
    snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

std::string UtcText(uint32_t seconds) {
    time_t t = seconds;
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[32] = "";
    strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Any URL's password inside a text (a log line, a task name) becomes "***".
std::string MaskCredentials(const std::string& text) {
    return fh::MaskUrlsInText(text);
}

// ---------------------------------------------------------------------------------------
// Command line

struct Args {
    std::vector<std::string> pos;
    std::map<std::string, std::string> values;  // --name VALUE
    std::set<std::string> flags;                // --name
    bool json = false;

    bool Has(const char* f) const { return flags.count(f) != 0; }
    const char* Value(const char* name, const char* fallback = nullptr) const {
        auto it = values.find(name);
        return it == values.end() ? fallback : it->second.c_str();
    }
};

struct Command {
    const char* name;
    const char* synopsis;  // after "fhxfer NAME"
    const char* summary;
    const char* details;
    int minArgs;
    int maxArgs;
    const char* flagNames;   // " a b " forms: boolean options
    const char* valueNames;  // options that take a value
    int (*run)(const Args&);
};

void EmitJson(const Json& j) {
    // Log texts may hold bytes that are not UTF-8: they become U+FFFD, never an abort.
    std::string s = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    puts(s.c_str());
    fflush(stdout);
}

int Fail(const Args& a, int exitCode, const std::string& message, uint32_t result = 0) {
    if (a.json) {
        Json j{{"ok", false}, {"error", message}};
        if (result != 0) {
            j["result"] = Hex(result);
        }
        j["exit"] = exitCode;
        EmitJson(j);
    } else if (result != 0) {
        fprintf(stderr, "fhxfer: %s, result %s\n", message.c_str(), Hex(result).c_str());
    } else {
        fprintf(stderr, "fhxfer: %s\n", message.c_str());
    }
    return exitCode;
}

template <size_t N>
bool Fill(char (&field)[N], const std::string& value, const char* what, const Args& a) {
    if (value.size() >= N) {
        Fail(a, kExitUsage,
             std::string(what) + " is longer than " + std::to_string(N - 1) + " characters");
        return false;
    }
    memcpy(field, value.c_str(), value.size() + 1);
    return true;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    char* end = nullptr;
    errno = 0;
    unsigned long v = strtoul(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v > max || text[0] == '-') {
        return false;
    }
    *out = v;
    return true;
}

bool ParseId(const Args& a, const std::string& text, uint32_t* id) {
    unsigned long v = 0;
    if (!ParseNumber(text.c_str(), 0xffffffffUL, &v)) {
        Fail(a, kExitUsage, text + " is not a task identifier");
        return false;
    }
    *id = static_cast<uint32_t>(v);
    return true;
}

// A text that may hold a password, zeroed when it goes.
struct SecretText {
    std::string text;
    ~SecretText() { std::fill(text.begin(), text.end(), '\0'); }
};

// A password kept off the command line, which every process can read in /proc: the first
// line of --password-file FILE, or else the environment variable FHXFER_PASSWORD. False
// (after a usage failure) when the file cannot be read; `*given` tells whether one is set.
bool OutsidePassword(const Args& a, SecretText* password, bool* given) {
    *given = false;
    if (const char* file = a.Value("password-file")) {
        std::ifstream in(file);
        if (!in || !std::getline(in, password->text)) {
            Fail(a, kExitUsage, std::string("cannot read a password from ") + file);
            return false;
        }
        *given = true;
    } else if (const char* env = getenv("FHXFER_PASSWORD")) {
        password->text = env;
        *given = true;
    }
    return true;
}

// The URI argument `pos[index]`, with an outside password put into its user part:
// "scheme://user@host/..." becomes "scheme://user:PASSWORD@host/...". A URI that names no
// user is left as it is; one that holds a password of its own as well is refused, since
// two passwords would leave it unclear which one is sent.
bool UriArgument(const Args& a, size_t index, SecretText* uri) {
    uri->text = a.pos[index];
    SecretText password;
    bool given = false;
    if (!OutsidePassword(a, &password, &given)) {
        return false;
    }
    std::string& u = uri->text;
    size_t start = u.find("://");
    if (!given || start == std::string::npos) {
        return true;
    }
    start += 3;
    size_t at = u.find('@', start);
    if (at == std::string::npos || u.find('/', start) < at) {
        return true;  // no user part
    }
    if (u.find(':', start) < at) {
        Fail(a, kExitUsage,
             "the URI holds a password, and --password-file or FHXFER_PASSWORD another");
        return false;
    }
    u.insert(at, ":" + password.text);
    return true;
}

// ---------------------------------------------------------------------------------------
// Following one task

double Now() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

long long FileSize(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

std::string Human(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB"};
    int u = 0;
    while (bytes >= 1024.0 && u < 3) {
        bytes /= 1024.0;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
    return buf;
}

std::string Clock(double seconds) {
    long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600) {
        snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    } else {
        snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    }
    return buf;
}

// One line on standard error: a bar with percentage and ETA once the size is known, a
// bouncing spinner before that (a download whose server sent no length stays there).
void DrawBar(bool sizeKnown, unsigned percent, double bytes, double elapsed, unsigned tick) {
    const int width = 24;
    std::string bar(width, ' ');
    std::string tail;
    if (sizeKnown) {
        int filled = static_cast<int>(percent) * width / 100;
        bar.replace(0, static_cast<size_t>(filled), static_cast<size_t>(filled), '#');
        char pct[8];
        snprintf(pct, sizeof pct, "%3u%%", percent);
        tail = pct;
    } else {
        int span = width - 3;
        int pos = static_cast<int>(tick % static_cast<unsigned>(2 * span));
        bar.replace(static_cast<size_t>(pos < span ? pos : 2 * span - pos), 3, "<=>");
        tail = "   ?";
    }
    double rate = elapsed > 0 ? bytes / elapsed : 0;
    std::string eta = "--:--";
    if (sizeKnown && percent > 0 && percent < 100) {
        eta = Clock(elapsed * (100 - percent) / percent);
    } else if (sizeKnown && percent >= 100) {
        eta = "0:00";
    }
    fprintf(stderr, "\r[%s] %s  %10s  %10s/s  ETA %s ", bar.c_str(), tail.c_str(),
            Human(bytes).c_str(), Human(rate).c_str(), eta.c_str());
    fflush(stderr);
}

struct Meter {
    bool download = true;
    std::string local;          // the file that grows (download) or the source (upload)
    long long sourceSize = -1;  // uploads: known from the start
};

struct Outcome {
    bool ended = false;
    ComponentProcess rec{};
    double seconds = 0;
    long long bytes = 0;
};

// Whether a worker thread still runs in this process: workers are named after their
// thread routines (HttpThread, TftpThread, ...).
bool WorkerRunning() {
    static const std::set<std::string> kNames = {"HttpThread", "TftpThread", "SftpThread",
                                                 "ScpThread",  "FtpThread",  "MountThread"};
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && kNames.count(name) != 0) {
            return true;
        }
    }
    return false;
}

// The worker is a detached thread of this process: exiting under it would skip its
// cleanup (a stopped download removes its partial file). Waits up to 10 s for it.
void AwaitWorker() {
    for (int i = 0; i < 200 && WorkerRunning(); ++i) {
        usleep(50 * 1000);
    }
}

// Polls the task every 50 ms until it ends, drawing the bar; deletes it afterwards.
Outcome Follow(uint32_t id, const Meter& m, bool bar) {
    Outcome o;
    double start = Now();
    bool sizeKnown = !m.download;
    for (unsigned tick = 0;; ++tick) {
        if (FILEHANDLE_UploadDownloadProgress(id, &o.rec) != 0) {
            break;
        }
        double bytes = m.download ? static_cast<double>(FileSize(m.local.c_str()))
                                  : static_cast<double>(m.sourceSize) * o.rec.ucPercent / 100.0;
        o.bytes = bytes < 0 ? 0 : static_cast<long long>(bytes);
        sizeKnown = sizeKnown || o.rec.ucPercent > 0;
        o.ended =
            o.rec.uiStage == FILEHANDLE_STAGE_SUCCEED || o.rec.uiStage == FILEHANDLE_STAGE_FAILED;
        o.seconds = Now() - start;
        if (bar) {
            DrawBar(sizeKnown || o.ended, o.rec.ucPercent, static_cast<double>(o.bytes), o.seconds,
                    tick);
            if (o.ended) {
                fputc('\n', stderr);
            }
        }
        if (o.ended) {
            break;
        }
        usleep(50 * 1000);
    }
    FILEHANDLE_DeleteProgressInfo(id);
    AwaitWorker();
    return o;
}

// Reports the end of a followed task; returns the exit status.
int Report(const Args& a, uint32_t id, const Meter& m, const Outcome& o) {
    if (!o.ended) {
        return Fail(a, kExitLookup, "task " + std::to_string(id) + ": progress cannot be read");
    }
    bool ok = o.rec.uiStage == FILEHANDLE_STAGE_SUCCEED;
    int exitCode = ok ? kExitOk : ExitFor(o.rec.uiResultCode, true);
    // Some protocols report an unreadable upload source as a failed transfer (libcurl's
    // read error): the class is still the local file's.
    if (!ok && !m.download && access(m.local.c_str(), R_OK) != 0) {
        exitCode = kExitLocal;
    }
    if (a.json) {
        EmitJson(Json{{"ok", ok},
                      {"task", id},
                      {"result", Hex(o.rec.uiResultCode)},
                      {"description", o.rec.szDescription},
                      {"bytes", o.bytes},
                      {"seconds", o.seconds},
                      {"exit", exitCode}});
    } else if (ok) {
        printf("task %u: %s (%s in %.2f s)\n", id, o.rec.szDescription,
               Human(static_cast<double>(o.bytes)).c_str(), o.seconds);
    } else {
        printf("task %u: failed, result %s: %s\n", id, Hex(o.rec.uiResultCode).c_str(),
               o.rec.szDescription);
    }
    return exitCode;
}

bool ShowBar(const Args& a) {
    return !a.json && !a.Has("quiet") && isatty(STDERR_FILENO);
}

// ---------------------------------------------------------------------------------------
// get / put: any transfer URI

int RedfishTransfer(const Args& a, bool download) {
    static RedfishInfo info;  // 2 KiB and 6 KiB records: kept off the stack
    static ComponentInfo req;
    memset(&info, 0, sizeof info);
    memset(&req, 0, sizeof req);
    info.ucHandleType = download ? FILEHANDLE_DOWNLOAD : FILEHANDLE_UPLOAD;
    bool move = a.Has("move");
    info.ucFileMode = download ? (move ? 1 : 0) : (move ? 0 : 1);
    SecretText uri;
    const std::string& local = download ? a.pos[1] : a.pos[0];
    if (!UriArgument(a, download ? 0 : 1, &uri) || !Fill(info.szRedfishCmd, uri.text, "URI", a) ||
        !Fill(info.szLocalPath, local, "path", a)) {
        return kExitUsage;
    }
    // The parsed record gives the local file to measure, and tells a URI the entry
    // refuses (its code then says only that no task started) from a full task table.
    uint32_t parsed = FILEHANDLE_ParseRedfishStruct(&info, &req);
    memset(req.szPassword, 0, sizeof req.szPassword);
    uint32_t id = 0;
    uint32_t rc = FILEHANDLE_UploadDownloadFileImageForRedfish(&info, &id);
    memset(info.szRedfishCmd, 0, sizeof info.szRedfishCmd);
    if (rc != 0) {
        if (parsed == 0 && req.ucProtocolType == FILEHANDLE_PROTOCOL_LOCAL) {
            return Fail(a, kExitLocal, "the local copy failed", rc);
        }
        return Fail(a, parsed != 0 ? kExitRefused : ExitFor(rc, false), "the transfer was refused",
                    rc);
    }
    if (id == 0) {  // a local copy or move runs at once, without a task
        if (a.json) {
            EmitJson(Json{{"ok", true}, {"task", nullptr}, {"local", true}, {"exit", 0}});
        } else {
            printf("local %s done\n", info.ucFileMode == 1 ? "move" : "copy");
        }
        return kExitOk;
    }
    Meter m;
    m.download = download;
    m.local = download ? req.szStorageAddress : req.szReadAddress;
    m.sourceSize = download ? -1 : FileSize(m.local.c_str());
    // The worker is a thread of this process: stay until the task ends.
    return Report(a, id, m, Follow(id, m, ShowBar(a)));
}

int Get(const Args& a) {
    return RedfishTransfer(a, true);
}
int Put(const Args& a) {
    return RedfishTransfer(a, false);
}

// ---------------------------------------------------------------------------------------
// download / upload: HTTP(S) with every option of the request record

int HttpTransfer(const Args& a, bool download) {
    static ComponentInfo req;
    memset(&req, 0, sizeof req);
    req.ucProtocolType = FILEHANDLE_PROTOCOL_HTTP;
    req.ucHandleType = download ? FILEHANDLE_DOWNLOAD : FILEHANDLE_UPLOAD;
    req.ucKeepSourceFlag = a.Has("move") ? 0 : 1;
    const std::string& url = download ? a.pos[0] : a.pos[1];
    const std::string& local = download ? a.pos[1] : a.pos[0];
    if (!Fill(req.szIpAdress, url, "URL", a) ||
        !Fill(download ? req.szStorageAddress : req.szReadAddress, local, "path", a)) {
        return kExitUsage;
    }
    if (url.compare(0, 8, "https://") == 0) {
        req.ucHttpsFlag = 1;
        req.ucVerificationType = 3;  // libcurl's default verification unless told otherwise
    }
    if (const char* up = a.Value("user")) {
        const char* colon = strchr(up, ':');
        SecretText password;
        bool given = false;
        if (!OutsidePassword(a, &password, &given)) {
            return kExitUsage;
        }
        if ((colon == nullptr) == !given) {
            return Fail(a, kExitUsage,
                        "--user wants NAME:PASSWORD, or NAME with --password-file or "
                        "FHXFER_PASSWORD");
        }
        if (colon != nullptr) {
            password.text = colon + 1;
        }
        std::string name = colon != nullptr ? std::string(up, colon) : std::string(up);
        if (!Fill(req.szHttpUserName, name, "user name", a) ||
            !Fill(req.szHttpPassword, password.text, "password", a)) {
            return kExitUsage;
        }
        req.ucHttpAuthFlag = 1;
    }
    if (const char* ca = a.Value("cacert")) {
        if (!Fill(req.szCaCertFile, ca, "CA file", a)) {
            return kExitUsage;
        }
        req.ucVerificationType = 1;
    }
    const char* cert = a.Value("cert");
    const char* key = a.Value("key");
    if (cert != nullptr || key != nullptr) {
        if (cert == nullptr || key == nullptr) {
            return Fail(a, kExitUsage, "--cert and --key go together");
        }
        if (!Fill(req.szClientCertFile, cert, "certificate file", a) ||
            !Fill(req.szClientKeyFile, key, "key file", a)) {
            return kExitUsage;
        }
        req.ucVerificationType = 2;
    }
    if (a.Has("insecure")) {
        req.ucVerificationType = 0;
    }
    if (const char* port = a.Value("port")) {
        unsigned long p = 0;
        if (!ParseNumber(port, 65535, &p)) {
            return Fail(a, kExitUsage, std::string(port) + " is not a port");
        }
        req.uiPort = static_cast<uint32_t>(p);
    }
    uint32_t id = 0;
    uint32_t rc = FILEHANDLE_UploadDownloadFileImage(&req, &id);
    memset(req.szHttpPassword, 0, sizeof req.szHttpPassword);
    if (rc != 0) {
        return Fail(a, ExitFor(rc, false), "the transfer was refused", rc);
    }
    Meter m;
    m.download = download;
    m.local = local;
    m.sourceSize = download ? -1 : FileSize(local.c_str());
    return Report(a, id, m, Follow(id, m, ShowBar(a)));
}

int Download(const Args& a) {
    return HttpTransfer(a, true);
}
int Upload(const Args& a) {
    return HttpTransfer(a, false);
}

// ---------------------------------------------------------------------------------------
// parse / size

const char* ProtocolName(uint8_t code, bool https) {
    switch (code) {
        case FILEHANDLE_PROTOCOL_HTTP:
            return https ? "HTTPS" : "HTTP";
        case FILEHANDLE_PROTOCOL_TFTP:
            return "TFTP";
        case FILEHANDLE_PROTOCOL_SFTP:
            return "SFTP";
        case FILEHANDLE_PROTOCOL_NFS:
            return "NFS";
        case FILEHANDLE_PROTOCOL_CIFS:
            return "CIFS";
        case FILEHANDLE_PROTOCOL_LOCAL:
            return "local copy or move";
        case FILEHANDLE_PROTOCOL_SCP:
            return "SCP";
        case FILEHANDLE_PROTOCOL_FTP:
            return "FTP";
        default:
            return "?";
    }
}

int Parse(const Args& a) {
    static RedfishInfo info;
    static ComponentInfo req;
    memset(&info, 0, sizeof info);
    memset(&req, 0, sizeof req);
    bool upload = a.Has("upload");
    info.ucHandleType = upload ? FILEHANDLE_UPLOAD : FILEHANDLE_DOWNLOAD;
    info.ucFileMode = 1;
    SecretText uri;
    if (!UriArgument(a, 0, &uri) || !Fill(info.szRedfishCmd, uri.text, "URI", a) ||
        !Fill(info.szLocalPath, a.Value("local", "/LOCAL/FILE"), "path", a)) {
        return kExitUsage;
    }
    uint32_t rc = FILEHANDLE_ParseRedfishStruct(&info, &req);
    memset(info.szRedfishCmd, 0, sizeof info.szRedfishCmd);
    if (rc != 0) {
        memset(req.szPassword, 0, sizeof req.szPassword);
        return Fail(a, kExitRefused, "the URI is refused", rc);
    }
    // The password never reaches the screen, neither in its field nor inside a URL.
    std::string url = fh::UrlForLog(req.szIpAdress);
    bool hasPassword = req.szPassword[0] != '\0';
    memset(req.szPassword, 0, sizeof req.szPassword);
    const char* protocol = ProtocolName(req.ucProtocolType, req.ucHttpsFlag == 1);
    if (a.json) {
        EmitJson(Json{{"ok", true},
                      {"protocol", req.ucProtocolType},
                      {"protocol_name", protocol},
                      {"direction", upload ? "upload" : "download"},
                      {"szIpAdress", url},
                      {"uiPort", req.uiPort},
                      {"szReadAddress", req.szReadAddress},
                      {"szStorageAddress", req.szStorageAddress},
                      {"szUserName", req.szUserName},
                      {"szPassword", hasPassword ? "***" : ""},
                      {"ucHttpsFlag", req.ucHttpsFlag},
                      {"ucVerificationType", req.ucVerificationType},
                      {"ucKeepSourceFlag", req.ucKeepSourceFlag}});
        return kExitOk;
    }
    printf("protocol          %u (%s)\n", req.ucProtocolType, protocol);
    printf("direction         %u (%s)\n", req.ucHandleType, upload ? "upload" : "download");
    printf("szIpAdress        %s\n", url.c_str());
    printf("uiPort            %u\n", req.uiPort);
    printf("szReadAddress     %s\n", req.szReadAddress);
    printf("szStorageAddress  %s\n", req.szStorageAddress);
    printf("szUserName        %s\n", req.szUserName);
    printf("szPassword        %s\n", hasPassword ? "***" : "");
    printf("ucHttpsFlag       %u\n", req.ucHttpsFlag);
    printf("ucVerificationType %u\n", req.ucVerificationType);
    printf("ucKeepSourceFlag  %u\n", req.ucKeepSourceFlag);
    return kExitOk;
}

int Size(const Args& a) {
    static RedfishInfo info;
    memset(&info, 0, sizeof info);
    info.ucHandleType = FILEHANDLE_DOWNLOAD;
    SecretText uri;
    if (!UriArgument(a, 0, &uri) || !Fill(info.szRedfishCmd, uri.text, "URI", a) ||
        !Fill(info.szLocalPath, "/LOCAL/FILE", "path", a)) {
        return kExitUsage;
    }
    uint32_t size = 0;
    uint32_t rc = FILEHANDLE_GetRemoteFileSize(&info, &size);
    memset(info.szRedfishCmd, 0, sizeof info.szRedfishCmd);
    if (rc != 0) {
        // The URI is refused, or something failed on the way.
        return Fail(a, rc == FILEHANDLE_E_NO_TASK ? kExitRefused : kExitFailed, "no size", rc);
    }
    bool known = size != 0xffffffffu;
    if (a.json) {
        EmitJson(Json{{"ok", true}, {"size", known ? Json(size) : Json(nullptr)}});
    } else if (known) {
        printf("%u\n", size);
    } else {
        printf("unknown (the server sent no length)\n");
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------------------
// Tasks: status, tasks, watch, delete

Json TaskJson(uint32_t id, const ComponentProcess& r) {
    return Json{{"task", id},
                {"stage", r.uiStage},
                {"stage_text", r.szStageDesc},
                {"percent", r.ucPercent},
                {"result", Hex(r.uiResultCode)},
                {"updated", UtcText(r.uiTime) + "Z"},
                {"description", MaskCredentials(r.szDescription)}};
}

void PrintTaskRow(uint32_t id, const ComponentProcess& r) {
    printf("%5u  %-5u %-14.14s %3u%%  %s  %s  %s\n", id, r.uiStage, r.szStageDesc, r.ucPercent,
           Hex(r.uiResultCode).c_str(), UtcText(r.uiTime).c_str(),
           MaskCredentials(r.szDescription).c_str());
}

const char kTaskHeader[] =
    "   ID  STAGE                    PCT  RESULT      UPDATED (UTC)        DESCRIPTION\n";

int Status(const Args& a) {
    uint32_t id = 0;
    if (!ParseId(a, a.pos[0], &id)) {
        return kExitUsage;
    }
    ComponentProcess rec{};
    uint32_t rc = FILEHANDLE_UploadDownloadProgress(id, &rec);
    if (rc != 0) {
        return Fail(a, kExitLookup, "task " + std::to_string(id) + ": no progress record", rc);
    }
    if (a.json) {
        Json j = TaskJson(id, rec);
        j["ok"] = true;
        EmitJson(j);
    } else {
        printf("%s", kTaskHeader);
        PrintTaskRow(id, rec);
    }
    return kExitOk;
}

struct TaskRow {
    uint32_t id = 0;
    bool readable = false;
    ComponentProcess rec{};
};

bool Snapshot(std::vector<TaskRow>* rows, uint32_t* rc) {
    TransferTaskInfo info{};
    *rc = FILEHANDLE_GetTransferTaskInfo(&info);
    rows->clear();
    if (*rc == FILEHANDLE_E_DB_READ) {
        // Until the first task of this controller there is no table record to read.
        *rc = 0;
        return true;
    }
    if (*rc != 0) {
        return false;
    }
    for (unsigned i = 0; i < info.ucTaskNum && i < FILEHANDLE_THREAD_MAX; ++i) {
        TaskRow row;
        row.id = info.auiIdentifier[i];
        row.readable = FILEHANDLE_UploadDownloadProgress(row.id, &row.rec) == 0;
        rows->push_back(row);
    }
    return true;
}

Json SnapshotJson(const std::vector<TaskRow>& rows) {
    Json list = Json::array();
    for (const TaskRow& r : rows) {
        list.push_back(r.readable ? TaskJson(r.id, r.rec)
                                  : Json{{"task", r.id}, {"stage", nullptr}});
    }
    return list;
}

void PrintSnapshot(const std::vector<TaskRow>& rows) {
    printf("%s", kTaskHeader);
    for (const TaskRow& r : rows) {
        if (r.readable) {
            PrintTaskRow(r.id, r.rec);
        } else {
            printf("%5u  (no progress record)\n", r.id);
        }
    }
    if (rows.empty()) {
        printf("  (no tasks)\n");
    }
}

int Tasks(const Args& a) {
    std::vector<TaskRow> rows;
    uint32_t rc = 0;
    if (!Snapshot(&rows, &rc)) {
        return Fail(a, kExitLookup, "tasks cannot be listed", rc);
    }
    if (a.json) {
        EmitJson(Json{{"ok", true}, {"tasks", SnapshotJson(rows)}});
    } else {
        PrintSnapshot(rows);
    }
    return kExitOk;
}

std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop = true;
}

// All tasks of the controller, refreshed: the table is kept by the library in shared
// storage, so this follows the transfers of every process.
int Watch(const Args& a) {
    unsigned long interval = 500;
    if (const char* v = a.Value("interval")) {
        if (!ParseNumber(v, 60000, &interval) || interval < 20) {
            return Fail(a, kExitUsage, "--interval wants 20 to 60000 milliseconds");
        }
    }
    bool once = a.Has("once");
    bool untilIdle = a.Has("until-idle");
    bool screen = !a.json && isatty(STDOUT_FILENO);
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    std::string last;
    while (!g_stop) {
        std::vector<TaskRow> rows;
        uint32_t rc = 0;
        if (!Snapshot(&rows, &rc)) {
            return Fail(a, kExitLookup, "tasks cannot be listed", rc);
        }
        Json list = SnapshotJson(rows);
        std::string now = list.dump(-1, ' ', false, Json::error_handler_t::replace);
        if (now != last || once) {
            last = now;
            if (a.json) {
                EmitJson(Json{{"time", UtcText(static_cast<uint32_t>(time(nullptr))) + "Z"},
                              {"tasks", list}});
            } else {
                if (screen) {
                    printf("\033[H\033[J");  // redraw in place
                }
                printf("fhxfer watch  %s UTC  (every %lu ms%s)\n",
                       UtcText(static_cast<uint32_t>(time(nullptr))).c_str(), interval,
                       screen ? ", Ctrl-C to stop" : "");
                PrintSnapshot(rows);
                fflush(stdout);
            }
        }
        bool busy = false;
        for (const TaskRow& r : rows) {
            busy = busy || !r.readable ||
                   (r.rec.uiStage != FILEHANDLE_STAGE_SUCCEED &&
                    r.rec.uiStage != FILEHANDLE_STAGE_FAILED);
        }
        if (once || (untilIdle && !busy)) {
            break;
        }
        usleep(static_cast<useconds_t>(interval * 1000));
    }
    return kExitOk;
}

int Delete(const Args& a) {
    uint32_t id = 0;
    if (!ParseId(a, a.pos[0], &id)) {
        return kExitUsage;
    }
    uint32_t rc = FILEHANDLE_DeleteProgressInfo(id);
    if (rc != 0) {
        return Fail(a, kExitLookup, "task " + std::to_string(id) + " cannot be deleted", rc);
    }
    if (a.json) {
        EmitJson(Json{{"ok", true}, {"task", id}});
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------------------
// logo / taskservice

Json TaskServiceJson(const TaskServiceStoredRegistration& reg, const TaskServiceStoredUpdate& upd) {
    Json j{{"task", reg.uiTaskId},
           {"name", MaskCredentials(reg.stRecord.szName)},
           {"owner", reg.stRecord.szOwner},
           {"kind", reg.uiKind},
           {"registered", UtcText(reg.uiTime) + "Z"}};
    if (upd.uiCount == 0) {
        j["update"] = nullptr;
    } else {
        j["update"] = Json{{"count", upd.uiCount},
                           {"time", UtcText(upd.uiTime) + "Z"},
                           {"state", upd.stRecord.ucState},
                           {"percent", upd.stRecord.ucPercent},
                           {"message", MaskCredentials(upd.stRecord.szMessage)}};
    }
    return j;
}

void PrintTaskService(const TaskServiceStoredRegistration& reg,
                      const TaskServiceStoredUpdate& upd) {
    printf("task %u: \"%s\" by %s, kind %u, registered %s UTC", reg.uiTaskId,
           MaskCredentials(reg.stRecord.szName).c_str(), reg.stRecord.szOwner, reg.uiKind,
           UtcText(reg.uiTime).c_str());
    if (upd.uiCount == 0) {
        printf(", no update yet\n");
        return;
    }
    printf("\n  update %u at %s UTC: state %u, %u%%, %s\n", upd.uiCount,
           UtcText(upd.uiTime).c_str(), upd.stRecord.ucState, upd.stRecord.ucPercent,
           MaskCredentials(upd.stRecord.szMessage).c_str());
}

// Installs a logo. The upload runs in this thread; another one follows the Task-service
// task it registers (the next identifier, unless another process registers a task at the
// same moment) and prints its percentage whenever it moves.
int Logo(const Args& a) {
    SecretText uri;
    if (!UriArgument(a, 0, &uri)) {
        return kExitUsage;
    }
    OperateLogOrigin origin;
    memset(&origin, 0, sizeof origin);
    BMC_Strlcpy(origin.szSource, "fhxfer", sizeof origin.szSource);
    TaskServiceTaskInfo info{};
    uint32_t last = TASK_TaskServiceLastId();
    uint32_t expected = last == UINT32_MAX ? 1u : last + 1u;
    std::atomic<bool> done{false};
    bool show = !a.json && !a.Has("quiet");
    std::thread watcher([&done, expected, show] {
        int shown = -1;
        for (bool more = true; more && show;) {
            more = !done.load();  // one more look after the upload returned
            TaskServiceStoredUpdate upd{};
            if (TASK_TaskServiceRead(expected, nullptr, &upd) == 0 && upd.uiCount > 0 &&
                upd.stRecord.ucPercent != shown) {
                shown = upd.stRecord.ucPercent;
                fprintf(stderr, "task %u: %3d%%  %s\n", expected, shown, upd.stRecord.szMessage);
            }
            if (more) {
                usleep(50 * 1000);
            }
        }
    });
    uint32_t rc = FILEHANDLE_UploadLogo(uri.text.c_str(), &origin, &info);
    done = true;
    watcher.join();
    TaskServiceStoredRegistration reg{};
    TaskServiceStoredUpdate upd{};
    bool haveTask = info.uiTaskId != 0 && TASK_TaskServiceRead(info.uiTaskId, &reg, &upd) == 0;
    int exitCode = rc == 0 ? kExitOk : (info.uiTaskId == 0 ? kExitRefused : kExitFailed);
    if (a.json) {
        EmitJson(Json{{"ok", rc == 0},
                      {"result", Hex(rc)},
                      {"task", haveTask ? TaskServiceJson(reg, upd) : Json(nullptr)},
                      {"exit", exitCode}});
        return exitCode;
    }
    if (haveTask) {
        PrintTaskService(reg, upd);
    }
    if (rc == 0) {
        printf("logo installed\n");
    } else {
        printf("logo not installed, result %s\n", Hex(rc).c_str());
    }
    return exitCode;
}

int TaskService(const Args& a) {
    std::vector<uint32_t> ids;
    if (!a.pos.empty()) {
        uint32_t id = 0;
        if (!ParseId(a, a.pos[0], &id)) {
            return kExitUsage;
        }
        ids.push_back(id);
    } else {
        uint32_t last = TASK_TaskServiceLastId();
        uint32_t first = last > TASK_SERVICE_SLOTS ? last - TASK_SERVICE_SLOTS + 1 : 1;
        for (uint32_t id = first; last != 0 && id <= last; ++id) {
            ids.push_back(id);
        }
    }
    Json list = Json::array();
    for (uint32_t id : ids) {
        TaskServiceStoredRegistration reg{};
        TaskServiceStoredUpdate upd{};
        if (TASK_TaskServiceRead(id, &reg, &upd) != 0) {
            if (!a.pos.empty()) {
                return Fail(a, kExitLookup, "task-service task " + a.pos[0] + " is not known");
            }
            continue;
        }
        if (a.json) {
            list.push_back(TaskServiceJson(reg, upd));
        } else {
            PrintTaskService(reg, upd);
        }
    }
    if (a.json) {
        EmitJson(Json{{"ok", true}, {"tasks", list}});
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------------------
// Logs: events, log, oplog

// The last `keep` lines of a text file (all with keep == 0); false if it cannot be read.
bool TailLines(const char* path, size_t keep, std::deque<std::string>* lines) {
    std::ifstream in(path);
    if (!in) {
        return false;
    }
    std::string line;
    while (std::getline(in, line)) {
        lines->push_back(line);
        if (keep != 0 && lines->size() > keep) {
            lines->pop_front();
        }
    }
    return true;
}

bool LastOption(const Args& a, unsigned long fallback, unsigned long* keep) {
    *keep = fallback;
    if (const char* v = a.Value("last")) {
        if (!ParseNumber(v, 1000000, keep)) {
            Fail(a, kExitUsage, "--last wants a number of lines (0: all)");
            return false;
        }
    }
    return true;
}

// The failure events: one JSON object a line, written by the event log stand-in.
int Events(const Args& a) {
    unsigned long keep = 0;
    if (!LastOption(a, 20, &keep)) {
        return kExitUsage;
    }
    std::deque<std::string> lines;
    if (!TailLines(BMC_SDL_LOG_PATH, keep, &lines)) {
        if (a.json) {
            EmitJson(Json{{"ok", true}, {"events", Json::array()}});
        } else {
            printf("no events (%s does not exist)\n", BMC_SDL_LOG_PATH);
        }
        return kExitOk;
    }
    Json list = Json::array();
    for (const std::string& line : lines) {
        Json ev = Json::parse(MaskCredentials(line), nullptr, false);
        if (ev.is_discarded()) {
            continue;
        }
        if (a.json) {
            list.push_back(ev);
            continue;
        }
        std::string texts;
        for (const Json& el : ev.value("elements", Json::array())) {
            if (el.contains("text")) {
                texts += (texts.empty() ? "" : ": ") + el["text"].get<std::string>();
            }
        }
        printf("%s  %s  %s\n", ev.value("time", "").c_str(), ev.value("event", "").c_str(),
               texts.c_str());
    }
    if (a.json) {
        EmitJson(Json{{"ok", true}, {"events", list}});
    }
    return kExitOk;
}

// The diagnostic log: "DATE TIME [PID:TID] L<level> M<module> SOURCE:LINE: MESSAGE".
int Log(const Args& a) {
    unsigned long keep = 0;
    unsigned long maxLevel = 7;
    if (!LastOption(a, 40, &keep)) {
        return kExitUsage;
    }
    if (const char* v = a.Value("level")) {
        if (!ParseNumber(v, 7, &maxLevel)) {
            return Fail(a, kExitUsage, "--level wants 0 to 7 (2: errors, 6: information)");
        }
    }
    std::deque<std::string> all;
    if (!TailLines(BMC_DIAG_LOG_PATH, 0, &all)) {
        return Fail(a, kExitLookup, std::string("no diagnostic log (") + BMC_DIAG_LOG_PATH + ")");
    }
    std::deque<Json> picked;
    for (const std::string& raw : all) {
        std::string line = MaskCredentials(raw);
        char date[16] = "", clock[16] = "";
        int pid = 0;
        long tid = 0;
        unsigned level = 0, module = 0;
        int used = 0;
        if (sscanf(line.c_str(), "%15s %15s [%d:%ld] L%u M%u %n", date, clock, &pid, &tid, &level,
                   &module, &used) < 6 ||
            level > maxLevel) {
            continue;
        }
        std::string rest = line.substr(static_cast<size_t>(used));
        size_t sep = rest.find(": ");
        std::string where = sep == std::string::npos ? "" : rest.substr(0, sep);
        picked.push_back(Json{{"time", std::string(date) + " " + clock},
                              {"pid", pid},
                              {"tid", tid},
                              {"level", level},
                              {"module", module},
                              {"source", where},
                              {"message", sep == std::string::npos ? rest : rest.substr(sep + 2)},
                              {"line", line}});
        if (keep != 0 && picked.size() > keep) {
            picked.pop_front();
        }
    }
    if (a.json) {
        Json list = Json::array();
        for (Json& j : picked) {
            j.erase("line");
            list.push_back(std::move(j));
        }
        EmitJson(Json{{"ok", true}, {"lines", list}});
        return kExitOk;
    }
    for (const Json& j : picked) {
        puts(j["line"].get<std::string>().c_str());
    }
    return kExitOk;
}

int OperationLog(const Args& a) {
    unsigned long keep = 0;
    if (!LastOption(a, 0, &keep)) {
        return kExitUsage;
    }
    std::deque<std::string> lines;
    if (!TailLines(BMC_OPERATE_LOG_PATH, keep, &lines)) {
        return Fail(a, kExitLookup, std::string("no operation log (") + BMC_OPERATE_LOG_PATH + ")");
    }
    Json list = Json::array();
    for (const std::string& line : lines) {
        if (a.json) {
            list.push_back(MaskCredentials(line));
        } else {
            puts(MaskCredentials(line).c_str());
        }
    }
    if (a.json) {
        EmitJson(Json{{"ok", true}, {"lines", list}});
    }
    return kExitOk;
}

// ---------------------------------------------------------------------------------------
// The command table

int Help(const Args& a);

const char kTransferOptions[] =
    "  --move       an upload (or a local copy) moves its source instead of copying it\n"
    "  --quiet      no progress bar (there is none either when standard error is not\n"
    "               a terminal)\n";

const Command kCommands[] = {
    {"get", "URI LOCAL [--move] [--quiet]", "download the file a transfer URI names",
     "Starts a download task through the Redfish entry and follows it with a progress bar\n"
     "(percentage, bytes, rate and ETA; a spinner while the size is not known). URI is any\n"
     "transfer URI (http, https, ftp, sftp, scp, tftp, nfs, cifs, or a local path). The task\n"
     "is deleted when it ends.\n",
     2, 2, " move quiet ", " password-file ", Get},
    {"put", "LOCAL URI [--move] [--quiet]", "upload LOCAL to the place a transfer URI names",
     "Starts an upload task through the Redfish entry and follows it like get.\n", 2, 2,
     " move quiet ", " password-file ", Put},
    {"download", "URL LOCAL [options]", "HTTP(S) download with every request option",
     "Fills the request record directly (no URI parsing):\n"
     "  --user NAME:PASSWORD    basic authentication (NAME alone: the password comes from\n"
     "                          --password-file or FHXFER_PASSWORD)\n"
     "  --cacert FILE           verify the server against this CA\n"
     "  --cert FILE --key FILE  client certificate and key\n"
     "  --insecure              do not verify the server\n"
     "  --port N                server port (default: from the URL)\n",
     2, 2, " move quiet insecure ", " user password-file cacert cert key port ", Download},
    {"upload", "LOCAL URL [options]", "HTTP(S) multipart upload with every request option",
     "Options as for download.\n", 2, 2, " move quiet insecure ",
     " user password-file cacert cert key port ", Upload},
    {"parse", "URI [--upload] [--local PATH]", "show the request fields a URI turns into",
     "Parses URI as the Redfish entry does and prints the request record's fields; the\n"
     "password is shown as ***.\n",
     1, 1, " upload ", " local password-file ", Parse},
    {"size", "URI", "the size of the remote file, asked of the protocol's own probe",
     "Each protocol has its probe (a local path: the file's own size). A size of 2 GiB\n"
     "or more cannot be told (exit 3); a server that sends no length gives \"unknown\".\n",
     1, 1, " ", " password-file ", Size},
    {"tasks", "", "list the tasks of the controller with their progress",
     "Every task in the shared task table, whatever process started it.\n", 0, 0, " ", " ", Tasks},
    {"status", "ID", "one task's progress record", "", 1, 1, " ", " ", Status},
    {"watch", "[--interval MS] [--once] [--until-idle]", "follow all tasks live",
     "Redraws the task table whenever it changes (every 500 ms by default), from any\n"
     "process. --once prints it once; --until-idle stops when no task is running. With\n"
     "--json, one document a line per change.\n",
     0, 0, " once until-idle ", " interval ", Watch},
    {"delete", "ID", "delete a task (stops its transfer)", "", 1, 1, " ", " ", Delete},
    {"logo", "URI", "install the custom logo the URI's last element names",
     "Runs the logo upload and shows its Task-service task's percentage.\n", 1, 1, " quiet ",
     " password-file ", Logo},
    {"taskservice", "[ID]", "Task-service tasks (all kept, or one)", "", 0, 1, " ", " ",
     TaskService},
    {"events", "[--last N]", "the failure events (default: the last 20; 0: all)",
     "One line an event: time, event code, and its texts (file name, reason).\n", 0, 0, " ",
     " last ", Events},
    {"log", "[--last N] [--level L]", "the diagnostic log (default: the last 40 lines)",
     "--level L keeps lines of level L and below (2: errors, 4: warnings, 6: information).\n", 0, 0,
     " ", " last level ", Log},
    {"oplog", "[--last N]", "the operation log", "", 0, 0, " ", " last ", OperationLog},
    {"help", "[COMMAND]", "this text, or one command's", "", 0, 1, " ", " ", Help},
};

const Command* FindCommand(const std::string& name) {
    for (const Command& c : kCommands) {
        if (name == c.name) {
            return &c;
        }
    }
    return nullptr;
}

void PrintOverview(FILE* out) {
    fprintf(out, "usage: fhxfer COMMAND [ARGS] [--json] [--help]\n\ncommands:\n");
    for (const Command& c : kCommands) {
        fprintf(out, "  %-12s %s\n", c.name, c.summary);
    }
    fprintf(out,
            "\n--json prints one JSON document on standard output (errors included);\n"
            "`fhxfer help COMMAND` describes a command. Passwords are never printed.\n"
            "A URI of the form scheme://user@host/... gets its password from the first line\n"
            "of --password-file FILE, or else from FHXFER_PASSWORD, so that it never stands\n"
            "on a command line.\n\n%s",
            kExitHelp);
}

void PrintCommandHelp(const Command& c) {
    printf("usage: fhxfer %s %s [--json]\n\n%s\n", c.name, c.synopsis, c.summary);
    if (c.details[0] != '\0') {
        printf("\n%s", c.details);
    }
    if (strstr(c.flagNames, " move ") != nullptr) {
        printf("\n%s", kTransferOptions);
    }
    printf("\n%s", kExitHelp);
}

int Help(const Args& a) {
    if (a.pos.empty()) {
        PrintOverview(stdout);
        return kExitOk;
    }
    const Command* c = FindCommand(a.pos[0]);
    if (c == nullptr) {
        return Fail(a, kExitUsage, "no command " + a.pos[0] + " (fhxfer help lists them)");
    }
    PrintCommandHelp(*c);
    return kExitOk;
}

bool Listed(const char* names, const std::string& name) {
    return strstr(names, (" " + name + " ").c_str()) != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        PrintOverview(argc < 2 ? stderr : stdout);
        return argc < 2 ? kExitUsage : kExitOk;
    }
    const Command* cmd = FindCommand(argv[1]);
    Args a;
    for (int i = 2; i < argc; ++i) {
        a.json = a.json || strcmp(argv[i], "--json") == 0;
    }
    if (cmd == nullptr) {
        Fail(a, kExitUsage, std::string("no command ") + argv[1] + " (fhxfer help lists them)");
        return kExitUsage;
    }
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--json") {
            continue;
        }
        if (arg == "--quiet") {  // every command: nothing on standard error but errors
            a.flags.insert("quiet");
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            PrintCommandHelp(*cmd);
            return kExitOk;
        }
        if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
            std::string name = arg.substr(2);
            if (Listed(cmd->flagNames, name)) {
                a.flags.insert(name);
            } else if (Listed(cmd->valueNames, name) && i + 1 < argc) {
                a.values[name] = argv[++i];
            } else {
                return Fail(a, kExitUsage,
                            Listed(cmd->valueNames, name)
                                ? arg + " needs a value"
                                : "fhxfer " + std::string(cmd->name) + " has no option " + arg);
            }
        } else {
            a.pos.push_back(arg);
        }
    }
    if (static_cast<int>(a.pos.size()) < cmd->minArgs ||
        static_cast<int>(a.pos.size()) > cmd->maxArgs) {
        return Fail(a, kExitUsage, std::string("usage: fhxfer ") + cmd->name + " " + cmd->synopsis);
    }
    return cmd->run(a);
}
