"""Pieces of the flood tests: many connections from chosen loopback addresses,
opened without waiting."""
import socket


def connect_from(src, port):
    """A non-blocking TCP connection from src to port on 127.0.0.1, under way."""
    s = socket.socket()
    s.setblocking(False)
    s.bind((src, 0))
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return s
