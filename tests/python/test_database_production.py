"""The database store where production runs it, with real peers: behind pgbouncer in both modes,
across a stalled, cut or partitioned network (the tests' own proxy, network namespaces and tc
netem), with a deadline and a bounded pool, across a failover to a promoted standby, and never
showing a secret."""
import concurrent.futures
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velk_trust
from velk_trust import TrustStore
from conftest import default_sigint, new_table, psql, under_sanitizer, without_sanitizer
from peers import Bouncer, Cluster, Namespaces, Proxy, words

# Slower under the sanitizers; the bounds below are the issue's, plus this much.
SLACK = 1.0 if under_sanitizer() else 0.2


def tcp_url(database_url, host="127.0.0.1", port=None, **extra):
    """The test server over TCP (its password is velk), or through host:port."""
    port = port or words(database_url)["port"]
    text = f"host={host} port={port} user=postgres password=velk dbname=postgres"
    return " ".join([text, *(f"{k}={v}" for k, v in extra.items())])


def child(code, *args, env=None, timeout=60):
    """A Python process running code, with its standard input and output line by line."""
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            preexec_fn=default_sigint)


def go(proc):
    proc.stdin.write("go\n")
    proc.stdin.flush()


@pytest.fixture(params=["session", "transaction"])
def bouncer(request, database_url):
    # In session mode every client session holds a server session of its own: the pooler's pool
    # is made as large as the stores' (two of ten) and the processes' sessions.
    b = Bouncer(database_url, request.param, pool_size=24 if request.param == "session" else 4)
    yield b
    b.close()


class TestPoolers:
    def test_two_stores_on_two_tables_behind_pgbouncer(self, bouncer):
        """Every method of two stores at once, from threads and processes: each record in its own
        table, every count exact."""
        tables = [new_table(), new_table()]
        stores = [TrustStore.connect(bouncer.url, table=t) for t in tables]
        for k, s in enumerate(stores):
            s.get(f"mcp:only-{k}")
            s.save(velk_trust.EntityTrust(f"session:saved-{k}"))

        def work(k, n):
            s = stores[k % 2]
            for j in range(n):
                s.update(f"mcp:hot-{k % 2}", True, 0.5)
                s.witness(f"session:w-{k % 2}", f"mcp:hot-{k % 2}", True, 0.1)
                assert s.exists(f"mcp:only-{k % 2}") and not s.exists(f"mcp:only-{1 - k % 2}")
                assert s.find(f"mcp:only-{1 - k % 2}") is None
                s.list_entities("mcp")
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            list(pool.map(work, range(6), [20] * 6))
        procs = [child("""
            import sys, velk_trust
            s = velk_trust.TrustStore.connect(sys.argv[1], table=sys.argv[2])
            for _ in range(25):
                s.update(sys.argv[3], True, 0.5)
            """, bouncer.url, tables[k], f"mcp:hot-{k}") for k in (0, 1)]
        for p in procs:
            _, err = p.communicate(timeout=120)
            assert p.returncode == 0, err
        for k, s in enumerate(stores):
            hot = s.get(f"mcp:hot-{k}")
            assert (hot.action_count, hot.witness_count) == (3 * 20 + 25, 3 * 20)
            assert sorted(s.list_entities()) == sorted(
                [f"mcp:only-{k}", f"session:saved-{k}", f"mcp:hot-{k}", f"session:w-{k}"])
            assert s.count("mcp") == 2 and len(s.get_by_type("session")) == 2
            assert [f["verdict"] for f in s.check()] == ["record"] * 4
            assert s.decay(f"mcp:hot-{k}", 1, 0.01) and s.delete(f"session:saved-{k}")
            assert pickle.loads(pickle.dumps(s)).count() == 3

    def test_statement_names_are_the_tables_own(self, database_url):
        """Stores on two tables never share a statement's name, so a session of one given to the
        other cannot run a statement on the wrong table."""
        a, b = new_table(), new_table()
        TrustStore.connect(database_url, table=a).get("mcp:a")
        TrustStore.connect(database_url, table=b).get("mcp:b")
        names = psql(database_url, "SELECT name FROM pg_prepared_statements")  # this session's: none
        assert names == []
        # Two stores in one process, sharing nothing but the server: each reads its own table.
        sa, sb = TrustStore.connect(database_url, table=a), TrustStore.connect(database_url, table=b)
        assert sa.list_entities() == ["mcp:a"] and sb.list_entities() == ["mcp:b"]


class TestWaitsEndOnCtrlC:
    INTERRUPTED = """
        import signal, sys, time, velk_trust
        store = velk_trust.TrustStore.connect(sys.argv[1], table=sys.argv[2])
        store.get("mcp:x")
        print("ready", flush=True)
        sys.stdin.readline()  # the network is made to fail first
        try:
            print("calling", flush=True)
            store.update("mcp:x", True, 1.0)
            print("done", flush=True)
        except KeyboardInterrupt as e:
            print("interrupted", getattr(e, "__notes__", []), flush=True)
        """

    def interrupt_after_stall(self, url, table, stall):
        proc = child(self.INTERRUPTED, url, table)
        assert proc.stdout.readline().strip() == "ready"
        stall()
        go(proc)
        assert proc.stdout.readline().strip() == "calling"
        time.sleep(0.5)
        sent = time.monotonic()
        proc.send_signal(signal.SIGINT)
        # Timed to the interrupt's report: the process's exit then waits for its cancel request
        # to leave (a bounded time; through a stalled network it never does).
        first = proc.stdout.readline()
        took = time.monotonic() - sent
        out, err = proc.communicate(timeout=30)
        return first + out, err, took

    def test_a_peer_that_accepts_and_never_answers(self, database_url):
        proxy = Proxy("127.0.0.1", int(words(database_url)["port"]))
        try:
            table = new_table()
            out, err, took = self.interrupt_after_stall(tcp_url(database_url, port=proxy.port), table,
                                                        lambda: proxy.set("stall"))
            assert out.startswith("interrupted") and "nothing was changed" in out, (out, err)
            assert took < 0.5 + SLACK
        finally:
            proxy.close()
        assert TrustStore.connect(database_url, table=table).get("mcp:x").action_count == 0

    def test_a_network_that_drops_every_packet(self, database_url):
        try:
            ns = Namespaces(1)
        except PermissionError as e:
            pytest.skip(f"no network namespaces here: {e}")
        proxy = Proxy("127.0.0.1", int(words(database_url)["port"]), listen=ns.here)
        try:
            table = new_table()
            url = tcp_url(database_url, host=ns.here, port=proxy.port)
            proc = ns.popen([sys.executable, "-c", textwrap.dedent(self.INTERRUPTED), url, table],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=default_sigint)
            assert proc.stdout.readline().strip() == "ready"
            try:
                ns.drop_everything()
            except PermissionError as e:
                proc.kill()
                pytest.skip(f"no way to drop packets here: {e}")
            go(proc)
            assert proc.stdout.readline().strip() == "calling"
            time.sleep(0.5)
            sent = time.monotonic()
            proc.send_signal(signal.SIGINT)
            first = proc.stdout.readline()
            took = time.monotonic() - sent
            out, err = proc.communicate(timeout=30)
            assert first.startswith("interrupted"), (first + out, err)
            assert took < 0.5 + SLACK
        finally:
            proxy.close()
            ns.close()

    def test_a_commit_that_gets_no_answer(self):
        """A synchronous standby that is gone: the commit is made on the primary and never
        answered. Ctrl-C ends the wait after a grace, and says the change may or may not have been
        made; a deadline does the same, as an error."""
        cluster = Cluster()
        try:
            table = new_table()
            TrustStore.connect(cluster.primary, table=table).get("mcp:x")
            cluster.set_synchronous("'nobody'")
            out, err, took = self.interrupt_after_stall(cluster.primary, table, lambda: None)
            assert out.startswith("interrupted") and "may or may not have been made" in out, (out, err)
            assert took < 0.5 + SLACK
            # The server was asked to stop waiting for the standby: the row is not left locked.
            bounded = TrustStore.connect(cluster.primary, table=table, timeout=1)
            started = time.monotonic()
            with pytest.raises(velk_trust.StorageError) as e:
                bounded.update("mcp:x", True, 1.0)
            assert time.monotonic() - started < 1 + 0.5 + SLACK
            assert e.value.outcome_unknown and e.value.transient
            assert str(e.value) == "Storage error: timed out after 1 s; the change may or may not have been made"
            cluster.set_synchronous("''")
        finally:
            cluster.close()


class TestDeadlineAndPool:
    @pytest.mark.parametrize("options, error, text", [
        ({"timeout": 0}, ValueError, "argument 'timeout': must be a positive number of seconds, or None"),
        ({"timeout": -1.5}, ValueError, "argument 'timeout': must be a positive number of seconds, or None"),
        ({"timeout": float("nan")}, ValueError, "argument 'timeout': must be a positive number of seconds, or None"),
        ({"timeout": float("inf")}, ValueError, "argument 'timeout': must be a positive number of seconds, or None"),
        ({"timeout": "1"}, TypeError, None),
        ({"pool_size": 0}, ValueError, "argument 'pool_size': must be 1 or more, or None"),
        ({"pool_size": -1}, OverflowError, None),
        ({"pool_size": 2.0}, TypeError, None),
        ({"pool_size": True}, TypeError, None),
    ])
    def test_options_are_checked_before_any_connection(self, options, error, text):
        # Port 1 has no server: a call that got as far as connecting would fail otherwise.
        with pytest.raises(error) as e:
            TrustStore.connect("host=127.0.0.1 port=1", **options)
        if text:
            assert str(e.value) == text
        with pytest.raises(error):
            TrustStore.open("host=127.0.0.1 port=1", **options)

    def test_a_directory_takes_no_database_options(self, tmp_path):
        for options in ({"timeout": 1}, {"pool_size": 2}):
            with pytest.raises(ValueError) as e:
                TrustStore.open(str(tmp_path), **options)
            assert str(e.value) == "timeout and pool_size are a database store's options; a record directory takes neither"
        assert TrustStore.open(str(tmp_path), timeout=None, pool_size=None).directory == str(tmp_path)

    def test_a_deadline_bounds_a_row_lock_wait(self, database_url):
        table = new_table()
        store = TrustStore.connect(database_url, table=table, timeout=1)
        store.get("mcp:locked")
        holder = subprocess.Popen(["psql", "-X", "-q", database_url], stdin=subprocess.PIPE, text=True,
                                  env=without_sanitizer(), stdout=subprocess.DEVNULL)
        holder.stdin.write(f"BEGIN; SELECT 1 FROM \"{table}\" WHERE entity_id = 'mcp:locked'::bytea FOR UPDATE;\n")
        holder.stdin.flush()
        try:
            time.sleep(0.5)
            started = time.monotonic()
            with pytest.raises(velk_trust.StorageError) as e:
                store.update("mcp:locked", True, 1.0)
            assert time.monotonic() - started < 1 + 0.5 + SLACK
            assert str(e.value) == "Storage error: timed out after 1 s" and e.value.transient
            assert not e.value.outcome_unknown
        finally:
            holder.stdin.write("ROLLBACK;\n\\q\n")
            holder.stdin.close()
            holder.wait(timeout=30)
        assert store.get("mcp:locked").action_count == 0
        assert store.update("mcp:locked", True, 1.0).action_count == 1
        assert "timeout=1" in repr(store) and pickle.loads(pickle.dumps(store)).get("mcp:locked").action_count == 1

    def test_the_pool_is_bounded_and_waits_out_a_full_server(self, database_url):
        """Twelve threads, a role allowed four sessions: every update is made, none counted twice."""
        role = "r_" + new_table()[2:]
        # Not a superuser: the server does not hold superusers to a connection limit.
        psql(database_url, f"CREATE ROLE {role} LOGIN PASSWORD 'velk' CONNECTION LIMIT 4")
        psql(database_url, f"GRANT ALL ON SCHEMA public TO {role}")
        table = new_table()
        store = TrustStore.connect(tcp_url(database_url).replace("user=postgres", f"user={role}"), table=table,
                                   timeout=60)
        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            list(pool.map(lambda k: [store.update(f"mcp:{k % 3}", True, 0.5) for _ in range(30)], range(12)))
        assert sum(store.get(f"mcp:{k}").action_count for k in range(3)) == 360
        # A pool of two: eight threads share two sessions (the role's own sessions, counted while
        # they are busy, are the store's).
        other = role + "_small"
        psql(database_url, f"CREATE ROLE {other} LOGIN PASSWORD 'velk' SUPERUSER")
        small = TrustStore.connect(tcp_url(database_url).replace("user=postgres", f"user={other}"), table=table,
                                   pool_size=2)
        seen = []
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            work = [pool.submit(lambda: [small.update("mcp:0", True, 0.5) for _ in range(10)]) for _ in range(8)]
            while not all(w.done() for w in work):
                seen += psql(database_url, f"SELECT count(*) FROM pg_stat_activity WHERE usename = '{other}'")
            [w.result() for w in work]
        assert small.get("mcp:0").action_count == 120 + 80
        assert max(map(int, seen)) <= 2

    def test_serialization_failures_are_tried_again(self, database_url):
        role = "s_" + new_table()[2:]
        psql(database_url, f"CREATE ROLE {role} LOGIN PASSWORD 'velk' SUPERUSER")
        psql(database_url, f"ALTER ROLE {role} SET default_transaction_isolation = 'serializable'")
        store = TrustStore.connect(tcp_url(database_url).replace("user=postgres", f"user={role}"), table=new_table())
        with concurrent.futures.ThreadPoolExecutor(12) as pool:
            list(pool.map(lambda k: [store.update("mcp:hot", True, 0.5) for _ in range(30)], range(12)))
        assert store.get("mcp:hot").action_count == 360

    def test_a_session_the_network_forgot_is_replaced(self, database_url):
        proxy = Proxy("127.0.0.1", int(words(database_url)["port"]))
        try:
            store = TrustStore.connect(tcp_url(database_url, port=proxy.port), table=new_table())
            store.update("mcp:x", True, 1.0)
            proxy.set("cut")  # the idle pooled session is reset, as a NAT that forgot it does
            assert store.update("mcp:x", True, 1.0).action_count == 2
        finally:
            proxy.close()

    def test_a_slow_link_within_and_past_the_deadline(self, database_url):
        """Every piece of data 0.2 s late each way: calls without a deadline take longer and are
        right; one with a deadline shorter than its round trips ends at it."""
        proxy = Proxy("127.0.0.1", int(words(database_url)["port"]))
        try:
            url, table = tcp_url(database_url, port=proxy.port), new_table()
            store = TrustStore.connect(url, table=table)
            bounded = TrustStore.connect(url, table=table, timeout=0.3)
            proxy.set("delay", 0.2)
            assert store.update("mcp:x", True, 1.0).action_count == 1
            started = time.monotonic()
            with pytest.raises(velk_trust.StorageError) as e:
                bounded.update("mcp:x", True, 1.0)
            assert time.monotonic() - started < 0.3 + 0.5 + SLACK
            assert str(e.value).startswith("Storage error: timed out after 0.3 s") and e.value.transient
            proxy.set("pass")
            count = store.get("mcp:x").action_count
            assert count == 1 or (count == 2 and e.value.outcome_unknown)
            assert bounded.get("mcp:x").action_count == count  # its pool dropped the timed-out session
        finally:
            proxy.close()

    def test_the_servers_reason_for_ending_a_session(self, database_url):
        table = new_table()
        store = TrustStore.connect(database_url, table=table)
        store.get("mcp:locked")
        psql(database_url, f"BEGIN; SELECT 1 FROM \"{table}\" WHERE entity_id = 'mcp:locked'::bytea FOR UPDATE; "
                           f"PREPARE TRANSACTION '{table}'")
        result = {}

        def waiting():
            try:
                store.update("mcp:locked", True, 1.0)
            except velk_trust.TrustError as e:
                result["error"] = e
        t = threading.Thread(target=waiting)
        t.start()
        try:
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                pids = psql(database_url, "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                          f"query LIKE '%{table}%'")
                if pids:
                    break
                time.sleep(0.05)
            psql(database_url, f"SELECT pg_terminate_backend({pids[0]})")
            # Tried once more on a new session, which waits again; killed again, it says why.
            deadline = time.monotonic() + 30
            while t.is_alive() and time.monotonic() < deadline:
                for pid in psql(database_url, "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                                              f"query LIKE '%{table}%'"):
                    psql(database_url, f"SELECT pg_terminate_backend({pid})")
                time.sleep(0.05)
            t.join(timeout=30)
        finally:
            psql(database_url, f"ROLLBACK PREPARED '{table}'")
        assert "terminating connection due to administrator command" in str(result["error"]), result
        assert result["error"].transient


class TestFailover:
    def test_a_stalled_first_host_is_followed_by_the_next(self, database_url):
        proxy = Proxy("127.0.0.1", int(words(database_url)["port"]))
        proxy.set("stall")
        try:
            port = words(database_url)["port"]
            url = f"postgresql://postgres:velk@127.0.0.1:{proxy.port},127.0.0.1:{port}/postgres?connect_timeout=2"
            started = time.monotonic()
            store = TrustStore.connect(url, table=new_table())
            assert 2 <= time.monotonic() - started < 6
            assert store.update("mcp:x", True, 1.0).action_count == 1
        finally:
            proxy.close()

    def test_promotion_of_a_synchronous_standby(self):
        cluster = Cluster()
        try:
            standby = cluster.add_standby(synchronous=True)
            p, s = words(cluster.primary), words(standby)
            both = (f"host={p['host']},{s['host']} port={p['port']},{s['port']} user=postgres dbname=postgres "
                    "target_session_attrs=read-write connect_timeout=2")
            table = new_table()
            store = TrustStore.connect(both, table=table, timeout=10)
            confirmed = 0
            for _ in range(50):
                store.update("mcp:x", True, 0.5)
                confirmed += 1
            # The standby alone reads, and refuses writes clearly.
            read_only = TrustStore.connect(standby, table=table)
            assert read_only.get("mcp:x").action_count == confirmed
            with pytest.raises(velk_trust.StorageError) as e:
                read_only.update("mcp:x", True, 0.5)
            assert "read-only transaction" in str(e.value)
            cluster.control("primary", "stop", "immediate")
            with pytest.raises(velk_trust.StorageError) as e:
                store.update("mcp:x", True, 0.5)
            assert e.value.transient
            unknown = 1 if e.value.outcome_unknown else 0
            assert cluster.control("standby", "promote").returncode == 0
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                try:
                    after = store.update("mcp:x", True, 0.5).action_count
                    break
                except velk_trust.StorageError as e:
                    assert e.transient, e
                    time.sleep(0.2)
            # No confirmed update was lost; one whose commit's answer was lost may or may not be there.
            assert confirmed + 1 <= after <= confirmed + 1 + unknown
        finally:
            cluster.close()


class TestSecrets:
    @pytest.mark.parametrize("text", [
        "postgresql://scorer:s3c%ret@db/trust",
        "postgresql://scorer:s3c/ret@db/trust",
        "postgresql://scorer:s3cret@[::1/trust",
        "host=db password='s3cret",
    ])
    def test_a_text_that_does_not_read_shows_no_password(self, text):
        with pytest.raises(velk_trust.StorageError) as e:
            TrustStore.connect(text, table="t")
        shown = str(e.value) + repr(e.value) + "".join(getattr(e.value, "__notes__", []))
        assert "s3c" not in shown and "ret@" not in shown, shown

    def test_sslpassword_and_passwords_in_repr_and_messages(self, database_url):
        url = tcp_url(database_url).replace("password=velk", "password=velk sslpassword=k3ys3cret")
        store = TrustStore.connect(url, table=new_table())
        assert "velk " not in repr(store) and "k3ys3cret" not in repr(store)
        assert "sslpassword=***" in repr(store) and "password=***" in repr(store)
        wrong = tcp_url(database_url).replace("password=velk", "password=wr0ngs3cret")
        with pytest.raises(velk_trust.StorageError) as e:
            TrustStore.connect(wrong, table=new_table())
        assert "wr0ngs3cret" not in str(e.value) and not e.value.transient

    def test_the_command_shows_stores_by_their_repr_and_reads_the_environment(self, database_url, tmp_path):
        url = tcp_url(database_url).replace("password=velk", "password=velk")
        table = new_table()
        source = TrustStore(str(tmp_path / "records"))
        source.update("mcp:x", True, 1.0)
        command = os.path.join(os.path.dirname(sys.executable), "velk-trust")
        env = {**os.environ, "VELK_TRUST_STORE": url}
        copied = subprocess.run([command, "--table", table, "copy", str(tmp_path / "records"),
                                 url.replace("password=velk", "password=velk")], capture_output=True, text=True,
                                timeout=60, env=env)
        assert copied.returncode == 0, copied.stderr
        assert "velk " not in copied.stdout and "password=***" in copied.stdout
        listed = subprocess.run([command, "--table", table, "list", "--json"], capture_output=True, text=True,
                                timeout=60, env=env)
        assert listed.returncode == 0 and '"mcp:x"' in listed.stdout, listed.stderr


class TestBoundedMemory:
    def test_a_listing_reads_rows_in_chunks(self, database_url):
        table = new_table()
        TrustStore.connect(database_url, table=table).get("mcp:seed")
        text = TrustStore.connect(database_url, table=table).get("mcp:seed").to_json().replace("'", "''")
        psql(database_url, f"INSERT INTO \"{table}\" SELECT convert_to('mcp:r' || n, 'UTF8'), "
                           f"convert_to('mcp:r' || n, 'UTF8'), 'mcp'::bytea, replace('{text}', 'mcp:seed', 'mcp:r' || n) "
                           "FROM generate_series(1, 200000) n")
        proc = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import resource, sys, velk_trust
            store = velk_trust.TrustStore.connect(sys.argv[1], table=sys.argv[2])
            store.get("mcp:seed")
            before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            ids = store.list_entities()
            after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
            result = sys.getsizeof(ids) + sum(sys.getsizeof(i) for i in ids)
            print(len(ids), (after - before) * 1024 / result)
            """), database_url, table], capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        count, ratio = proc.stdout.split()
        assert int(count) == 200001
        assert float(ratio) < 2.5, ratio
