"""Twenty users logging in once a second each, every one from an address of
its own (127.0.1.N); prints the log-in latencies' p50, p99 and max in ms and
the answers that were not 200. Each log-in opens a connection of its own,
or, with KEEPALIVE=1, each user keeps one connection open.

    legit.py PORT SECONDS EMAIL_PREFIX PASSWORD
"""
import http.client
import json
import os
import sys
import threading
import time

port, seconds, prefix, password = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3], sys.argv[4]
users = 20
keepalive = os.environ.get("KEEPALIVE") == "1"
latencies, failures, lock = [], [], threading.Lock()


def user(n):
    body = json.dumps({"email": f"{prefix}-{n}@example.test", "password": password})
    source = (f"127.0.1.{n + 1}", 0)
    deadline = time.monotonic() + seconds
    # Spread over the second, so that the twenty do not arrive together.
    at = time.monotonic() + n / users
    connection = None
    while at < deadline:
        time.sleep(max(0.0, at - time.monotonic()))
        start = time.monotonic()
        if connection is None:
            connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                                    source_address=source)
        try:
            connection.request("POST", "/api/v1/auth/login", body,
                               {"Content-Type": "application/json"})
            response = connection.getresponse()
            response.read()
            status = response.status
        except OSError as error:
            status = str(error)
            connection.close()
            connection = None
        if not keepalive and connection is not None:
            connection.close()
            connection = None
        took = (time.monotonic() - start) * 1000
        with lock:
            latencies.append(took)
            if status != 200:
                failures.append(status)
        at += 1


threads = [threading.Thread(target=user, args=(n,)) for n in range(users)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
latencies.sort()


def quantile(q):
    return latencies[min(len(latencies) - 1, int(q * len(latencies)))]


print(f"log-ins {len(latencies)} p50 {quantile(0.5):.1f} p99 {quantile(0.99):.1f} "
      f"max {latencies[-1]:.1f} not-200 {len(failures)} {sorted(set(map(str, failures)))}")
