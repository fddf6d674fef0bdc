#!/usr/bin/python3
"""Local FTP server for the network library's tests: serves the folder given
with --root to the user "tester" (password "secret"), read and write.
Prints its port on the first line of standard output."""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def exit_with_parent(port_file=None):
    """Ends the server when the test program that started it is gone. A
    server started with a port file (by a program under Wine, which starts
    host programs detached from itself) ends instead when the file has been
    removed, and after ten minutes at the latest."""
    import os
    import threading
    import time

    parent = os.getppid()
    deadline = time.monotonic() + 600

    def watch():
        while True:
            if port_file:
                if not os.path.exists(port_file) or time.monotonic() > deadline:
                    break
            elif os.getppid() != parent:
                break
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def announce(port, port_file):
    """Prints the port, and with a port file (for a starter that cannot read
    the server's output) writes it there whole, through a rename."""
    import os

    print(port, flush=True)
    if port_file:
        with open(port_file + ".tmp", "w") as f:
            f.write("%d\n" % port)
        os.replace(port_file + ".tmp", port_file)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port-file")
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    logging.basicConfig(level=logging.CRITICAL)
    auth = DummyAuthorizer()
    auth.add_user("tester", "secret", args.root, perm="elradfmw")
    handler = FTPHandler
    handler.authorizer = auth
    server = FTPServer(("127.0.0.1", 0), handler)
    announce(server.address[1], args.port_file)
    exit_with_parent(args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
