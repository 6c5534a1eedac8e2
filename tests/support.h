// Shared test helpers: fault switches in front of platform and libcurl calls (by ELF
// interposition: the test program defines the same names and forwards to the real ones),
// captured log lines and events, and a clean task table for every test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frontend/filehandle_ulanddl.h"
#include "platform/bmc_platform.h"

namespace fhtest {

struct Faults {
    std::atomic<bool> noDb{false};
    std::atomic<bool> dbGetFails{false};
    std::atomic<bool> dbPutFails{false};
    std::atomic<bool> threadCreateFails{false};
    std::atomic<bool> curlInitFails{false};
    std::atomic<bool> eventSubmitFails{false};
    std::atomic<bool> umountFails{false};  // "umount ..." commands report failure, run nothing
    std::atomic<bool> taskRegisterFails{false};  // the task service registers no task
};
Faults& faults();

// Torture: after FailNth(n), the n-th call the library (or the platform library) makes
// through any seam interposed in support.cpp fails once; FailNth(0) stops counting.
// SeamCalls() counts since FailNth; FailedSeam() is the seam that failed (or empty).
void FailNth(long n);
long SeamCalls();
std::string FailedSeam();
// The library's next call through `seam` writes a byte to readyFd and never returns.
void StallAt(const char* seam, int readyFd);

struct LogLine {
    unsigned module;
    unsigned level;
    std::string text;
};
std::vector<LogLine> Logs();
bool Logged(unsigned level, const std::string& text);  // exact text at that level
size_t CountLogged(const std::string& substring);

// Calls of the TFTP bridge: the port each transfer and each size query was given.
struct BridgeCalls {
    std::vector<uint32_t> transferPorts;
    std::vector<uint32_t> sizePorts;
};
BridgeCalls TftpBridgeCalls();

// Command lines handed to BMC_System, in order.
std::vector<std::string> Commands();
// Every progress record written (captured when a write lock is released), in order.
std::vector<ComponentProcess> ProgressWrites();

// Every update handed to the task service, in order (whether it took it or not).
std::vector<TaskServiceUpdate> TaskUpdates();

// Raw event buffers handed to the event log, in order.
std::vector<std::vector<unsigned char>> Events();
// (file name, reason) of each event, decoded from its elements.
std::vector<std::pair<std::string, std::string>> EventTexts();

// Empties the task table, removes progress files, clears captures and faults.
void ResetAll();

// Stops the clock time() shows the library (and the test) at the current second, or
// `ahead` seconds later, so that verdicts at a boundary do not depend on the machine's
// speed; returns that second. ResetAll lets the clock run again.
uint32_t FreezeClock(int32_t ahead = 0);

// A request with the URL (or host) and the local path of its direction filled in.
ComponentInfo MakeRequest(uint8_t protocol, uint8_t type, const std::string& url,
                          const std::string& local);

// The end of a task: its final record's stage, result code and description.
struct Outcome {
    uint32_t stage;
    uint32_t result;
    std::string desc;
};
// Starts the request through the transfer entry, waits for its end and deletes it.
Outcome RunRequest(ComponentInfo& request, int timeoutSeconds = 120);
// A Redfish request with a transfer URI (file mode 1), and the same as RunRequest through
// the Redfish entry.
RedfishInfo UriRequest(uint8_t type, const std::string& local, const std::string& uri);
Outcome RunUri(uint8_t type, const std::string& local, const std::string& uri,
               int timeoutSeconds = 130);

// The task table straight from the database, and into it.
TaskTable ReadTable();
void WriteTable(const TaskTable& t);

// Polls the task until stage 2 or 3 (or the timeout); returns the last record read.
ComponentProcess WaitForEnd(uint32_t id, int timeoutSeconds = 60);
// Waits until no worker thread ("HttpThread" etc.) of this process runs.
bool WaitForWorkers(int timeoutSeconds = 30);
int ThreadCount();
bool LockIsFree(const char* name);
bool FileExists(const std::string& path);
std::vector<std::string> Glob(const char* pattern);  // the paths that match
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
std::string RandomBytes(size_t n, unsigned seed);

// KEY=VALUE lines of the env file named by the environment variable `var`; empty when
// the variable is unset (the servers were not started).
std::map<std::string, std::string> LoadEnvFile(const char* var);

// Every server's env file by short name (http, ssh, tftp, share: the variables
// FH_TEST_SERVERS, FH_SSH_FTP_ENV, FH_TFTP_ENV, FH_SHARE_ENV); a file not set is empty.
using Env = std::map<std::string, std::map<std::string, std::string>>;
Env LoadServerEnvs();

// `text` with each {file.KEY} in it replaced by that key of that env file.
std::string Expand(std::string text, const Env& env);

// Each test server's folder for test files: the transfer URI of it ({file.KEY}: see
// Expand) and the folder as the server keeps it.
#define FH_LOGIN(scheme, port) scheme "://{ssh.FTP_USER}:{ssh.FTP_PASS}@127.0.0.1:{ssh." port "}"
#define FH_HTTP_URI "http://127.0.0.1:{http.HTTP_PORT}/files/"
#define FH_HTTP_DIR "{http.TEST_DIR}/www/files/"
#define FH_HTTP_UP_URI "http://127.0.0.1:{http.HTTP_PORT}/upload/"  // uploads go elsewhere
#define FH_HTTP_UP_DIR "{http.TEST_DIR}/uploads/"
#define FH_SFTP_URI FH_LOGIN("sftp", "SSH_PORT") "{ssh.FTP_HOME}/"
#define FH_SCP_URI FH_LOGIN("scp", "SSH_PORT") "{ssh.FTP_HOME}/"
#define FH_FTP_URI FH_LOGIN("ftp", "FTP_PORT") "/"
#define FH_SSH_DIR "{ssh.FTP_HOME}/"  // SFTP, SCP and FTP
#define FH_TFTP_URI "tftp://127.0.0.1:{tftp.TFTP_PORT}/"
#define FH_TFTP_DIR "{tftp.TEST_DIR}/root/"
#define FH_NFS_URI "nfs://127.0.0.1:{share.NFS_PORT}{share.NFS_EXPORT}/"
#define FH_NFS_DIR "{share.NFS_ROOT}/"
#define FH_CIFS_LOGIN "cifs://{share.CIFS_USER}:{share.CIFS_PASS}@127.0.0.1"
#define FH_CIFS_URI FH_CIFS_LOGIN ":{share.CIFS_PORT}/{share.CIFS_SHARE}/"
#define FH_CIFS_DIR "{share.CIFS_ROOT}/"

// Test servers (tests/servers/test-servers.sh); empty when not started.
struct Servers {
    int httpPort = 0;
    int httpsPort = 0;
    std::string dir;
    bool ok() const { return httpPort != 0; }
};
const Servers& servers();

// Skips the test (from SetUp or a test body) unless the env file named by `var` is set,
// that is, unless the servers it describes were started.
#define FH_REQUIRE_ENV(var)                                                          \
    if (::fhtest::LoadEnvFile(var).empty()) {                                        \
        GTEST_SKIP() << var << " not set: start the servers (scripts/run-tests.sh)"; \
    }

// Polls `done` until it holds or `timeoutMs` runs out; its last answer.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000);

// The operation log, one entry per line as {origin, interface, source, result, line,
// module, message}; a line of any other shape comes back as {"unparsed: " + line}.
using OpEntry = std::vector<std::string>;
std::vector<OpEntry> OperationLog();

// A socket of `type` (SOCK_STREAM: listening) bound to 127.0.0.1:`port` (0: any free
// port) in *fd; its port, or 0.
int BindLoopback(int type, uint16_t port, int* fd);

// Common base: every test starts from an empty task table.
class FhTest : public ::testing::Test {
  protected:
    void SetUp() override { ResetAll(); }
    void TearDown() override { EXPECT_TRUE(WaitForWorkers()); }
};

}  // namespace fhtest
