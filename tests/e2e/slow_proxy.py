"""A slow sound server for end-to-end tests: a unix-socket proxy in front of a private server's
socket that holds back every chunk the server sends by a random delay, in order.

    with SoundServer(...) as server, SlowProxy(server.socket_path, 0.9, 1.4) as proxy:
        run = Run(dict(server.env, PULSE_SERVER=proxy.address))

What the client sends goes through at once; what the server sends arrives late, as from a server
that is slow to answer (a busy machine, a stalled network mount of its runtime folder). Only bytes
pass: the private servers take anonymous clients and share no memory, so nothing travels beside
them. The delays come from a seeded generator, so a run can be repeated.
"""

from __future__ import annotations

import os
import random
import socket
import tempfile
import threading
import time
from collections import deque


class SlowProxy:
    def __init__(self, server_socket: str, min_delay: float, max_delay: float,
                 seed: int = 1) -> None:
        self._server_socket = server_socket
        self._min = min_delay
        self._max = max_delay
        self._random = random.Random(seed)
        self._dir = tempfile.mkdtemp(prefix="tavrel-slow-")
        self.path = os.path.join(self._dir, "native")
        self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sockets: list[socket.socket] = []
        self._threads: list[threading.Thread] = []
        self._lock = threading.Lock()
        self._closed = False

    @property
    def address(self) -> str:
        """The value of PULSE_SERVER that reaches the server through the proxy."""
        return f"unix:{self.path}"

    def __enter__(self) -> "SlowProxy":
        self._listener.bind(self.path)
        self._listener.listen(16)
        self._start(self._accept)
        return self

    def __exit__(self, *exc) -> None:
        with self._lock:
            self._closed = True
            sockets = [self._listener, *self._sockets]
        for s in sockets:
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()
        for thread in self._threads:
            thread.join(5)
        os.unlink(self.path)
        os.rmdir(self._dir)

    def _start(self, target, *args) -> None:
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    def _delay(self) -> float:
        with self._lock:
            return self._random.uniform(self._min, self._max)

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                server.connect(self._server_socket)
            except OSError:
                client.close()
                server.close()
                continue
            with self._lock:
                if self._closed:
                    client.close()
                    server.close()
                    return
                self._sockets += [client, server]
            self._start(self._pass_on, client, server)
            self._start(self._hold_back, server, client)

    @staticmethod
    def _pass_on(source: socket.socket, target: socket.socket) -> None:
        try:
            while data := source.recv(65536):
                target.sendall(data)
        except OSError:
            pass
        finally:
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def _hold_back(self, source: socket.socket, target: socket.socket) -> None:
        """Each chunk read from the server is sent on after its own delay, never before the one
        read ahead of it."""
        queue: deque[tuple[float, bytes]] = deque()
        ready = threading.Condition()
        done = [False]

        def deliver() -> None:
            while True:
                with ready:
                    ready.wait_for(lambda: queue or done[0])
                    if not queue:
                        break
                    due, data = queue[0]
                left = due - time.monotonic()
                if left > 0:
                    time.sleep(left)
                with ready:
                    queue.popleft()
                try:
                    target.sendall(data)
                except OSError:
                    break
            try:
                target.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        sender = threading.Thread(target=deliver, daemon=True)
        sender.start()
        last_due = 0.0
        try:
            while data := source.recv(65536):
                last_due = max(last_due, time.monotonic() + self._delay())
                with ready:
                    queue.append((last_due, data))
                    ready.notify()
        except OSError:
            pass
        with ready:
            done[0] = True
            ready.notify()
        sender.join()
