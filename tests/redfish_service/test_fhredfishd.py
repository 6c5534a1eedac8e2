#!/usr/bin/python3
"""fhredfishd end to end: Redfish clients (sushy, redfishtool and plain requests) against
the service, which fetches images from the loopback test servers of all eight protocols.

    test_fhredfishd.py FHREDFISHD_BINARY

Runs only in the private namespace of scripts/in-private-var.sh, with the servers of
tests/servers/servers.sh up (FH_TEST_SERVERS and the other env files, as scripts/run-tests.sh
exports them); without them it exits 77 (skipped). The service under test is started on
a free loopback port, once with HTTPS (the test PKI's server certificate) and, for the
restart case, with plain HTTP.
"""
import concurrent.futures
import json
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import requests
import sushy
import sushy.connector
import sushy.taskmonitor
from sushy.resources.taskservice import constants as task_constants

SKIP = 77
BINARY = None
SERVICE_USER = "rfadmin"
SERVICE_PASSWORD = "Svc-Pw_41x9!q"
WRONG_PASSWORD = "Wr0ng-Secret-88"
IMAGE_DIR = "/var/lib/fhredfishd/images"
LOGO_DIR = "/mnt/sdmmc0p2/OEMFile/bmc/logo"
OEM_FLAG = "/var/lib/bmcplatform/oem_flag"
LOGO_SWITCH = "/var/lib/bmcplatform/capabilities/Customer.SupportUploadLogo"
TASK_TIMEOUT = 90  # seconds; generous for the sanitizer builds
UPDATE = "/redfish/v1/UpdateService/Actions/UpdateService.SimpleUpdate"
LOGO = "/redfish/v1/Managers/1/Actions/Oem/FileHandleManager.UploadLogo"
TASKS = "/redfish/v1/TaskService/Tasks"


def load_env(var):
    path = os.environ.get(var)
    env = {}
    if path and os.path.exists(path):
        with open(path) as f:
            for line in f:
                key, sep, value = line.strip().partition("=")
                if sep and not key.startswith("#"):
                    env[key] = value
    return env


ENV = {}
# Every response body any client received, to be searched for credentials at the end.
BODIES = []
BODIES_LOCK = threading.Lock()


def record(response, *args, **kwargs):
    with BODIES_LOCK:
        BODIES.append(response.text)
    return response


def write_file(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


class Service:
    """One fhredfishd process with its config file (mode 600) and log."""

    def __init__(self, name, tls):
        self.dir = tempfile.mkdtemp(prefix=f"rf-{name}-", dir="/var/tmp")
        self.tls = tls
        self.config = os.path.join(self.dir, "fhredfishd.conf")
        self.log = os.path.join(self.dir, "service.log")
        self.stderr = os.path.join(self.dir, "stderr.log")
        fd = os.open(self.config, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(f"user = {SERVICE_USER}\npassword = {SERVICE_PASSWORD}\n"
                    f"image-dir = {IMAGE_DIR}\n")
            if tls:
                pki = os.path.join(ENV["TEST_DIR"], "pki")
                f.write(f"cert = {pki}/server.pem\nkey = {pki}/server.key\n")
                # Image servers' CAs, read anew by every verified transfer.
                self.ca_bundle = os.path.join(self.dir, "ca-bundle.pem")
                shutil.copy(f"{pki}/ca.pem", self.ca_bundle)
                f.write(f"ca-bundle = {self.ca_bundle}\n")
        self.proc = None
        self.url = None

    def start(self):
        self.log_seen = os.path.getsize(self.log) if os.path.exists(self.log) else 0
        self.proc = subprocess.Popen(
            [BINARY, "--config", self.config, "--port", "0", "--log", self.log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.stderr, "ab"))
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(self.log):
                m = re.search(r"listening on (\S+?),", open(self.log).read()[self.log_seen:])
                if m:
                    self.url = m.group(1)
                    return
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError(f"service did not start: {self.logs()}")

    def stop(self):
        """SIGTERM; returns the exit status."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return "hung"

    def logs(self):
        text = ""
        for path in (self.log, self.stderr):
            if os.path.exists(path):
                text += open(path, errors="replace").read()
        return text

    def session(self, auth=(SERVICE_USER, SERVICE_PASSWORD)):
        s = requests.Session()
        s.auth = auth
        s.verify = os.path.join(ENV["TEST_DIR"], "pki", "ca.pem") if self.tls else True
        s.hooks["response"].append(record)
        s.trust_env = False
        return s

    def sushy(self):
        ca = os.path.join(ENV["TEST_DIR"], "pki", "ca.pem") if self.tls else True
        conn = sushy.connector.Connector(self.url, verify=ca)
        # Only the test CA: no CA bundle from the environment.
        conn._session.trust_env = False
        conn._session.hooks["response"].append(record)
        return sushy.Sushy(self.url, username=SERVICE_USER, password=SERVICE_PASSWORD,
                           connector=conn)

    def redfishtool(self, *args):
        """redfishtool with the account from a config file; returns (status, stdout)."""
        cfg = os.path.join(self.dir, "redfishtool.json")
        if not os.path.exists(cfg):
            fd = os.open(cfg, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                json.dump({"user": SERVICE_USER, "password": SERVICE_PASSWORD}, f)
        host = self.url.split("://", 1)[1]
        secure = "Always" if self.tls else "Never"
        out = subprocess.run(["redfishtool", "-r", host, "-c", cfg, "-S", secure, "-T", "30",
                              *args], capture_output=True, text=True, timeout=TASK_TIMEOUT + 30,
                             env={**os.environ, "NO_PROXY": "*"})
        with BODIES_LOCK:
            BODIES.append(out.stdout + out.stderr)
        return out.returncode, out.stdout


SVC = None  # the HTTPS service shared by the tests


def wait_monitor(session, location, timeout=TASK_TIMEOUT):
    """Polls a task monitor until it stops answering 202; returns the last response."""
    deadline = time.time() + timeout
    while True:
        r = session.get(session.base_url + location)
        if r.status_code != 202 or time.time() > deadline:
            return r
        time.sleep(0.3)


def new_session(service):
    s = service.session()
    s.base_url = service.url
    return s


def delete_all_transfer_tasks(session):
    members = session.get(session.base_url + TASKS).json()["Members"]
    for m in members:
        if re.search(r"/Tasks/\d+$", m["@odata.id"]):
            session.delete(session.base_url + m["@odata.id"])


class RedfishServiceTest(unittest.TestCase):
    """Ordered by name: each case leaves the task table empty for the next."""

    @classmethod
    def setUpClass(cls):
        global SVC
        SVC = Service("main", tls=True)
        SVC.start()
        cls.s = new_session(SVC)
        delete_all_transfer_tasks(cls.s)

    @classmethod
    def tearDownClass(cls):
        delete_all_transfer_tasks(cls.s)

    def setUp(self):
        self.s = new_session(SVC)
        # Whatever a case leaves running or ended, the next one starts with free slots.
        self.addCleanup(delete_all_transfer_tasks, self.s)

    def post(self, path, body, session=None):
        s = session or self.s
        data = body if isinstance(body, (bytes, str)) else json.dumps(body)
        return s.post(s.base_url + path, data=data,
                      headers={"Content-Type": "application/json"})

    def assert_error(self, r, status, code):
        self.assertEqual(r.status_code, status, r.text)
        err = r.json()["error"]
        self.assertEqual(err["code"], code, r.text)
        self.assertTrue(err["message"])
        self.assertTrue(err["@Message.ExtendedInfo"])
        for m in err["@Message.ExtendedInfo"]:
            self.assertIn("MessageId", m)
            self.assertIn("Message", m)
        return err

    # ---- resources a client walks ----

    def test_01_sushy_walks_the_service(self):
        root = SVC.sushy()
        update = root.get_update_service()
        self.assertEqual(update.identity, "UpdateService")
        # sushy 4.3.3 finds the action but does not read its allowable values itself.
        self.assertEqual(update._get_simple_update_element().target_uri, UPDATE)
        action = update.json["Actions"]["#UpdateService.SimpleUpdate"]
        self.assertEqual(set(action["TransferProtocol@Redfish.AllowableValues"]),
                         {"HTTP", "HTTPS", "FTP", "SFTP", "SCP", "TFTP", "NFS", "CIFS"})
        tasks = root.get_task_service()
        self.assertEqual(tasks.identity, "TaskService")
        self.assertEqual(len(tasks.tasks.get_members()), 0)
        manager = root.get_manager("/redfish/v1/Managers/1")
        self.assertEqual(manager.identity, "1")
        for path in ("/redfish/v1/", "/redfish/v1/UpdateService", "/redfish/v1/TaskService"):
            doc = self.s.get(SVC.url + path).json()
            for key in ("@odata.id", "@odata.type", "@odata.context"):
                self.assertIn(key, doc, path)
        rc, out = SVC.redfishtool("root")
        self.assertEqual(rc, 0, out)
        self.assertEqual(json.loads(out)["UpdateService"]["@odata.id"],
                         "/redfish/v1/UpdateService")

    def test_02_authentication(self):
        cases = [  # (what, auth or raw header, expected status)
            ("no credentials", None, 401),
            ("wrong password", (SERVICE_USER, WRONG_PASSWORD), 401),
            ("unknown user", ("nobody", SERVICE_PASSWORD), 401),
            ("not base64", {"Authorization": "Basic %%%%"}, 401),
            ("not basic", {"Authorization": "Bearer abc"}, 401),
            ("right account", (SERVICE_USER, SERVICE_PASSWORD), 200),
        ]
        for what, auth, status in cases:
            with self.subTest(what):
                s = SVC.session(auth=auth if isinstance(auth, tuple) else None)
                headers = auth if isinstance(auth, dict) else {}
                r = s.get(SVC.url + "/redfish/v1/TaskService", headers=headers)
                self.assertEqual(r.status_code, status, r.text)
                if status == 401:
                    self.assertEqual(r.json()["error"]["code"], "Base.1.8.NoValidSession")
                    self.assertIn("Basic", r.headers.get("WWW-Authenticate", ""))
                    # An action is refused the same way, before anything is started.
                    r = s.post(SVC.url + UPDATE, json={"ImageURI": "http://127.0.0.1/x.bin"},
                               headers=headers)
                    self.assertEqual(r.status_code, 401)
        # The service root is open, as Redfish requires.
        self.assertEqual(SVC.session(auth=None).get(SVC.url + "/redfish/v1/").status_code, 200)
        # Failed logins in a row are answered ever more slowly.
        bad = SVC.session(auth=(SERVICE_USER, WRONG_PASSWORD))
        times = []
        for _ in range(4):
            start = time.monotonic()
            self.assertEqual(bad.get(SVC.url + "/redfish/v1/TaskService").status_code, 401)
            times.append(time.monotonic() - start)
        self.assertGreater(times[3], 0.5)
        self.assertEqual(self.s.get(SVC.url + "/redfish/v1/TaskService").status_code, 200)

    # ---- bad requests ----

    def test_03_bad_update_requests(self):
        http = f"http://127.0.0.1:{ENV['HTTP_PORT']}/files/hello.txt"
        nfs = f"nfs://127.0.0.1:{ENV['NFS_PORT']}{ENV['NFS_EXPORT']}/x.bin"
        cases = [  # (what, body, status, error code)
            ("malformed JSON", b'{"ImageURI": ', 400, "Base.1.8.MalformedJSON"),
            ("not an object", b'["x"]', 400, "Base.1.8.MalformedJSON"),
            ("empty body", b"", 400, "Base.1.8.MalformedJSON"),
            ("ImageURI missing", {"TransferProtocol": "HTTP"}, 400,
             "Base.1.8.ActionParameterMissing"),
            ("ImageURI not a string", {"ImageURI": 5}, 400,
             "Base.1.8.ActionParameterValueTypeError"),
            ("unknown parameter", {"ImageURI": http, "Force": True}, 400,
             "Base.1.8.ActionParameterUnknown"),
            ("unsupported scheme", {"ImageURI": "gopher://127.0.0.1/x.bin"}, 400,
             "Base.1.8.ActionParameterValueNotInList"),
            ("ftps is not ftp", {"ImageURI": "ftps://127.0.0.1/x.bin"}, 400,
             "Base.1.8.ActionParameterValueNotInList"),
            ("unsupported TransferProtocol", {"ImageURI": "127.0.0.1/x.bin",
                                              "TransferProtocol": "OEM"}, 400,
             "Base.1.8.ActionParameterValueNotInList"),
            ("no scheme, no TransferProtocol", {"ImageURI": "127.0.0.1/x.bin"}, 400,
             "Base.1.8.ActionParameterMissing"),
            ("no file name", {"ImageURI": f"http://127.0.0.1:{ENV['HTTP_PORT']}/files/"}, 400,
             "Base.1.8.ActionParameterValueFormatError"),
            ("file name climbs", {"ImageURI": "http://127.0.0.1/files/.."}, 400,
             "Base.1.8.ActionParameterValueFormatError"),
            ("host the library refuses", {"ImageURI": "http://[FE80::1]/x.bin"}, 400,
             "Base.1.8.ActionParameterValueFormatError"),
            ("credentials for NFS", {"ImageURI": nfs, "Username": "u", "Password": "p"}, 400,
             "Base.1.8.ActionParameterNotSupported"),
            ("password with '/' for FTP", {"ImageURI": "ftp://127.0.0.1/x.bin",
                                           "Username": "u", "Password": "a/b"}, 400,
             "Base.1.8.ActionParameterValueFormatError"),
            ("user name too long", {"ImageURI": "sftp://127.0.0.1/x.bin",
                                    "Username": "u" * 32, "Password": "p"}, 400,
             "Base.1.8.ActionParameterValueFormatError"),
            ("Targets", {"ImageURI": http, "Targets": ["/redfish/v1/Managers/1"]}, 400,
             "Base.1.8.ActionParameterNotSupported"),
        ]
        for what, body, status, code in cases:
            with self.subTest(what):
                err = self.assert_error(self.post(UPDATE, body), status, code)
                if code == "Base.1.8.ActionParameterValueFormatError" and "host" in what:
                    # The library's own verdict travels along with its result code.
                    ids = [m["MessageId"] for m in err["@Message.ExtendedInfo"]]
                    self.assertIn("FileHandle.1.0.LibraryResult", ids)
        # A body that is not announced as JSON is refused before it is read.
        r = self.s.post(SVC.url + UPDATE, data=json.dumps({"ImageURI": http}),
                        headers={"Content-Type": "text/plain"})
        self.assertEqual(r.status_code, 415, r.text)
        # None of them left a task behind.
        self.assertEqual(self.s.get(SVC.url + TASKS).json()["Members"], [])
        # redfishtool sees the same refusal.
        rc, _ = SVC.redfishtool("raw", "POST", UPDATE, "-d", '{"TransferProtocol": "HTTP"}')
        self.assertNotEqual(rc, 0)

    def test_04_unknown_tasks(self):
        for task_id in ("7", "10", "11", "0", "01", "abc", "Logo999999", "Logo0"):
            for path in (f"{TASKS}/{task_id}", f"/redfish/v1/TaskService/TaskMonitors/{task_id}"):
                with self.subTest(path):
                    self.assert_error(self.s.get(SVC.url + path), 404,
                                      "Base.1.8.ResourceNotFound")
                    self.assert_error(self.s.delete(SVC.url + path), 404,
                                      "Base.1.8.ResourceNotFound")
        self.assert_error(self.s.get(SVC.url + "/redfish/v1/Nothing"), 404,
                          "Base.1.8.ResourceMissingAtURI")

    def test_05_refuses_to_start_unsafely(self):
        cases = [  # (what, config file text, its mode, extra arguments, message)
            ("password readable by others", f"user = a\npassword = {SERVICE_PASSWORD}\n",
             0o644, [], "chmod 600"),
            ("no account", "image-dir = /var/tmp/rf-none\n", 0o600, [], "no account"),
            ("certificate without key", f"user = a\npassword = {SERVICE_PASSWORD}\n", 0o600,
             ["--cert", "/nonexistent.pem"], "--cert and --key"),
            ("password on the command line", "", 0o600, ["--password", "x"], "bad option"),
            ("unknown key", "colour = blue\n", 0o600, [], "bad line"),
            ("plain HTTP beyond loopback", f"user = a\npassword = {SERVICE_PASSWORD}\n", 0o600,
             ["--listen", "0.0.0.0"], "without TLS"),
        ]
        for what, text, mode, extra, message in cases:
            with self.subTest(what):
                path = os.path.join(SVC.dir, "bad.conf")
                if os.path.exists(path):
                    os.unlink(path)
                write_file(path, text.encode(), mode)
                out = subprocess.run([BINARY, "--config", path, "--port", "0", *extra],
                                     capture_output=True, text=True, timeout=60)
                self.assertEqual(out.returncode, 1, out.stderr)
                self.assertIn(message, out.stderr)
                self.assertNotIn(SERVICE_PASSWORD, out.stdout + out.stderr)

    # ---- one update per protocol ----

    def test_10_update_over_every_protocol(self):
        www = os.path.join(ENV["TEST_DIR"], "www", "files")
        home = ENV["FTP_HOME"]
        # The password's first character percent-encoded, as RFC 3986 allows.
        encoded = "%{:02X}".format(ord(ENV["FTP_PASS"][0])) + ENV["FTP_PASS"][1:]
        tftp_root = os.path.join(ENV["TFTP_DIR"], "root")
        hp, sp = ENV["HTTP_PORT"], ENV["SSH_PORT"]
        ftp_props = {"Username": ENV["FTP_USER"], "Password": ENV["FTP_PASS"]}
        cifs_props = {"Username": ENV["CIFS_USER"], "Password": ENV["CIFS_PASS"]}
        # (name, client, server-side file, request parameters)
        rows = [
            ("HTTP", "redfishtool", f"{www}/rf-http.bin",
             {"ImageURI": f"http://127.0.0.1:{hp}/files/rf-http.bin"}),
            ("HTTPS", "sushy", f"{www}/rf-https.bin",
             {"ImageURI": f"https://127.0.0.1:{ENV['HTTPS_PORT']}/files/rf-https.bin",
              "TransferProtocol": "HTTPS"}),
            ("FTP", "requests", f"{home}/rf-ftp.bin",
             {"ImageURI": f"ftp://127.0.0.1:{ENV['FTP_PORT']}/rf-ftp.bin", **ftp_props}),
            # Credentials inside the URI, percent-encoded as RFC 3986 wants them.
            ("SFTP", "sushy", f"{home}/rf-sftp.bin",
             {"ImageURI": f"sftp://{ENV['FTP_USER']}:{encoded}@127.0.0.1:{sp}{home}/rf-sftp.bin",
              "TransferProtocol": "SFTP"}),
            ("SCP", "requests", f"{home}/rf-scp.bin",
             {"ImageURI": f"scp://127.0.0.1:{sp}{home}/rf-scp.bin", **ftp_props}),
            # No scheme: TransferProtocol supplies it.
            ("TFTP", "sushy", f"{tftp_root}/rf-tftp.bin",
             {"ImageURI": f"127.0.0.1:{ENV['TFTP_PORT']}/rf-tftp.bin",
              "TransferProtocol": "TFTP"}),
            ("NFS", "redfishtool", f"{ENV['NFS_ROOT']}/rf-nfs.bin",
             {"ImageURI": f"nfs://127.0.0.1:{ENV['NFS_PORT']}{ENV['NFS_EXPORT']}/rf-nfs.bin"}),
            ("CIFS", "requests", f"{ENV['CIFS_ROOT']}/rf-cifs.bin",
             {"ImageURI": f"cifs://127.0.0.1:{ENV['CIFS_PORT']}/{ENV['CIFS_SHARE']}/rf-cifs.bin",
              **cifs_props}),
            # HTTP basic authentication from Username and Password.
            ("HTTP basic auth", "requests", f"{www}/rf-auth.bin",
             {"ImageURI": f"http://127.0.0.1:{hp}/auth/rf-auth.bin",
              "Username": "fhuser", "Password": "fhpass"}),
            # A URI's own scheme wins over TransferProtocol.
            ("scheme over TransferProtocol", "requests", f"{www}/rf-scheme.bin",
             {"ImageURI": f"http://127.0.0.1:{hp}/files/rf-scheme.bin",
              "TransferProtocol": "NFS"}),
        ]
        for i, (_, _, path, _) in enumerate(rows):
            write_file(path, os.urandom(256 * 1024 + 17 * i))

        def run(row):
            name, client, path, params = row
            session = new_session(SVC)
            if client == "sushy":
                root = SVC.sushy()
                update = root.get_update_service()
                monitor = update.simple_update(params["ImageURI"],
                                               transfer_protocol=params["TransferProtocol"])
                location = monitor.response.headers["Location"]
                self.assertEqual(monitor.response.status_code, 202)
                # Not root.get_task_monitor(): it loads sushy's standard message
                # registries, which the Debian package does not ship.
                sushy.taskmonitor.TaskMonitor(root._conn, location).wait(TASK_TIMEOUT)
                task = root.get_task_service().tasks.get_member(
                    monitor.response.json()["@odata.id"])
                self.assertEqual(task.task_state, task_constants.TaskState.COMPLETED, name)
                self.assertEqual(task.percent_complete, 100)
                task_uri = task.path
            elif client == "redfishtool":
                # Blocks on the task monitor until the task has ended.
                rc, out = SVC.redfishtool("raw", "POST", UPDATE, "-d", json.dumps(params))
                self.assertEqual(rc, 0, f"{name}: {out}")
                task = json.loads(out)
                self.assertEqual(task["TaskState"], "Completed", name)
                task_uri = task["@odata.id"]
            else:
                r = self.post(UPDATE, params, session)
                self.assertEqual(r.status_code, 202, f"{name}: {r.text}")
                location = r.headers["Location"]
                self.assertEqual(r.json()["TaskMonitor"], location)
                self.assertIn(r.json()["TaskState"], ("Running", "Completed"))
                final = wait_monitor(session, location)
                self.assertEqual(final.status_code, 200, f"{name}: {final.text}")
                task = final.json()
                self.assertEqual(task["TaskState"], "Completed", name)
                self.assertEqual(task["PercentComplete"], 100)
                task_uri = task["@odata.id"]
            got = os.path.join(IMAGE_DIR, os.path.basename(path))
            self.assertEqual(read_file(got), read_file(path), f"{name}: image differs")
            return task_uri

        with concurrent.futures.ThreadPoolExecutor(len(rows)) as pool:
            futures = {row[0]: pool.submit(run, row) for row in rows}
            task_uris = {}
            for name, future in futures.items():
                with self.subTest(name):
                    task_uris[name] = future.result()
        # Each had a task of its own, and deleting an ended task frees it.
        self.assertEqual(len(set(task_uris.values())), len(rows))
        for uri in task_uris.values():
            self.assertEqual(self.s.delete(SVC.url + uri).status_code, 204)
            self.assertEqual(self.s.get(SVC.url + uri).status_code, 404)

    def test_12_verify_certificate(self):
        us = SVC.url + "/redfish/v1/UpdateService"
        patch = lambda body, ctype="application/json": self.s.patch(
            us, data=json.dumps(body), headers={"Content-Type": ctype})
        self.assertFalse(self.s.get(us).json()["VerifyCertificate"])
        self.assert_error(patch({"VerifyCertificate": "yes"}), 400,
                          "Base.1.8.PropertyValueTypeError")
        self.assert_error(patch({"Colour": 1}), 400, "Base.1.8.PropertyUnknown")
        self.assertEqual(patch({"VerifyCertificate": True}, "text/plain").status_code, 415)
        image = {"ImageURI": f"https://127.0.0.1:{ENV['HTTPS_PORT']}/files/hello.txt"}
        other_ca = os.path.join(SVC.dir, "other-ca.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=Another CA", "-keyout", other_ca + ".key",
                        "-out", other_ca], check=True, capture_output=True)
        good_ca = open(SVC.ca_bundle, "rb").read()
        try:
            self.assertTrue(patch({"VerifyCertificate": True}).json()["VerifyCertificate"])
            # (CA bundle, the monitor's final status): a certificate of another CA fails.
            for bundle, status in ((open(other_ca, "rb").read(), 500), (good_ca, 200)):
                write_file(SVC.ca_bundle, bundle, 0o644)
                r = self.post(UPDATE, image)
                self.assertEqual(r.status_code, 202, r.text)
                self.assertEqual(wait_monitor(self.s, r.headers["Location"]).status_code, status)
                self.assertEqual(self.s.delete(SVC.url + r.json()["@odata.id"]).status_code, 204)
        finally:
            write_file(SVC.ca_bundle, good_ca, 0o644)
            self.assertFalse(patch({"VerifyCertificate": False}).json()["VerifyCertificate"])

    # ---- failures the library reports ----

    def test_11_failed_transfers_end_in_exception(self):
        with socket_closed_port() as closed:
            rows = [  # (what, parameters)
                ("missing HTTP file",
                 {"ImageURI": f"http://127.0.0.1:{ENV['HTTP_PORT']}/files/no-such.bin"}),
                ("missing FTP file",
                 {"ImageURI": f"ftp://127.0.0.1:{ENV['FTP_PORT']}/no-such.bin",
                  "Username": ENV["FTP_USER"], "Password": ENV["FTP_PASS"]}),
                ("missing TFTP file",
                 {"ImageURI": f"tftp://127.0.0.1:{ENV['TFTP_PORT']}/no-such.bin"}),
                ("wrong FTP password",
                 {"ImageURI": f"ftp://127.0.0.1:{ENV['FTP_PORT']}/hello.txt",
                  "Username": ENV["FTP_USER"], "Password": WRONG_PASSWORD}),
                ("unreachable host", {"ImageURI": f"http://127.0.0.1:{closed}/files/x.bin"}),
            ]
            for what, params in rows:
                with self.subTest(what):
                    r = self.post(UPDATE, params)
                    self.assertEqual(r.status_code, 202, r.text)
                    task_uri = r.json()["@odata.id"]
                    final = wait_monitor(self.s, r.headers["Location"])
                    # The monitor answers with the outcome: an error carrying the reason.
                    err = self.assert_error(final, 500, "TaskEvent.1.0.TaskAborted")
                    task = self.s.get(SVC.url + task_uri).json()
                    self.assertEqual(task["TaskState"], "Exception")
                    self.assertEqual(task["TaskStatus"], "Critical")
                    failure = [m for m in task["Messages"]
                               if m["MessageId"] == "FileHandle.1.0.TransferFailed"]
                    self.assertEqual(len(failure), 1, task)
                    reason, code = failure[0]["MessageArgs"]
                    self.assertRegex(reason, r"^File download or upload failed")
                    self.assertRegex(code, r"^0x3c00[0-9a-f]{4}$")
                    self.assertIn(reason, failure[0]["Message"])
                    self.assertIn(code, failure[0]["Message"])
                    oem = task["Oem"]["FileHandle"]
                    self.assertEqual((oem["Stage"], oem["ResultCode"]), (3, code))
                    self.assertEqual(err["@Message.ExtendedInfo"], task["Messages"])
                    self.assertEqual(self.s.delete(SVC.url + task_uri).status_code, 204)

    # ---- running tasks ----

    def test_20_delete_stops_a_running_transfer(self):
        www = os.path.join(ENV["TEST_DIR"], "www", "files")
        write_file(f"{www}/rf-del.bin", os.urandom(4 * 1024 * 1024))
        access_log = os.path.join(ENV["TEST_DIR"], "logs", "access.log")
        before = open(access_log).read().count("/stall/rf-del.bin")
        # /stall/ sends half of the file, then nothing: the task runs until deleted.
        r = self.post(UPDATE, {"ImageURI":
                               f"http://127.0.0.1:{ENV['HTTP_PORT']}/stall/rf-del.bin"})
        self.assertEqual(r.status_code, 202, r.text)
        task_uri, monitor = r.json()["@odata.id"], r.headers["Location"]
        task = self.s.get(SVC.url + task_uri).json()
        self.assertEqual(task["TaskState"], "Running")
        self.assertEqual(self.s.get(SVC.url + monitor).status_code, 202)
        # Half of the file arrives, then nothing: the percentage settles at 50.
        deadline = time.time() + 30
        while task["PercentComplete"] != 50 and time.time() < deadline:
            time.sleep(0.2)
            task = self.s.get(SVC.url + task_uri).json()
        self.assertEqual((task["TaskState"], task["PercentComplete"]), ("Running", 50))
        self.assertEqual(self.s.delete(SVC.url + task_uri).status_code, 204)
        self.assertEqual(self.s.get(SVC.url + task_uri).status_code, 404)
        self.assertEqual(self.s.get(SVC.url + monitor).status_code, 404)
        # nginx logs the request once it has ended: the transfer was dropped, not left
        # hanging until the server's 600 s stall is over.
        deadline = time.time() + 30
        while time.time() < deadline:
            if open(access_log).read().count("/stall/rf-del.bin") > before:
                break
            time.sleep(0.2)
        else:
            self.fail("the deleted task's transfer is still running")

    def test_21_eleventh_update_is_refused_with_retry_after(self):
        www = os.path.join(ENV["TEST_DIR"], "www", "files")
        for i in range(11):
            write_file(f"{www}/rf-c{i}.bin", os.urandom(512 * 1024))
        barrier = threading.Barrier(11)

        def post(i):
            session = new_session(SVC)
            barrier.wait()
            return self.post(UPDATE, {"ImageURI":
                                      f"http://127.0.0.1:{ENV['HTTP_PORT']}/stall/rf-c{i}.bin"},
                             session)

        with concurrent.futures.ThreadPoolExecutor(11) as pool:
            answers = list(pool.map(post, range(11)))
        try:
            accepted = [r for r in answers if r.status_code == 202]
            refused = [r for r in answers if r.status_code != 202]
            self.assertEqual(len(accepted), 10, [r.text for r in refused])
            self.assertEqual(len(refused), 1)
            self.assert_error(refused[0], 503, "Base.1.8.ServiceTemporarilyUnavailable")
            self.assertRegex(refused[0].headers.get("Retry-After", ""), r"^\d+$")
            ids = sorted(int(r.json()["Id"]) for r in accepted)
            self.assertEqual(ids, list(range(1, 11)))
            members = self.s.get(SVC.url + TASKS).json()["Members"]
            self.assertEqual(len(members), 10)
            for r in accepted:
                task = self.s.get(SVC.url + r.json()["@odata.id"]).json()
                self.assertEqual(task["TaskState"], "Running")
        finally:
            delete_all_transfer_tasks(self.s)
        # The slots are free again.
        self.assertEqual(self.s.get(SVC.url + TASKS).json()["Members"], [])

    def test_22_restarted_service_still_shows_the_task(self):
        www = os.path.join(ENV["TEST_DIR"], "www", "files")
        write_file(f"{www}/rf-restart.bin", os.urandom(2 * 1024 * 1024))
        plain = Service("restart", tls=False)
        plain.start()
        try:
            s = new_session(plain)
            r = self.post(UPDATE, {"ImageURI":
                                   f"http://127.0.0.1:{ENV['HTTP_PORT']}/stall/rf-restart.bin"}, s)
            self.assertEqual(r.status_code, 202, r.text)
            task_uri, monitor = r.json()["@odata.id"], r.headers["Location"]
            deadline = time.time() + 30
            task = r.json()
            while task.get("PercentComplete") != 50 and time.time() < deadline:
                time.sleep(0.2)
                task = s.get(plain.url + task_uri).json()
            self.assertEqual((task["TaskState"], task["PercentComplete"]), ("Running", 50))
            self.assertEqual(plain.stop(), 0, plain.logs())
            plain.start()
            s = new_session(plain)
            again = s.get(plain.url + task_uri).json()
            self.assertEqual((again["Id"], again["TaskState"], again["PercentComplete"]),
                             (task["Id"], "Running", 50))
            self.assertEqual(s.get(plain.url + monitor).status_code, 202)
            members = [m["@odata.id"] for m in s.get(plain.url + TASKS).json()["Members"]]
            self.assertIn(task_uri, members)
            # The other service instance sees the very same task.
            self.assertEqual(self.s.get(SVC.url + task_uri).json()["TaskState"], "Running")
            # Its worker died with the first process, so the record is never written again.
            # Once it is older than the library's stall limit (120 s; aged here by moving
            # the record's time stamp, ComponentProcess.uiTime at byte 8, back), the task
            # shows as failed and its monitor gives the outcome.
            record = f"/var/uploadDownload{task['Id']}.progress"
            with open(record, "r+b") as f:
                f.seek(8)
                f.write(struct.pack("<I", int(time.time()) - 200))
            stale = s.get(plain.url + task_uri).json()
            self.assertEqual(stale["TaskState"], "Exception")
            ids = [m["MessageId"] for m in stale["Messages"]]
            self.assertIn("FileHandle.1.0.TransferStalled", ids)
            self.assert_error(s.get(plain.url + monitor), 500, "TaskEvent.1.0.TaskAborted")
            self.assertEqual(s.delete(plain.url + task_uri).status_code, 204)
            self.assertEqual(self.s.get(SVC.url + task_uri).status_code, 404)
        finally:
            status = plain.stop()
            self.assertEqual(status, 0, plain.logs())
            self.assertNotRegex(plain.logs(), r"Sanitizer|runtime error")

    # ---- logo upload ----

    def test_30_logo_upload(self):
        www = os.path.join(ENV["TEST_DIR"], "www", "files")
        image = os.urandom(40 * 1024)
        write_file(f"{www}/logo1.png", image)
        uri = f"http://127.0.0.1:{ENV['HTTP_PORT']}/files/logo1.png"
        for path in (OEM_FLAG, LOGO_SWITCH):
            if os.path.exists(path):
                os.unlink(path)
        # The controller's storage partition; the library makes the logo directory in it.
        os.makedirs(os.path.dirname(LOGO_DIR), exist_ok=True)
        # Switched off on this controller: refused before any task exists.
        err = self.assert_error(self.post(LOGO, {"ImageURI": uri}), 400,
                                "Base.1.8.ActionNotSupported")
        self.assertIn("0x3c000614", json.dumps(err))
        write_file(OEM_FLAG, b"3\n")
        write_file(LOGO_SWITCH, b"1\n")
        self.assert_error(self.post(LOGO, {"ImageURI": uri.replace("logo1", "logo9")}), 400,
                          "Base.1.8.ActionParameterValueNotInList")
        r = self.post(LOGO, {"ImageURI": uri})
        self.assertEqual(r.status_code, 202, r.text)
        task = r.json()
        self.assertRegex(task["Id"], r"^Logo\d+$")
        final = wait_monitor(self.s, r.headers["Location"])
        self.assertEqual(final.status_code, 200, final.text)
        self.assertEqual(final.json()["TaskState"], "Completed")
        self.assertEqual(final.json()["PercentComplete"], 100)
        self.assertEqual(read_file(f"{LOGO_DIR}/logo1.png"), image)
        members = [m["@odata.id"] for m in self.s.get(SVC.url + TASKS).json()["Members"]]
        self.assertIn(task["@odata.id"], members)
        # sushy reads it like any other task.
        got = SVC.sushy().get_task_service().tasks.get_member(task["@odata.id"])
        self.assertEqual(got.task_state, task_constants.TaskState.COMPLETED)
        # Task-service tasks are the platform's record; they cannot be deleted here.
        self.assert_error(self.s.delete(SVC.url + task["@odata.id"]), 405,
                          "Base.1.8.ResourceCannotBeDeleted")

    # ---- last: what was said and logged ----

    def test_99_credentials_never_shown(self):
        secrets = [SERVICE_PASSWORD, WRONG_PASSWORD, ENV["FTP_PASS"], ENV["CIFS_PASS"]]
        self.assertGreater(len(BODIES), 50)
        for secret in secrets:
            for body in BODIES:
                self.assertNotIn(secret, body)
            self.assertNotIn(secret, SVC.logs())
        # Nor kept in clear in what the library and platform store under /var.
        leaks = []
        for top in ("/var/lib", "/var/log", IMAGE_DIR):
            for dirpath, _, files in os.walk(top):
                for name in files:
                    path = os.path.join(dirpath, name)
                    try:
                        data = read_file(path)
                    except OSError:
                        continue
                    for secret in (SERVICE_PASSWORD, WRONG_PASSWORD):
                        if secret.encode() in data:
                            leaks.append(path)
        self.assertEqual(leaks, [])


class socket_closed_port:
    """A loopback port that nobody listens on (bound, then closed)."""

    def __enter__(self):
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        return self.port

    def __exit__(self, *exc):
        return False


def main():
    global BINARY
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    BINARY = os.path.abspath(sys.argv.pop(1))
    if os.environ.get("FH_PRIVATE_VAR") != "1":
        print("runs only under scripts/in-private-var.sh")
        return 2
    for var in ("FH_TEST_SERVERS", "FH_SSH_FTP_ENV", "FH_SHARE_ENV", "FH_TFTP_ENV"):
        env = load_env(var)
        if not env:
            print(f"skipped: {var} names no server env file (run through scripts/run-tests.sh)")
            return SKIP
        if var == "FH_TFTP_ENV":
            env["TFTP_DIR"] = env["TEST_DIR"]
        for key, value in env.items():
            ENV.setdefault(key, value)  # TEST_DIR stays the HTTP servers' directory
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(RedfishServiceTest)
    if len(sys.argv) > 1:  # only the cases whose names contain one of the arguments
        suite = unittest.TestSuite(t for t in suite
                                   if any(a in t.id() for a in sys.argv[1:]))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    status = SVC.stop() if SVC and SVC.proc else 0
    logs = SVC.logs() if SVC else ""
    ok = result.wasSuccessful()
    if status != 0 or re.search(r"Sanitizer|runtime error", logs):
        print(f"service exit status {status}; its log:\n{logs[-6000:]}")
        ok = False
    print(f"redfish_service: {result.testsRun - len(result.failures) - len(result.errors)} "
          f"passed, {len(result.failures) + len(result.errors)} failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
