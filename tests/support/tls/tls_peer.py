#!/usr/bin/env python3
"""A TLS 1.2 server on loopback for the TLS socket's tests.

Accepts one connection, runs the handshake with the given certificate and key
and then plays one mode:

  echo     sends back every message, until the client ends the channel;
           prints "close_notify" or "eof" for how it ended
  close    sends "bye", then a closing alert, and waits for the client's
  unwrap   reads one message ("END"), answers "ACK", then leaves TLS and goes
           on in plain text on the same connection: reads 4 bytes, prints
           them as "plain <text>" and answers "PONG"
  refuse   accepts TLS 1.3 only, so that it ends the handshake with an alert

The first line on standard output is "port <number>". The TLS engine runs
over memory buffers and reads the connection one record at a time, so no
byte that follows the encrypted stretch is ever taken into TLS. Every wait
ends after 30 s, so a server whose test died ends by itself.
"""

import argparse
import socket
import ssl
import sys


def receive_exactly(connection, length):
    data = b""
    while len(data) < length:
        chunk = connection.recv(length - len(data))
        if not chunk:
            break
        data += chunk
    return data


class Channel:
    def __init__(self, connection, context):
        self.connection = connection
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = context.wrap_bio(self.incoming, self.outgoing, server_side=True)

    def flush(self):
        data = self.outgoing.read()
        if data:
            self.connection.sendall(data)

    def feed_record(self):
        header = receive_exactly(self.connection, 5)
        if len(header) < 5:
            self.incoming.write_eof()
            return False
        body = receive_exactly(self.connection, int.from_bytes(header[3:5], "big"))
        self.incoming.write(header + body)
        return True

    def run(self, operation):
        """Runs `operation` of the TLS object, feeding records as it asks."""
        while True:
            try:
                result = operation()
                self.flush()
                return result
            except ssl.SSLWantReadError:
                self.flush()
                if not self.feed_record():
                    raise EOFError()
            except ssl.SSLError:
                self.flush()  # the alert that tells the client why
                raise


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--mode", required=True,
                        choices=["echo", "close", "unwrap", "refuse"])
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # Serves whatever certificate the test gives, also those the client must
    # refuse (a SHA-1 signature, which the default level will not load).
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    context.load_cert_chain(args.cert, args.key)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.mode == "refuse":
        context.minimum_version = ssl.TLSVersion.TLSv1_3

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(30)
    print("port", listener.getsockname()[1], flush=True)
    connection, _ = listener.accept()
    connection.settimeout(30)
    channel = Channel(connection, context)

    try:
        channel.run(channel.tls.do_handshake)
    except (ssl.SSLError, EOFError, ConnectionError) as failure:
        print("handshake failed:", failure, file=sys.stderr)
        return 1

    if args.mode == "echo":
        while True:
            try:
                data = channel.run(lambda: channel.tls.read(65536))
            except ssl.SSLZeroReturnError:
                print("close_notify", flush=True)
                return 0
            except (EOFError, ConnectionError, ssl.SSLEOFError):
                print("eof", flush=True)
                return 0
            if not data:
                print("close_notify", flush=True)
                return 0
            channel.run(lambda: channel.tls.write(data))
    elif args.mode == "close":
        channel.run(lambda: channel.tls.write(b"bye"))
        channel.run(channel.tls.unwrap)
    elif args.mode == "unwrap":
        message = channel.run(lambda: channel.tls.read(65536))
        if message != b"END":
            print("unexpected", message, flush=True)
            return 1
        channel.run(lambda: channel.tls.write(b"ACK"))
        plain = receive_exactly(connection, 4)
        print("plain", plain.decode("latin-1"), flush=True)
        connection.sendall(b"PONG")
    return 0


if __name__ == "__main__":
    sys.exit(main())
