"""The store on a real PostgreSQL server: what only a database store has (rows, connections, a server
that goes away) with real processes, threads and signals. Behaviour both stores share runs on both
through the store fixture."""
import contextlib
import json
import os
import pickle
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

import velk_trust

from velk_trust import EntityTrust, TrustStore
from conftest import default_sigint, psql, new_table, under_sanitizer, with_fault_library, without_sanitizer


def run_child(code, *args, env=None, timeout=120):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)


@pytest.fixture
def db(database_url, table):
    return TrustStore.connect(database_url, table=table)


class TestRows:
    def test_a_row_holds_the_files_exact_text(self, db, database_url, table, tmp_path):
        db.update("mcp:tool", True, 0.7)
        _, record = db.witness("agent:a", "mcp:tool", False, 0.3)
        TrustStore(str(tmp_path / "records")).save(record)
        [file] = (tmp_path / "records").iterdir()
        rows = psql(database_url, f"SELECT record FROM \"{table}\" WHERE entity_type = 'mcp'::bytea")
        assert "\n".join(rows) == file.read_text()
        assert psql(database_url, f"SELECT encode(key, 'escape'), encode(entity_type, 'escape') FROM \"{table}\" "
                                  "ORDER BY key") == ["agent:a|agent", "mcp:tool|mcp"]

    def test_hostile_identifiers(self, db):
        ids = ["mcp:it's", 'mcp:"quoted"', "mcp:back\\slash", "a\0b:c", "mcp:" + "x" * 1_000_000,
               "mcp:'); DROP TABLE t; --", "mcp:é\u2603"]
        for entity_id in ids:
            assert db.update(entity_id, True, 0.5).entity_id == entity_id
        assert sorted(db.list_entities()) == sorted(ids)
        assert all(db.get(i).action_count == 1 for i in ids)
        with pytest.raises(UnicodeEncodeError):
            db.get("mcp:\ud800")
        # A long identifier and its digest key are not confused with a short one.
        assert db.exists("mcp:" + "x" * 999_999) is False

    @pytest.mark.parametrize("table, message", [
        ("", "Storage error: the table name is empty"),
        ("x" * 64, "Storage error: the table name '" + "x" * 64 + "' is 64 bytes; the server keeps only 63"),
        ("a\0b", "Storage error: the table name holds a NUL byte"),
    ])
    def test_refused_table_names(self, database_url, table, message):
        with pytest.raises(ValueError) as e:
            TrustStore.connect(database_url, table=table)
        assert str(e.value) == message

    def test_hostile_table_name_is_quoted(self, database_url):
        hostile = 'x"; DROP TABLE pg_class; --' + new_table()
        s = TrustStore.connect(database_url, table=hostile)
        s.update("mcp:a", True, 1.0)
        assert TrustStore.connect(database_url, table=hostile).get("mcp:a").action_count == 1
        assert psql(database_url, "SELECT count(*) FROM pg_class WHERE relname = 'pg_class'") == ["1"]

    def test_a_table_of_another_shape_is_refused(self, database_url, table):
        psql(database_url, f'CREATE TABLE "{table}" (id int PRIMARY KEY, body text)')
        with pytest.raises(ValueError) as e:
            TrustStore.connect(database_url, table=table)
        assert str(e.value) == (f'Storage error: table "{table}" is not a velk_trust record table: it has (id integer, '
                                "body text), a record table has (key bytea, entity_id bytea, entity_type bytea, "
                                "record text)")

    def test_a_later_layout_is_refused(self, db, database_url, table):
        psql(database_url, f"COMMENT ON TABLE \"{table}\" IS 'velk_trust records, layout 2'")
        with pytest.raises(ValueError) as e:
            TrustStore.connect(database_url, table=table)
        assert str(e.value) == f'Storage error: table "{table}" holds records in layout 2; this release reads layout 1'

    def test_rows_edited_by_hand(self, db, database_url, table):
        db.get("mcp:good")
        db.get("mcp:broken")
        db.get("mcp:other")
        psql(database_url, f"UPDATE \"{table}\" SET record = '{{not json' WHERE entity_id = 'mcp:broken'::bytea")
        # A copy of mcp:good's record under mcp:other's key: read, but never written over.
        psql(database_url, f'UPDATE "{table}" SET record = (SELECT record FROM "{table}" '
                           "WHERE entity_id = 'mcp:good'::bytea) WHERE entity_id = 'mcp:other'::bytea")
        for call in (lambda: db.get("mcp:broken"), lambda: db.update("mcp:broken", True, 1.0),
                     lambda: db.witness("w:1", "mcp:broken", True, 1.0)):
            with pytest.raises(ValueError) as e:
                call()
            assert str(e.value) == "Serialization error: key must be a string at line 1 column 2"
        assert db.exists("w:1") is False  # the witness is all or nothing
        assert sorted(db.list_entities("mcp")) == ["mcp:good", "mcp:good"]
        # The copy is fetched at its own identifier's row, as a misplaced file is.
        assert [e.entity_id for e in db.get_by_type("mcp")] == ["mcp:good", "mcp:good"]
        with pytest.raises(ValueError) as e:
            db.update("mcp:other", True, 1.0)
        assert str(e.value) == f"Storage error: row '{table}/mcp:other' holds the record of 'mcp:good', not of 'mcp:other'"
        verdicts = sorted((f["path"], f["verdict"], f["detail"]) for f in db.check())
        assert verdicts == [
            (f"{table}/mcp:broken", "unreadable", "Serialization error: key must be a string at line 1 column 2"),
            (f"{table}/mcp:good", "record", None),
            (f"{table}/mcp:other", "misplaced", f"{table}/mcp:good"),
        ]

    def test_round_trips(self, database_url, table, round_trip_counter):
        code = """
import ctypes, sys, velk_trust
count = ctypes.CDLL(None).velk_round_trips
s = velk_trust.TrustStore.connect(sys.argv[1], table=sys.argv[2])
s.witness("agent:w", "mcp:t", True, 0.5)
record = s.get("mcp:t")
for name, call in [("get", lambda: s.get("mcp:t")), ("save", lambda: s.save(record)),
                   ("update", lambda: s.update("mcp:t", True, 0.5)),
                   ("witness", lambda: s.witness("agent:w", "mcp:t", True, 0.5)),
                   ("exists", lambda: s.exists("mcp:t")), ("delete", lambda: s.delete("agent:w")),
                   ("list_entities", lambda: s.list_entities("mcp"))]:
    before = count()
    call()
    print(name, count() - before)
"""
        proc = run_child(code, database_url, table, env=with_fault_library(round_trip_counter))
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.split("\n")[:-1] == ["get 1", "save 1", "update 2", "witness 2", "exists 1", "delete 1",
                                                "list_entities 1"]


UPDATER = """
import sys, velk_trust
store = velk_trust.TrustStore.connect(sys.argv[1], table=sys.argv[2])
for _ in range(int(sys.argv[3])):
    store.update("session:shared", True, 0.1)
"""


class TestConcurrency:
    def test_processes_lose_no_update(self, database_url, table, db):
        procs = [subprocess.Popen([sys.executable, "-c", UPDATER, database_url, table, "250"]) for _ in range(4)]
        assert all(p.wait(timeout=300) == 0 for p in procs)
        assert db.get("session:shared").action_count == 1000

    def test_crossed_witness_pairs_in_threads(self, db):
        errors = []

        def work(k):
            try:
                for n in range(50):
                    a, b = ("mcp:a", "mcp:b") if (k + n) % 2 else ("mcp:b", "mcp:a")
                    db.witness(a, b, True, 0.1)
            except Exception as e:  # pragma: no cover - reported below
                errors.append(e)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert errors == []
        assert db.get("mcp:a").witness_count + db.get("mcp:b").witness_count == 400

    def test_a_killed_client_leaves_whole_pairs(self, database_url, table, db):
        code = """
import sys, velk_trust
s = velk_trust.TrustStore.connect(sys.argv[1], table=sys.argv[2])
print("ready", flush=True)
k = 0
while True:
    s.witness(f"agent:{k}", f"mcp:{k}", True, 0.5)
    k += 1
"""
        for delay in (0.2, 0.5):
            child = subprocess.Popen([sys.executable, "-c", code, database_url, table], stdout=subprocess.PIPE, text=True)
            assert child.stdout.readline().strip() == "ready"
            time.sleep(delay)
            child.kill()
            child.wait()
            child.stdout.close()
        ids = set(db.list_entities())
        witnesses = {i.split(":")[1] for i in ids if i.startswith("agent:")}
        targets = {i.split(":")[1] for i in ids if i.startswith("mcp:")}
        assert witnesses == targets and witnesses
        assert all(f["verdict"] == "record" for f in db.check())

    def test_fork_child_opens_its_own_session(self, db):
        db.get("mcp:before")
        pid = os.fork()
        if pid == 0:  # pragma: no cover - the child
            try:
                db.update("mcp:child", True, 1.0)
                os._exit(0)
            except BaseException:
                os._exit(1)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        # The parent's pooled session still works: the child neither used nor ended it.
        assert db.get("mcp:child").action_count == 1
        assert db.update("mcp:before", True, 1.0).action_count == 1

    def test_pickle_keeps_the_connection_text(self, db, database_url, table):
        again = pickle.loads(pickle.dumps(db))
        assert repr(again) == repr(db) == f"TrustStore.connect('{database_url}', table='{table}')"
        db.update("mcp:p", True, 1.0)
        assert again.get("mcp:p").action_count == 1


@contextlib.contextmanager
def row_lock_held(url, table):
    """A psql session that holds mcp:locked's row lock for up to 30 s, within the block."""
    holder = subprocess.Popen(["psql", "-X", "-q", url], stdin=subprocess.PIPE, text=True, env=without_sanitizer(),
                              stdout=subprocess.DEVNULL)
    holder.stdin.write(f"BEGIN;\nSELECT 1 FROM \"{table}\" WHERE entity_id = 'mcp:locked'::bytea FOR UPDATE;\n"
                       f"SELECT pg_sleep(30) AS \"{table}\";\n")
    holder.stdin.flush()
    on_table = f"state = 'active' AND position('\"{table}\"' in query) > 0 AND pid <> pg_backend_pid()"
    try:
        deadline = time.monotonic() + 10
        while psql(url, f"SELECT count(*) FROM pg_stat_activity WHERE {on_table} AND query LIKE '%pg_sleep%'") != ["1"]:
            assert time.monotonic() < deadline, "the lock holder did not start"
            time.sleep(0.05)
        yield
    finally:
        holder.kill()
        holder.wait()
        # A server session outlives its killed client while it sleeps or waits for a lock: ended
        # here, the holder's and those of callers that waited behind it.
        psql(url, f"SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE {on_table}")


def wait_for_a_lock_waiter(url, table):
    """Returns once a session of the server waits for a row lock of the table (up to 10 s)."""
    # This table's only: a session of another test may wait on its own table's row.
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if psql(url, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                     f"AND position('\"{table}\"' in query) > 0") == ["1"]:
            return
        time.sleep(0.02)
    raise AssertionError("no session waits for the row lock")


class TestServerAndSignals:
    def test_ctrl_c_during_a_row_lock_wait(self, database_url, table, db):
        before = db.get("mcp:locked").to_dict()
        code = """
import sys, time, velk_trust
s = velk_trust.TrustStore.connect(sys.argv[1], table=sys.argv[2])
print("ready", flush=True)
try:
    s.update("mcp:locked", True, 1.0)
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - float(sys.stdin.readline()), flush=True)
"""
        with row_lock_held(database_url, table):
            child = subprocess.Popen([sys.executable, "-c", code, database_url, table], stdout=subprocess.PIPE,
                                     stdin=subprocess.PIPE, text=True, preexec_fn=default_sigint)
            assert child.stdout.readline().strip() == "ready"
            wait_for_a_lock_waiter(database_url, table)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            out, _ = child.communicate(f"{sent}\n", timeout=30)
            word, seconds = out.split()
            assert word == "interrupted"
            assert float(seconds) < 0.2 or under_sanitizer()
        assert db.get("mcp:locked").to_dict() == before  # nothing written

    def test_server_restarted_between_and_during_calls(self, database_url, table, db, tmp_path):
        data = database_url.split()[0].split("=", 1)[1] + "/data"
        if not os.path.isdir(os.path.dirname(data)) or not database_url.startswith("host=/"):
            pytest.skip("needs the test's own server")
        pg_ctl = sorted(p for p in os.listdir("/usr/lib/postgresql"))[-1]
        pg_ctl = f"/usr/lib/postgresql/{pg_ctl}/bin/pg_ctl"
        as_user = ["runuser", "-u", "postgres", "--"] if os.getuid() == 0 else []

        def server(action):
            # With a log file of its own: a server started with our pipes would hold them open.
            log = os.path.join(os.path.dirname(data), "server.log")
            subprocess.run([*as_user, pg_ctl, "-D", data, "-w", "-m", "fast", "-l", log, action], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=without_sanitizer())

        db.update("mcp:r", True, 1.0)
        server("restart")
        # Between calls: the pooled session is gone; the next call opens a new one.
        assert db.update("mcp:r", True, 1.0).action_count == 2
        # During a call: the call waiting for a row lock fails, clearly and soon. A prepared
        # transaction holds the lock, so the restart cannot release it: a holding session would end
        # with the restart and could let the waiting update commit before its own session ended.
        db.get("mcp:locked")
        psql(database_url, f"BEGIN; SELECT 1 FROM \"{table}\" WHERE entity_id = 'mcp:locked'::bytea FOR UPDATE; "
                           f"PREPARE TRANSACTION '{table}'")
        result = {}

        def waiting_update():
            try:
                result["count"] = db.update("mcp:locked", True, 1.0).action_count
            except velk_trust.TrustError as e:
                result["error"] = e

        t = threading.Thread(target=waiting_update)
        t.start()
        wait_for_a_lock_waiter(database_url, table)
        server("restart")
        psql(database_url, f"ROLLBACK PREPARED '{table}'")
        t.join(timeout=30)
        assert not t.is_alive()
        # The lost session had committed nothing: the call was tried once more on a new one, which
        # either found the server still going down (a transient error) or updated once the lock
        # was gone. Never counted twice, never lost without an error.
        if "error" in result:
            e = result["error"]
            assert e.transient and not e.outcome_unknown, e
            assert str(e).startswith(("Storage error: the connection to the database was lost: ",
                                      "Storage error: cannot connect to the database: ")), e
            assert db.get("mcp:locked").action_count == 0
        else:
            assert result["count"] == 1 and db.get("mcp:locked").action_count == 1
        assert db.get("mcp:r").action_count == 2
        # Stopped: a bounded failure that names the server.
        server("stop")
        try:
            started = time.monotonic()
            with pytest.raises(ValueError) as e:
                db.get("mcp:r")
            assert time.monotonic() - started < 15
            assert str(e.value).startswith("Storage error: cannot connect to the database: connection to server on socket")
        finally:
            server("start")

    def test_silent_server_ctrl_c_and_wrong_password(self, database_url):
        port = database_url.split("port=")[1].split()[0]
        # A server that takes the connection and never answers: connect_timeout bounds the wait.
        silent = socket.create_server(("127.0.0.1", 0))
        silent_port = silent.getsockname()[1]
        started = time.monotonic()
        with pytest.raises(ValueError) as e:
            TrustStore.connect(f"postgresql://u:secret@127.0.0.1:{silent_port}/db?connect_timeout=2")
        assert 2 <= time.monotonic() - started < 5
        assert str(e.value) == ("Storage error: cannot connect to the database: connection to server at "
                                f'"127.0.0.1", port {silent_port} failed: timeout expired')
        # Ctrl-C while connecting ends the wait at once.
        code = """
import sys, time, velk_trust
print("ready", flush=True)
started = time.monotonic()
try:
    velk_trust.TrustStore.connect(f"host=127.0.0.1 port={sys.argv[1]} connect_timeout=30")
except KeyboardInterrupt:
    print("interrupted", time.monotonic() - started)
"""
        child = subprocess.Popen([sys.executable, "-c", code, str(silent_port)], stdout=subprocess.PIPE, text=True,
                                 preexec_fn=default_sigint)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=30)
        silent.close()
        word, seconds = out.split()
        assert word == "interrupted" and float(seconds) < 0.5 + 0.2 + (1.0 if under_sanitizer() else 0.3)
        with pytest.raises(ValueError) as e:
            TrustStore.connect(f"postgresql://postgres:wrong-secret@127.0.0.1:{port}/postgres")
        assert str(e.value) == ("Storage error: cannot connect to the database: connection to server at "
                                f'"127.0.0.1", port {port} failed: FATAL:  password authentication failed for user '
                                '"postgres"')
        good = TrustStore.connect(f"postgresql://postgres:velk@127.0.0.1:{port}/postgres?password=velk",
                                  table=new_table())
        assert repr(good) == (f"TrustStore.connect('postgresql://postgres:***@127.0.0.1:{port}/postgres?password=***', "
                              f"table='{good.__reduce__()[1][1]}')")
        keywords = TrustStore.connect(f"host=127.0.0.1 port={port} user=postgres password = 'velk' dbname=postgres",
                                      table=new_table())
        assert "velk'" not in repr(keywords) and "password = ***" in repr(keywords)

    def test_daemon_threads_at_exit(self, database_url, table, db):
        db.get("mcp:locked")
        code = """
import sys, threading, time, velk_trust
s = velk_trust.TrustStore.connect(sys.argv[1], table=sys.argv[2])
for _ in range(3):
    threading.Thread(target=s.update, args=("mcp:locked", True, 1.0), daemon=True).start()
threading.Thread(target=lambda: [s.list_entities() for _ in range(10**6)], daemon=True).start()
time.sleep(0.3)
sys.exit(3)
"""
        env = {**os.environ, "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"}
        with row_lock_held(database_url, table):
            proc = run_child(code, database_url, table, env=env)
        assert proc.returncode == 3, proc.stderr


class TestCommand:
    def test_every_subcommand_on_a_database_and_copies_both_ways(self, database_url, table, db, tmp_path):
        from test_operating import velk_trust as command
        db.update("mcp:a", True, 0.8)
        db.witness("agent:w", "mcp:a", True, 0.5)
        db.get("mcp:broken")
        psql(database_url, f"UPDATE \"{table}\" SET record = '{{not json' WHERE entity_id = 'mcp:broken'::bytea")
        on_db = ["--store", database_url, "--table", table]

        listed = command(*on_db, "list", "--json")
        assert listed.returncode == 0, listed.stderr
        assert sorted(r["entity_id"] for r in json.loads(listed.stdout)) == ["agent:w", "mcp:a"]
        shown = command(*on_db, "show", "mcp:a", "--raw")
        row = psql(database_url, f"SELECT record FROM \"{table}\" WHERE entity_id = 'mcp:a'::bytea")
        assert shown.stdout == "\n".join(row)
        checked = command(*on_db, "check", "--json")
        assert checked.returncode == 1
        assert [(f["path"], f["verdict"]) for f in json.loads(checked.stdout)["findings"]] == [
            (f"{table}/agent:w", "record"), (f"{table}/mcp:a", "record"), (f"{table}/mcp:broken", "unreadable")]
        assert command(*on_db, "repair").returncode == 1
        assert command(*on_db, "report", "--json").returncode == 0
        assert command(*on_db, "decay", "--days", "30", "--rate", "0.01").returncode == 0
        psql(database_url, f"DELETE FROM \"{table}\" WHERE entity_id = 'mcp:broken'::bytea")

        # Database to directory and back to another table: the same texts all the way.
        copied = command("--table", table, "copy", database_url, tmp_path / "copy")
        assert copied.returncode == 0, copied.stderr
        assert "2 records copied" in copied.stdout and "2 byte for byte" in copied.stdout
        other = new_table()
        back = command("--table", other, "copy", tmp_path / "copy", database_url)
        assert back.returncode == 0, back.stderr
        assert "2 byte for byte" in back.stdout
        texts = f"SELECT encode(key, 'hex'), record FROM \"{{}}\" ORDER BY key"
        assert psql(database_url, texts.format(table)) == psql(database_url, texts.format(other))
        exported = command(*on_db, "export")
        assert exported.returncode == 0 and len(exported.stdout.splitlines()) == 2
